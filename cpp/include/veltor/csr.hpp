// Sparse rows in compressed sparse row (CSR) form, as scipy.sparse holds
// them: row r's entries are values[indptr[r] .. indptr[r+1]) at columns
// indices[indptr[r] .. indptr[r+1]).
//
// The core never reads a caller's CSR arrays twice: CsrRows copies them
// into its own layout first and checks the copy, so that nothing another
// thread writes meanwhile can move an index out of range. The copy holds
// the augmented rows x~ = (x, 1): every row ends with an entry 1 in the
// bias coordinate. What the caller may give and what it means:
// - explicit zeros are entries like any other (they add nothing);
// - the indices of a row in any order: the copy sorts them;
// - a column named twice in a row: its values are summed (scipy's meaning);
// - empty rows: the bias entry alone.
// A column that no row uses can be dropped from the copy ("compact"): the
// coordinates are then the used columns in increasing order, then the bias.
// Nothing of size n x d is ever formed.
#pragma once

#include <cstdint>
#include <vector>

#include "veltor/types.hpp"

namespace veltor {

// A caller's CSR matrix of n rows and d columns, with nnz = indptr[n]
// entries in data and indices; I is std::int32_t or std::int64_t. Nothing
// is checked until CsrRows reads it.
template <class T, class I>
struct CsrView {
    const T* data;
    const I* indices;
    const I* indptr;
    Index rows;
    Index cols;
    Index nnz;  // the length of data and indices
};

// What a copy keeps of the columns, and which values it accepts.
struct CsrOptions {
    bool compact = false;         // drop the columns no row uses
    bool require_finite = false;  // std::invalid_argument on a NaN or an infinity
};

// The checked, augmented copy. Within a row the entries are in increasing
// coordinate order, each coordinate once, the bias last.
template <class T>
class CsrRows {
public:
    // Reads `X` once, checking before anything is used that: n, d and nnz
    // are >= 0; indptr starts at 0, never decreases and ends at nnz; every
    // index lies in [0, d) (std::out_of_range naming the entry); with
    // require_finite, every value is finite. std::invalid_argument for the
    // other faults; std::length_error when the coordinates cannot be
    // numbered in 32 bits (more than 2^31 - 2 columns). Interruptible.
    template <class I>
    CsrRows(const CsrView<T, I>& X, const CsrOptions& options);

    Index rows() const { return static_cast<Index>(indptr_.size()) - 1; }
    // Coordinates of the augmented rows: d + 1, or the used columns + 1.
    Index coordinates() const { return coordinates_; }
    // Columns of the caller's matrix.
    Index columns() const { return columns_; }
    Index entries() const { return static_cast<Index>(indices_.size()); }

    const Index* indptr() const { return indptr_.data(); }
    const std::int32_t* indices() const { return indices_.data(); }
    const T* values() const { return values_.data(); }
    Index begin(Index r) const { return indptr_[static_cast<size_t>(r)]; }
    Index end(Index r) const { return indptr_[static_cast<size_t>(r) + 1]; }

    // x~_r . w for a vector w over the coordinates.
    T dot(Index r, const T* w) const {
        return sum_over_row(r, [&](Index e) { return values_[e] * w[indices_[e]]; });
    }
    // sum_j x~_rj^2 w_j: a predictor's variance under variances w.
    T squares_dot(Index r, const T* w) const {
        return sum_over_row(r, [&](Index e) { return values_[e] * values_[e] * w[indices_[e]]; });
    }

    // The caller's column of every coordinate, the bias's being d: the
    // used columns then d (compact), or 0 .. d.
    std::vector<std::int64_t> coordinate_columns() const;

private:
    // The sum of term(e) over row r's entries, in four interleaved partial
    // sums ((s0 + s1) + (s2 + s3)): a single running sum would wait for each
    // fused multiply-add before the next (its latency, not the loads, set
    // the pace of a few-entry row).
    template <class Term>
    T sum_over_row(Index r, Term&& term) const {
        T s0(0), s1(0), s2(0), s3(0);
        Index e = begin(r);
        const Index stop = end(r);
        for (; e + 4 <= stop; e += 4) {
            s0 += term(e);
            s1 += term(e + 1);
            s2 += term(e + 2);
            s3 += term(e + 3);
        }
        for (; e < stop; ++e) s0 += term(e);
        return (s0 + s1) + (s2 + s3);
    }

    std::vector<Index> indptr_;
    std::vector<std::int32_t> indices_;
    Vector<T> values_;
    std::vector<std::int64_t> kept_;  // compact: the used columns, in order
    Index columns_ = 0;
    Index coordinates_ = 0;
    bool compact_ = false;
};

// Bytes a CsrRows of n rows, d columns and nnz entries holds at most, and
// the most the copying allocates besides (a compact copy's column map).
template <class T>
double csr_rows_bytes(Index n, Index d, Index nnz, bool compact);

// sum_r (entries of row r)^2 over the augmented rows: the work of the
// sparse gram (O(nnz_r^2) per row).
template <class T>
double squared_row_entries(const CsrRows<T>& X);

}  // namespace veltor
