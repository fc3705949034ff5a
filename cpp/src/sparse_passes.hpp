// What the passes over sparse rows (csr.hpp) share: the fixed cut of the
// rows, the per-piece sums a pass scatters into and their fixed-order
// reduction, and the logits the log-sum-exp cache starts from.
//
// A pass that adds x~_rj terms into per-coordinate sums (X~^T u, a gram)
// gives each piece of rows its own sums and adds the pieces' sums in piece
// order afterwards, so that the results do not depend on the thread count.
#pragma once

#include <algorithm>
#include <cmath>

#include "parallel.hpp"
#include "row_blocks.hpp"
#include "veltor/csr.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/types.hpp"

namespace veltor {

// The fixed cut of n rows into pieces of whole blocks of the cache's
// block_rows, for passes that keep `scalars` sums per piece: pieces of at
// least min_rows rows, at most RowPartition::max_pieces, and no more than
// keep the pieces' sums within 2^19 scalars (4 MiB of doubles) unless that
// leaves fewer than 4.
// It depends on the sizes only.
template <class T>
RowPartition sparse_partition(Index n, Index scalars, Index min_rows) {
    min_rows = std::max<Index>(1, min_rows);
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index blocks = (n + B - 1) / B;
    const Index min_blocks = std::max<Index>(1, min_rows / B);
    const Index for_sums = std::max<Index>(4, (Index(1) << 19) / std::max<Index>(1, scalars));
    return RowPartition(n, std::min(for_sums, std::max<Index>(1, blocks / min_blocks)), B);
}

// The fewest rows a piece of a pass over X's entries takes so that it is
// worth a thread (min_piece_work multiply-adds, `entry_work` per entry): a
// thread woken for less waits longer than it works, the more so while other
// processes hold the CPUs.
template <class T>
Index rows_worth_a_thread(const CsrRows<T>& X, double entry_work) {
    const double per_row = entry_work * static_cast<double>(X.entries()) /
                           static_cast<double>(std::max<Index>(1, X.rows()));
    return std::max<Index>(1, static_cast<Index>(std::ceil(min_piece_work / std::max(per_row, 1.0))));
}

// total[j] = sum over the pieces p, in order, of sums(p, j), for j < width;
// parallel over ranges of j.
template <class T>
void add_piece_sums(const Matrix<T>& sums, Index width, T* total) {
    constexpr Index chunk = 4096;
    const Index pieces = sums.rows();
    const Index chunks = (width + chunk - 1) / chunk;
    parallel_for(pieces_for(chunks, static_cast<double>(chunk) * pieces), [&](Index part) {
        const Index parts = pieces_for(chunks, static_cast<double>(chunk) * pieces);
        const Index j0 = part * chunks / parts * chunk;
        const Index j1 = std::min(width, (part + 1) * chunks / parts * chunk);
        for (Index j = j0; j < j1; ++j) {
            T sum = sums(0, j);
            for (Index p = 1; p < pieces; ++p) sum += sums(p, j);
            total[j] = sum;
        }
    });
}

// (m, rows padded to whole blocks) logits x~_r . beta.row(k) of every class
// row, zero on the padding rows: what a LogSumExpCache over sparse rows
// starts from. Parallel over pieces of rows; every block is an
// interruption_point.
template <class T>
Matrix<T> csr_logits(const CsrRows<T>& X, const Matrix<T>& beta) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index n = X.rows(), m = beta.rows();
    const Index blocks = (n + B - 1) / B;
    Matrix<T> logits = Matrix<T>::Zero(m, checked_product(blocks, B));
    const double block_work = static_cast<double>(X.entries()) / std::max<Index>(1, blocks) * m;
    const RowPartition partition(n, pieces_for(blocks, block_work), B);
    parallel_for(partition.pieces, [&](Index piece) {
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B) {
            interruption_point();
            const Index r1 = std::min(n, r0 + B);
            for (Index k = 0; k < m; ++k)
                for (Index r = r0; r < r1; ++r) logits(k, r) = X.dot(r, beta.row(k).data());
        }
    });
    return logits;
}

}  // namespace veltor
