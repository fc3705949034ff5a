// The Polya-Gamma statistics of a class step over sparse rows (csr.hpp):
// the pass of class_statistics (class_step.hpp) with each row's products
// taken over its entries only,
//
//   psi_var_r = x~_r^T S x~_r                      O(nnz_r^2)
//   gram     += omega_r x~_r x~_r^T  (lower)       O(nnz_r^2 / 2)
//   rhs      += x~_r (kappa_r + omega_r C_r)      O(nnz_r)
//
// instead of the dense blocks' d_aug^2 per row; the class step after it is
// the same. Worth it where sum_r nnz_r^2 is well below n d_aug^2
// (sparse_gram_pays, veltor/sweeper.hpp).
#pragma once

#include <cstdint>

#include "log_sum_exp_cache.hpp"
#include "pg_statistics.hpp"
#include "veltor/csr.hpp"
#include "veltor/types.hpp"

namespace veltor {

// The statistics of class row i, whose class index is `target`, over the
// rows of X (not compact: coordinate j is column j, the bias d), with the
// cache's offsets and its stale logits brought in, under the class's
// covariance S (d_aug x d_aug, symmetric). row_weights: null for all 1, or
// one per row. The rows are cut by sparse_partition(n, d_aug^2 + d_aug,
// min_piece_rows) and the pieces' sums added in piece order; `backward` runs
// each thread's pieces in the opposite order (the sums are the same).
template <class T>
PgStatistics<T> sparse_class_statistics(const CsrRows<T>& X, const std::int64_t* labels,
                                        std::int64_t target, LogSumExpCache<T>& cache, Index i,
                                        const Eigen::Ref<const Matrix<T>>& S, bool backward,
                                        const T* row_weights, Index min_piece_rows);

// Bytes sparse_class_statistics allocates for n rows and d_aug coordinates.
template <class T>
double sparse_statistics_bytes(Index n, Index d_aug, Index min_piece_rows);

}  // namespace veltor
