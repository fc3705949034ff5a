// The softmax of rows of logits and the draw of a class from it, shared by
// the predictions under full and diagonal posteriors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "lanes.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
using RowArrayMap = Eigen::Map<Eigen::Array<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
template <class T>
using ColumnArray = Eigen::Array<T, Eigen::Dynamic, 1>;

// exp of `count` values in place with the core's own exponential, every value
// through the same vector code (the last ones in a padded register), so equal
// inputs give equal outputs wherever they sit.
template <class T>
void exp_in_place(T* values, Index count) {
    constexpr Index W = lanes::width<T>;
    const Index whole = count / W * W;
    lanes::exp_in_place(values, whole);
    if (whole == count) return;
    T tail[W] = {};
    std::copy(values + whole, values + count, tail);
    lanes::exp_in_place(tail, W);
    std::copy(tail, tail + (count - whole), values + whole);
}

// Softmax of every row of a (rows, K) row-major block of logits, in place.
// The row maximum is subtracted before exponentiating, so no finite logit
// overflows. A row whose maximum is not finite becomes NaN: a NaN logit has
// no probability, and a logit of +inf is a predictor that overflowed, whose
// true value, beyond T's range, could be near another logit's or far above
// it, so that no probabilities can be given for the row. (A logit of -inf,
// below a finite maximum, is exact to rounding: its probability underflows
// to 0 whatever its true value.) `stat` is a workspace of at least `rows`
// entries.
template <class T>
void softmax_rows(T* logits, Index rows, Index K, ColumnArray<T>& stat) {
    RowArrayMap<T> z(logits, rows, K);
    auto row_stat = stat.head(rows);
    row_stat = z.rowwise().maxCoeff();
    if (!row_stat.allFinite()) {
        for (Index j = 0; j < rows; ++j) {
            if (std::isfinite(row_stat[j])) {
                z.row(j) -= row_stat[j];
                exp_in_place(&z(j, 0), K);
                z.row(j) /= z.row(j).sum();
            } else {
                z.row(j).setConstant(std::numeric_limits<T>::quiet_NaN());
            }
        }
        return;
    }
    z.colwise() -= row_stat;
    exp_in_place(logits, rows * K);
    row_stat = z.rowwise().sum();  // NaN where a row holds a NaN
    z.colwise() /= row_stat;
}

// Class c with probability (p_c + eps) / sum_c' (p_c' + eps), by inverting the
// cumulative sum at u * total; -1 when the probabilities are NaN.
template <class T>
std::int64_t draw_class(const T* p, Index K, double u) {
    const T eps = machine_eps<T>();
    double total = 0;
    for (Index c = 0; c < K; ++c) total += static_cast<double>(p[c] + eps);
    if (std::isnan(total)) return -1;
    const double target = u * total;
    double cumulative = 0;
    for (Index c = 0; c + 1 < K; ++c) {
        cumulative += static_cast<double>(p[c] + eps);
        if (target < cumulative) return c;
    }
    return K - 1;  // also catches a target that rounding left past the last sum
}

// The lowest row whose labels could not be drawn, from each piece's lowest
// (-1 for none; pieces hold increasing rows, so the first found is lowest).
inline Index lowest_nan_row(const std::vector<Index>& first_nan_per_piece) {
    for (const Index row : first_nan_per_piece)
        if (row >= 0) return row;
    return -1;
}

}  // namespace veltor
