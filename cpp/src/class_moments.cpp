// Per-class moments of a set of rows (veltor/carried.hpp): each class's sums
// are one work item over its rows in row order, so the result is the same for
// any thread count.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// Rows of one class gathered at a time.
constexpr Index gather_rows = 256;

}  // namespace

template <class T>
ClassMoments class_moments(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                           Index n_labels, const T* weights, Index n_weights, Index n_classes) {
    const Index n = X.rows(), d = X.cols();
    require(n_labels == n, [&] {
        return "X has " + std::to_string(n) + " rows but the labels have " +
               std::to_string(n_labels);
    });
    require(weights == nullptr || n_weights == n, [&] {
        return "X has " + std::to_string(n) + " rows but the weights have " +
               std::to_string(n_weights);
    });
    require(n_classes >= 1, "the moments need at least one class");
    const Index square_rows = checked_product(n_classes, d);
    checked_product(square_rows, d);
    // Each class's rows, in order; every label checked before it is used.
    std::vector<std::vector<Index>> rows_of(static_cast<size_t>(n_classes));
    for (Index r = 0; r < n; ++r) {
        const std::int64_t k = labels[r];
        require(k >= 0 && k < n_classes, [&] {
            return "class index " + std::to_string(k) + " of row " + std::to_string(r) +
                   " is outside [0, " + std::to_string(n_classes) + ")";
        });
        if (weights) {
            const T w = weights[r];
            require(std::isfinite(w) && w >= T(0), "weights must be finite and non-negative");
        }
        rows_of[static_cast<size_t>(k)].push_back(r);
    }
    require(X.allFinite(), "X must contain only finite values");

    ClassMoments out{Vector<double>::Zero(n_classes), Matrix<double>::Zero(n_classes, d),
                     Matrix<double>::Zero(square_rows, d)};
    const Index pieces =
        pieces_for(n_classes, static_cast<double>(n) / n_classes * (d + 1) * (d + 1));
    parallel_for(pieces, [&](Index piece) {
        Matrix<double> Xc;
        Vector<double> wc;
        for (Index k = piece * n_classes / pieces; k < (piece + 1) * n_classes / pieces; ++k) {
            const std::vector<Index>& rows = rows_of[static_cast<size_t>(k)];
            const Index count = static_cast<Index>(rows.size());
            auto square = out.square.middleRows(k * d, d);
            for (Index r0 = 0; r0 < count; r0 += gather_rows) {
                interruption_point();
                const Index take = std::min(gather_rows, count - r0);
                Xc.resize(take, d);
                wc.resize(take);
                for (Index j = 0; j < take; ++j) {
                    const Index r = rows[static_cast<size_t>(r0 + j)];
                    Xc.row(j) = X.row(r).template cast<double>();
                    wc[j] = weights ? static_cast<double>(weights[r]) : 1.0;
                }
                out.count[k] += wc.sum();
                out.sum.row(k).noalias() += (Xc.transpose() * wc).transpose();
                square.noalias() += Xc.transpose() * (wc.asDiagonal() * Xc);
            }
        }
    });
    return out;
}

template ClassMoments class_moments<float>(const ConstMatrixMap<float>&, const std::int64_t*,
                                           Index, const float*, Index, Index);
template ClassMoments class_moments<double>(const ConstMatrixMap<double>&, const std::int64_t*,
                                            Index, const double*, Index, Index);

}  // namespace veltor
