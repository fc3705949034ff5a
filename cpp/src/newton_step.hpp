// The safeguarded Newton mean step of a class step.
//
// With the offsets o_r and the predictor variances v_r = x_r^T S x_r of the
// step held fixed, the Polya-Gamma step's new mean m_mm maximises over the
// mean m a bound on
//
//   f(m) = sum_r w_r (kappa_r psi_r - log cosh(c_r / 2)) - (m - m0)^T P0 (m - m0) / 2,
//   psi_r = x_r . m - o_r,   c_r = sqrt(psi_r^2 + v_r),
//
// whose gradient is sum_r w_r x_r (kappa_r - omega_r psi_r) - P0 (m - m0):
// it is the minorise-maximise step of curvature omega_r = tanh(c_r/2)/(2 c_r).
// That curvature overstates the true one,
//
//   d(omega psi)/dpsi = omega v / c^2 + (psi / c)^2 sech^2(c / 2) / 4,
//
// by orders of magnitude on rows the class fits confidently (omega ~ 1/(2c)
// against ~exp(-c)), which is why plain sweeps contract slowly. The Newton
// step m + H^{-1} g, with H = P0 + sum_r w_r curvature_r x_r x_r^T, has the
// same stationary point, so the sweeps keep their fixed point; it is taken
// unless f rates m_mm (which always raises f) higher by more than f's own
// rounding, or f at the Newton mean is not finite; else m_mm stays. Near the
// fixed point both candidates' f agree to rounding, and there Newton's step
// is the one that converges fast.
//
// The data parts of H and of the gradient at the step's mean are sums over
// the rows of the statistics pass's own values (newton_row_weights in
// pg_statistics.hpp), so the class step takes them from its statistics pass
// (class_statistics_with_curvature); only f needs a pass of its own, over
// the two candidates.
#pragma once

#include <cstdint>

#include "class_step.hpp"
#include "row_blocks.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Values of the step's statistics pass per row, over the padded rows
// (PgRowOptions: before any row weight). f needs the offsets and the
// variances; the means and omega only a step that makes its own pass.
template <class T>
struct PassRows {
    const T* psi_mean;
    const T* psi_var;
    const T* offset;
    const T* omega;
};

// f at a set of means, and the scale of its rounding: the largest over the
// means of sum_r w_r (|kappa_r psi_r| + log cosh(c_r / 2)).
struct ObjectiveValues {
    Vector<double> value;
    double scale;
};

// f(m) above in double, for the class whose index is `target` (rows whose
// label equals it have kappa = 1/2, the others -1/2), with row weights
// `row_weights` (null: 1; else over the padded rows), up to a constant.
// Evaluated for every mean of `means` (rows) in one pass over the rows cut
// by statistics_partition(n, d_aug, min_piece_rows).
template <class T>
ObjectiveValues class_objective(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                               std::int64_t target, const T* row_weights, const PassRows<T>& rows,
                               const ClassPrior<T>& prior, const Matrix<T>& means,
                               Index min_piece_rows);

// The data parts of the step's H and gradient, sum_r w_r curvature_r x_r x_r^T
// and sum_r w_r (kappa_r - omega_r psi_r) x_r, in a pass of their own over
// the pass values `rows` (all four). The class step takes them from its
// statistics pass instead.
template <class T>
PgStatistics<T> newton_sums(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                            std::int64_t target, const T* row_weights, const PassRows<T>& rows,
                            bool backward, Index min_piece_rows);

// The Newton mean from `mean` (the class's mean before the step), with `sums`
// the data parts of H and of the gradient at `mean` (newton_sums), or m_mm
// when f rates that higher by more than 16 eps(T) times f's scale, or when H
// cannot be factorised. f's pass cuts the rows by statistics_partition(n,
// d_aug, min_piece_rows).
template <class T>
Vector<T> newton_mean(const PgStatistics<T>& sums, const RowBlocks<T>& X_aug,
                      const std::int64_t* labels, std::int64_t target, const T* row_weights,
                      const PassRows<T>& rows, const ClassPrior<T>& prior,
                      const Eigen::Ref<const Vector<T>>& mean, const Vector<T>& m_mm,
                      Index min_piece_rows);

}  // namespace veltor
