/*
 * Lays out features in row blocks in one of three ways: a dense matrix is transposed block by
 * block across threads, CSR rows are scattered one by one, or values already in this layout are
 * wrapped as a view without copying.
 */
#include "row_blocks.hpp"

#include <algorithm>
#include <string>

#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

template <class T>
RowBlocks<T>::RowBlocks(const ConstMatrixMap<T>& X, bool append_ones)
    : rows_(X.rows()),
      features_(X.cols() + (append_ones ? 1 : 0)),
      blocks_((rows_ + block_rows - 1) / block_rows) {
    // Zero-filling first keeps the padding rows of the last block zero, along with sparse entries
    // that are never written.
    data_.setZero(checked_product(checked_product(blocks_, features_), block_rows));
    const Index d = X.cols();
    // pieces worth a thread each: a small matrix is copied by the calling thread
    const RowPartition partition(
        rows_, pieces_for(blocks_, static_cast<double>(block_rows) * features_), block_rows);
    parallel_for(partition.pieces, [&](Index piece) {
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += block_rows) {
            const Index b = r0 / block_rows;
            // The last block may be partial: with doubles (64 rows a block) and 100 rows, block 1
            // takes 36 rows.
            const Index rows = std::min(block_rows, rows_ - r0);
            Eigen::Map<Matrix<T>> out(data_.data() + b * features_ * block_rows, features_,
                                      block_rows);
            // The transpose puts feature j of row r0 + i at offset j * block_rows + i of block b.
            out.topLeftCorner(d, rows) = X.middleRows(r0, rows).transpose();
            if (append_ones) out.row(d).head(rows).setOnes();
        }
    });
}

template <class T>
RowBlocks<T>::RowBlocks(const CsrRows<T>& X)
    : rows_(X.rows()), features_(X.coordinates()), blocks_((rows_ + block_rows - 1) / block_rows) {
    data_.setZero(checked_product(checked_product(blocks_, features_), block_rows));
    for (Index r = 0; r < rows_; ++r) {
        if (r % 4096 == 0) interruption_point();
        // With floats (128 rows), 10 features and row 130, this points at 1 * 10 * 128 + 2 = 1282,
        // and feature 3 adds 3 * 128.
        T* block = data_.data() + r / block_rows * features_ * block_rows + r % block_rows;
        for (Index e = X.begin(r); e < X.end(r); ++e)
            block[static_cast<Index>(X.indices()[e]) * block_rows] = X.values()[e];
    }
}

template <class T>
RowBlocks<T>::RowBlocks(const T* values, Index size, Index rows, Index features)
    : rows_(rows), features_(features), blocks_((rows + block_rows - 1) / block_rows) {
    require(rows >= 0 && features >= 0 &&
                size == checked_product(checked_product(blocks_, features), block_rows),
            [&] {
                return std::to_string(size) + " values cannot hold " + std::to_string(rows) +
                       " rows of " + std::to_string(features) + " features in blocks of " +
                       std::to_string(block_rows) + " rows";
            });
    // data_ stays empty, so values() returns view_.
    view_ = values;
}

template class RowBlocks<float>;
template class RowBlocks<double>;

}  // namespace veltor
