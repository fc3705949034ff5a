/*
 * Turns a caller's CSR matrix, with 32- or 64-bit indices, into CsrRows. It first checks the
 * shape, the indptr and every column index. It then copies each row, sorting and merging any row
 * whose columns are not strictly increasing, and appends a bias entry of value 1 in column d. With
 * options.compact, the columns that occur are renumbered densely in column order, the bias gets
 * the last number, and kept_ records the original columns that coordinate_columns maps back to.
 * csr_rows_bytes estimates the memory of this layout, and squared_row_entries sums the squared
 * entry count of each row.
 */
#include "veltor/csr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// Coordinates are numbered in 32 bits: d + 1 of them at most.
constexpr Index max_columns = std::numeric_limits<std::int32_t>::max() - 1;

std::string text(Index value) { return std::to_string(value); }

// Sorts the entries [begin, end) of a row by index and sums those of one
// index; returns the new end.
template <class T>
Index sort_and_merge(std::int32_t* indices, T* values, Index begin, Index end,
                     std::vector<std::pair<std::int32_t, T>>& scratch) {
    // scratch is reused across the caller's rows, so it is cleared to hold only this row's
    // entries.
    scratch.clear();
    for (Index e = begin; e < end; ++e) scratch.emplace_back(indices[e], values[e]);
    // stable: the values of one index are summed in the caller's order
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Writes back in place from `begin`; since scratch holds copies, the write position never
    // overtakes unread data. Example: indices (5, 2, 5) with values (1, 2, 3) become (2, 5) with
    // values (2, 4).
    Index out = begin;
    for (size_t k = 0; k < scratch.size(); ++k) {
        if (out > begin && indices[out - 1] == scratch[k].first) {
            values[out - 1] += scratch[k].second;
        } else {
            indices[out] = scratch[k].first;
            values[out] = scratch[k].second;
            ++out;
        }
    }
    return out;
}

}  // namespace

template <class T>
template <class I>
CsrRows<T>::CsrRows(const CsrView<T, I>& X, const CsrOptions& options)
    : columns_(X.cols), compact_(options.compact) {
    const Index n = X.rows, d = X.cols, nnz = X.nnz;
    require(n >= 0 && d >= 0 && nnz >= 0, [&] {
        return "a sparse matrix of shape " + shape_text(n, d) + " with " + text(nnz) +
               " stored entries";
    });
    // max_columns is one below the int32 maximum, so the bias column numbered d still fits in 32
    // bits.
    if (d > max_columns)
        throw std::length_error("X has " + text(d) + " columns; at most " + text(max_columns) +
                                " can be numbered");
    // Each row gains one bias entry, hence n on top of nnz.
    const Index total = nnz + n;  // with the bias entries; both are array lengths
    // Only the overflow check matters here: the total byte count of the two entry arrays must fit
    // in Index.
    checked_product(total, static_cast<Index>(sizeof(T) + sizeof(std::int32_t)));

    // indptr is copied, then checked: the copy is what every later read uses.
    indptr_.resize(static_cast<size_t>(n) + 1);
    for (Index r = 0; r <= n; ++r) indptr_[static_cast<size_t>(r)] = static_cast<Index>(X.indptr[r]);
    require(indptr_[0] == 0, [&] { return "X's indptr[0] is " + text(indptr_[0]) + ", not 0"; });
    // Together with the first and last checks, this rule bounds every row's range [indptr[r],
    // indptr[r+1]) within [0, nnz], so the reads of X.indices and X.data stay inside the arrays.
    for (Index r = 0; r < n; ++r)
        require(indptr_[static_cast<size_t>(r) + 1] >= indptr_[static_cast<size_t>(r)], [&] {
            return "X's indptr decreases from " + text(indptr_[static_cast<size_t>(r)]) +
                   " to " + text(indptr_[static_cast<size_t>(r) + 1]) + " at row " + text(r);
        });
    require(indptr_[static_cast<size_t>(n)] == nnz, [&] {
        return "X's indptr ends at " + text(indptr_[static_cast<size_t>(n)]) + " but " +
               text(nnz) + " entries are stored";
    });

    indices_.resize(static_cast<size_t>(total));
    values_.resize(total);
    std::vector<std::pair<std::int32_t, T>> scratch;
    // Before compacting, the bias column is d, one past any real column.
    const auto bias = static_cast<std::int32_t>(d);  // renumbered below when compact
    Index out = 0, in_begin = 0;
    // indptr_ is rewritten in place as rows are output: entry r+1 is read as the input end before
    // it is overwritten with the output end, and in_begin carries the input start because
    // indptr_[r] already holds an output position.
    for (Index r = 0; r < n; ++r) {
        // The interruption check runs once every 4096 rows rather than on every row.
        if (r % 4096 == 0) interruption_point();
        const Index in_end = indptr_[static_cast<size_t>(r) + 1];
        const Index row_begin = out;
        // Strict order is required: an unsorted row or a repeated column such as (1, 3, 3) sends
        // the row to sort_and_merge.
        bool increasing = true;
        std::int64_t previous = -1;
        for (Index e = in_begin; e < in_end; ++e) {
            const std::int64_t column = X.indices[e];  // read once, checked, then used
            if (column < 0 || column >= d)
                throw std::out_of_range("X's indices[" + text(e) + "] = " + text(column) +
                                        " is out of range for " + text(d) + " columns");
            indices_[static_cast<size_t>(out)] = static_cast<std::int32_t>(column);
            values_[out] = X.data[e];
            ++out;
            increasing = increasing && column > previous;
            previous = column;
        }
        if (!increasing)
            out = sort_and_merge<T>(indices_.data(), values_.data(), row_begin, out, scratch);
        // The bias column d is larger than every real column, so the row stays sorted after the
        // bias is appended.
        indices_[static_cast<size_t>(out)] = bias;
        values_[out] = T(1);
        ++out;
        indptr_[static_cast<size_t>(r) + 1] = out;
        in_begin = in_end;
    }
    // out can only fall short of total when merging collapsed repeated columns.
    if (out < total) {  // a column named twice in some row
        indices_.resize(static_cast<size_t>(out));
        indices_.shrink_to_fit();
        values_.conservativeResize(out);
    }
    // The finite check runs on the merged values, so it applies to the sums of repeated columns.
    if (options.require_finite)
        require(values_.allFinite(), "X must contain only finite values");

    coordinates_ = d + 1;
    if (!compact_) return;
    interruption_point();
    // Columns that never occur keep -1; the ones that occur are marked 0 and then numbered in
    // increasing column order. Example: d = 5 with only columns 1 and 3 used gives numbers 0 and
    // 1, the bias gets 2, coordinates_ becomes 3, and kept_ is {1, 3}.
    std::vector<std::int32_t> number(static_cast<size_t>(d) + 1, -1);
    for (const std::int32_t column : indices_) number[static_cast<size_t>(column)] = 0;
    std::int32_t next = 0;
    for (Index column = 0; column < d; ++column)
        if (number[static_cast<size_t>(column)] == 0) {
            number[static_cast<size_t>(column)] = next++;
            kept_.push_back(column);
        }
    // Every row has a bias entry, so column d is always marked; it is numbered after all the kept
    // columns.
    number[static_cast<size_t>(d)] = next;  // the bias, last
    coordinates_ = static_cast<Index>(next) + 1;
    interruption_point();
    for (std::int32_t& column : indices_) column = number[static_cast<size_t>(column)];
}

