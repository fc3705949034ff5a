// The feature matrix laid out for the row-blocked passes of the sweeps.
//
// Rows are cut into blocks of `block_rows` (512 bytes of one feature: 128
// floats or 64 doubles, 8 registers of AVX-512); inside a block the values are
// stored feature by feature, so that one feature of a block is a contiguous
// run of rows and a vector register holds that feature for consecutive rows.
// A block of a few dozen features then stays in the L1 cache through the
// passes over it, next to the gram's running sums. The row count is padded to
// whole blocks with zeros: a zero row adds nothing to any product.
#pragma once

#include "parallel.hpp"
#include "veltor/csr.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
class RowBlocks {
public:
    static constexpr Index block_rows = 512 / Index(sizeof(T));

    // The rows of X, with a trailing feature of ones when `append_ones`
    // (the bias coordinate of the augmented features). Throws
    // std::length_error when the padded size cannot be represented.
    RowBlocks(const ConstMatrixMap<T>& X, bool append_ones);
    // The augmented rows of a CSR copy (csr.hpp, not compact), every
    // coordinate a feature: the dense layout of sparse rows.
    explicit RowBlocks(const CsrRows<T>& X);
    // A view of `rows` rows of `features` features already laid out so (the
    // values() of another RowBlocks), which the caller keeps alive and
    // unchanged; `size` values are there. std::invalid_argument when that
    // is not blocks() * features * block_rows.
    RowBlocks(const T* values, Index size, Index rows, Index features);

    Index rows() const { return rows_; }
    Index features() const { return features_; }
    Index blocks() const { return blocks_; }

    // The block_rows values of feature j in row block b (rows b * block_rows ...).
    const T* feature(Index b, Index j) const { return values() + (b * features_ + j) * block_rows; }
    // Every value, block after block: blocks() * features() * block_rows of them.
    const T* values() const { return view_ ? view_ : data_.data(); }
    // Block b as a features x block_rows row-major matrix.
    Eigen::Map<const Matrix<T>> block(Index b) const { return {feature(b, 0), features_, block_rows}; }

private:
    Index rows_;
    Index features_;
    Index blocks_;
    Vector<T> data_;  // Eigen's allocation: aligned for the widest vector loads
    const T* view_ = nullptr;  // the values of a view, which owns no data_
};

}  // namespace veltor
