// The Laplace approximation of the softmax model's posterior at given means.
//
// With the reference class's logit fixed at 0, the negative log posterior of
// the non-reference classes' coefficients beta (m classes x d_aug, bias last)
// has the Hessian
//   H = sum_r w_r (diag(p_r) - p_r p_r^T) kron x_r x_r^T + P0,
// p_r the m non-reference class probabilities of row r (softmax over all
// K = m + 1 logits), x_r the row with a trailing 1, w_r its weight and P0 the
// prior precision (block diagonal: one d_aug x d_aug block per class). It does
// not depend on the labels. The Laplace covariance of class i is block (i, i)
// of H^{-1}.
//
// The joint form inverts all of H: three (m d_aug)^2 matrices at once and
// about (m d_aug)^3 multiply-adds; the per-class form inverts H's diagonal blocks alone,
// block i being sum_r w_r p_ri (1 - p_ri) x_r x_r^T + P0_i, which drops the
// coupling between classes: (H_ii)^{-1} <= (H^{-1})_ii, so its variances are
// smaller than the joint ones (never larger), by the share of each
// coefficient's information that other classes' coefficients can explain.
//
// Everything is computed in double whatever T; the factors are rounded to T.
#pragma once

#include "veltor/types.hpp"

namespace veltor {

// The data and prior of a Laplace approximation. X is n x d; beta_mean is
// m x (d + 1); weights has n entries or is null (all 1); prior_prec points at
// m row-major d_aug x d_aug matrices. The constructor of the bindings checks
// the shapes of the arrays behind the pointers; check() checks the rest.
template <class T>
struct LaplaceInputs {
    ConstMatrixMap<T> X;
    ConstMatrixMap<T> beta_mean;
    const T* weights;
    const T* prior_prec;

    // std::invalid_argument on mismatched sizes, non-finite values or
    // negative weights.
    void check() const;
};

// H, (m d_aug) x (m d_aug), symmetric. With joint false, the blocks off the
// diagonal are left zero (the per-class form's matrix).
template <class T>
Matrix<double> laplace_hessian(const LaplaceInputs<T>& inputs, bool joint);

// H's m diagonal blocks stacked, (m d_aug) x d_aug: the per-class form's
// matrix without the zeros off the diagonal.
template <class T>
Matrix<double> laplace_hessian_blocks(const LaplaceInputs<T>& inputs);

// The lower Cholesky factors of the m per-class Laplace covariances, stacked
// as an (m d_aug) x d_aug matrix (factor i in rows i d_aug ..): of the
// diagonal blocks of H^{-1} (joint) or of the inverses of H's diagonal blocks.
// LinAlgError when H, or a block, is not numerically positive definite.
template <class T>
Matrix<T> laplace_covariance_factors(const LaplaceInputs<T>& inputs, bool joint);

// The same factors from a Hessian H summed elsewhere (say over partitions of
// the rows, the prior precision added once): with joint, H is the whole
// (m d_aug) x (m d_aug) matrix (lower triangle read); without, H holds its m
// diagonal blocks stacked, (m d_aug) x d_aug. std::invalid_argument for
// another shape or non-finite values, LinAlgError as above.
template <class T>
Matrix<T> laplace_factors_from_hessian(Matrix<double> H, Index m, Index d_aug, bool joint);

// The joint form's factors, as laplace_factors_from_hessian gives them bit for
// bit, and the whole H^{-1} (symmetric, its diagonal blocks the covariances
// factorised): what a stream keeps to follow H through low-rank terms
// (carried.hpp, inverse_after_low_rank). H is whole, lower triangle read;
// H^{-1} = X^T X, X = L^{-1}, costs (m d_aug)^3 / 6 multiply-adds more.
template <class T>
struct LaplaceInverse {
    Matrix<T> factors;       // (m d_aug) x d_aug
    Matrix<double> inverse;  // (m d_aug) x (m d_aug)
};

template <class T>
LaplaceInverse<T> laplace_inverse_from_hessian(Matrix<double> H, Index m, Index d_aug);

// The factors of the Laplace covariances from a whole H^{-1} (symmetric,
// lower triangle read): the Cholesky factors of its m diagonal blocks.
// std::invalid_argument for another shape or non-finite values; LinAlgError
// when a block is not positive definite.
template <class T>
Matrix<T> laplace_factors_from_inverse(const ConstMatrixMap<double>& inverse, Index m,
                                       Index d_aug);

}  // namespace veltor