template <class T>
std::vector<std::int64_t> CsrRows<T>::coordinate_columns() const {
    std::vector<std::int64_t> columns;
    // The list maps each coordinate to its original column, and the bias's column d is appended
    // last; with kept_ = {1, 3} and d = 5, the result is {1, 3, 5}.
    if (compact_) {
        columns = kept_;
    } else {
        columns.resize(static_cast<size_t>(columns_));
        for (Index j = 0; j < columns_; ++j) columns[static_cast<size_t>(j)] = j;
    }
    columns.push_back(columns_);
    return columns;
}

template <class T>
double csr_rows_bytes(Index n, Index d, Index nnz, bool compact) {
    // Counts the entries including one bias per row, plus n + 1 indptr slots. Compacting adds the
    // d + 1 column numbers and at most min(d, nnz) kept columns.
    const double entries = static_cast<double>(nnz) + static_cast<double>(n);
    double bytes = entries * (sizeof(T) + sizeof(std::int32_t)) +
                   (static_cast<double>(n) + 1.0) * sizeof(Index);
    if (compact)  // the column numbers and the kept columns
        bytes += (static_cast<double>(d) + 1.0) * sizeof(std::int32_t) +
                 static_cast<double>(std::min(d, nnz)) * sizeof(std::int64_t);
    return bytes;
}

template <class T>
double squared_row_entries(const CsrRows<T>& X) {
    double sum = 0;
    // Rows of 2 and 3 entries give 4 + 9 = 13.
    for (Index r = 0; r < X.rows(); ++r) {
        const double entries = static_cast<double>(X.end(r) - X.begin(r));
        sum += entries * entries;
    }
    return sum;
}

#define VELTOR_INSTANTIATE(T)                                                     \
    template class CsrRows<T>;                                                    \
    template CsrRows<T>::CsrRows(const CsrView<T, std::int32_t>&, const CsrOptions&); \
    template CsrRows<T>::CsrRows(const CsrView<T, std::int64_t>&, const CsrOptions&); \
    template double csr_rows_bytes<T>(Index, Index, Index, bool);                 \
    template double squared_row_entries<T>(const CsrRows<T>&);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
