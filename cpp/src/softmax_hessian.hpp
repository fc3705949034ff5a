// The Hessian of the softmax model's negative log posterior over sparse rows
// (csr.hpp), at the class rows' means, as a product: the Laplace precision of
// all the class rows jointly, never formed (it has (m c)^2 entries).
//
// With p_r the softmax probabilities of row r's class rows (the reference
// class's logit 0 in the normalisation when there is one), w_r the row's
// weight and P0 the prior precisions (diagonal),
//
//   H = P0 + sum_r w_r (diag(p_r) - p_r p_r^T) kron x~_r x~_r^T,
//
// and for V (c x m: column k is class row k's coordinates), one pass over the
// rows,
//
//   u_r = V^T x~_r                          (u_rk = x~_r . v_k)
//   t_r = w_r (p_r * u_r - p_r (p_r . u_r))
//   H V = P0 * V + sum_r x~_r t_r^T,
//
// O(nnz m). The coordinates are laid out coordinate by coordinate, the class
// rows of one coordinate side by side (entry (j, k) at j m + k), so that a
// row's entry reads and writes m neighbouring values.
//
// Without a reference class sum_k p_rk = 1, so the data term vanishes on
// every common move of the class rows (v_k = delta for all k):
// H (1 kron delta) = P0 * (1 kron delta). The probing of the inverse's
// diagonal (laplace_diagonal.cpp) deflates that subspace with it.
#pragma once

#include <vector>

#include "parallel.hpp"
#include "row_blocks.hpp"
#include "veltor/csr.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
class SoftmaxHessian {
public:
    // X's rows (compact or not: its coordinates are c); weights empty (all 1)
    // or one per row, finite and >= 0; mean (c x m) the class rows' means,
    // finite; prior_prec (c x m), or (c x 1) for one prior shared by every
    // class row, finite and > 0. Checked by the caller; X must outlive the
    // Hessian. The probabilities are computed here, one pass O(nnz m);
    // interruptible.
    SoftmaxHessian(const CsrRows<T>& X, const std::vector<T>& weights, const Matrix<T>& mean,
                   bool reference, Matrix<T> prior_prec);

    Index coordinates() const { return X_.coordinates(); }
    Index classes() const { return classes_; }
    // P0 of coordinate j and class row k.
    T prior_prec(Index j, Index k) const { return prior_prec_(j, prior_prec_.cols() == 1 ? 0 : k); }

    // out = H V, V and out (c x m); interruptible. Sums over rows are made
    // per fixed piece of rows and added in piece order: the same result on
    // any number of threads.
    void product(const Matrix<T>& V, Matrix<T>& out);
    // H's diagonal (c x m): P0_jk + sum_r w_r p_rk (1 - p_rk) x~_rj^2.
    Matrix<T> diagonal();
    // Threads for the passes.
    Index pieces() const { return partition_.pieces; }

private:
    // out (c m) = sum over rows of what row_terms(r, sums, scratch) adds to
    // a piece's sums (c m, zeroed first; scratch: m numbers), piece by piece
    // in piece order; the pieces run backward when `backward`.
    template <class RowTerms>
    void sum_rows(RowTerms&& row_terms, bool backward, T* out);

    const CsrRows<T>& X_;
    const std::vector<T>& weights_;
    Index classes_;
    Matrix<T> prior_prec_;  // (c, m) or (c, 1)
    Matrix<T> probs_;  // (n, m): p_rk
    RowPartition partition_;
    Matrix<T> piece_sums_;  // (pieces, c m)
    bool backward_ = false;
};

// Bytes a SoftmaxHessian of n rows, c coordinates and m class rows allocates.
template <class T>
double softmax_hessian_bytes(Index n, Index c, Index m);

}  // namespace veltor
