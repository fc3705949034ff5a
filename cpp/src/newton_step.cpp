/*
 * Evaluates the class objective f in double for several candidate means in one parallel pass over
 * the row blocks, gathers the data parts of the Newton curvature and gradient through
 * accumulate_weighted_products, and uses both to choose the class's next mean. newton_mean expects
 * `sums` computed at the same `mean` it receives. It adds them to the prior, solves for the Newton
 * mean, then calls class_objective once with the Newton mean and m_mm stacked as two rows, so both
 * candidates share one pass and one rounding scale. A failed factorisation or a non-finite result
 * returns m_mm unchanged.
 */
#include "newton_step.hpp"

#include <cmath>
#include <vector>

#include "linalg.hpp"
#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

template <class T>
ObjectiveValues class_objective(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                               std::int64_t target, const T* row_weights, const PassRows<T>& rows,
                               const ClassPrior<T>& prior, const Matrix<T>& means,
                               Index min_piece_rows) {
    // logits below is k x B, one column per row of a block, one row per candidate mean.
    constexpr Index B = RowBlocks<T>::block_rows;
    using Column = Eigen::Array<double, B, 1>;
    const Index n = X_aug.rows(), d = X_aug.features(), k = means.rows();
    require(means.cols() == d, "the means do not match the rows' features");
    const double eps = machine_eps<T>();
    // One partial sum per piece and mean, added in piece order.
    const RowPartition partition = statistics_partition<T>(n, d, min_piece_rows);
    // Each piece writes only its own row, so no locking is needed and the totals do not depend on
    // which thread ran which piece.
    Matrix<double> piece_sums = Matrix<double>::Zero(partition.pieces, k);
    Matrix<double> piece_scales = Matrix<double>::Zero(partition.pieces, k);
    parallel_for(partition.pieces, [&](Index piece) {
        Matrix<T> logits(k, B);
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B) {
            interruption_point();
            // A piece's last block may be partial; for example, with B = 64 and 40 rows left, only
            // j < 40 are filled below.
            const Index block_rows = std::min(B, partition.end(piece) - r0);
            logits.noalias() = means * X_aug.block(r0 / B);
            // Rows past the block's real ones weigh 0 (their values are finite).
            Column w = Column::Zero(), kappa = Column::Zero(), offset = Column::Zero(),
                   psi_var = Column::Zero();
            for (Index j = 0; j < block_rows; ++j) {
                const Index r = r0 + j;
                // A null row_weights gives every real row weight 1.
                w[j] = row_weights ? double(row_weights[r]) : 1.0;
                kappa[j] = labels[r] == target ? 0.5 : -0.5;
                offset[j] = double(rows.offset[r]);
                psi_var[j] = double(rows.psi_var[r]);
            }
            for (Index q = 0; q < k; ++q) {
                // psi is formed after the cast, so the offset is subtracted in double even when T
                // is float.
                const Column psi = logits.row(q).transpose().array().template cast<double>() - offset;
                // eps keeps c above zero when psi and psi_var are both 0.
                const Column half_c = 0.5 * (psi * psi + psi_var + eps).sqrt();
                // log cosh(h) less log 2, without overflow: h + log(1 + exp(-2h))
                const Column log_cosh = half_c + (1.0 + (-2.0 * half_c).exp()).log();
                const Column fit = kappa * psi;
                piece_sums(piece, q) += (w * (fit - log_cosh)).sum();
                // Summing magnitudes gives the size of the terms before cancellation, which sets
                // how much rounding f can carry.
                piece_scales(piece, q) += (w * (fit.abs() + log_cosh)).sum();
            }
        }
    });
    Vector<double> total = Vector<double>::Zero(k), scales = Vector<double>::Zero(k);
    for (Index p = 0; p < partition.pieces; ++p) {
        total += piece_sums.row(p).transpose();
        scales += piece_scales.row(p).transpose();
    }
    // The prior penalty -(m - m0)^T P0 (m - m0) / 2 is added once per mean, after the row sums.
    const Matrix<double> P0 = prior.prec.template cast<double>();
    for (Index q = 0; q < k; ++q) {
        const Vector<double> step = (means.row(q).transpose() - prior.mean).template cast<double>();
        total[q] -= 0.5 * step.dot(P0 * step);
    }
    // With no means, maxCoeff on an empty vector is avoided and the scale is 0.
    return {total, k ? scales.maxCoeff() : 0.0};
}

template <class T>
PgStatistics<T> newton_sums(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                            std::int64_t target, const T* row_weights, const PassRows<T>& rows,
                            bool backward, Index min_piece_rows) {
    using Column = BlockColumn<T>;
    return accumulate_weighted_products<T>(
        X_aug,
        [&](Index r0, Index block_rows, const T*, Column& curvature, Column& slope) {
            // Full-block maps read B entries from r0, so the pass arrays must cover the padded
            // rows.
            const Eigen::Map<const Column> psi(rows.psi_mean + r0), psi_var(rows.psi_var + r0),
                omega(rows.omega + r0);
            Column kappa = Column::Zero();
            for (Index j = 0; j < block_rows; ++j)
                kappa[j] = (labels[r0 + j] == target ? T(1) : T(0)) - T(0.5);
            newton_row_weights<T>(psi, psi_var, omega, kappa,
                                  row_weights ? row_weights + r0 : nullptr, block_rows, curvature,
                                  slope);
        },
        backward, min_piece_rows);
}

template <class T>
Vector<T> newton_mean(const PgStatistics<T>& sums, const RowBlocks<T>& X_aug,
                      const std::int64_t* labels, std::int64_t target, const T* row_weights,
                      const PassRows<T>& rows, const ClassPrior<T>& prior,
                      const Eigen::Ref<const Vector<T>>& mean, const Vector<T>& m_mm,
                      Index min_piece_rows) {
    const T eps = machine_eps<T>();
    // Only the lower triangle receives the data part; the upper triangle keeps P0's values.
    Matrix<T> hessian = prior.prec;
    hessian.template triangularView<Eigen::Lower>() += sums.gram;
    // The data part of the gradient comes from sums.rhs, and the prior pulls the mean back towards
    // prior.mean.
    const Vector<T> gradient = sums.rhs - prior.prec * (mean - prior.mean);
    Vector<T> m_newton;
    try {
        // If H cannot be factorised, the minorise-maximise mean m_mm is used instead.
        m_newton = mean + cholesky<T>(hessian, "Newton step's curvature").solve(gradient);
    } catch (const LinAlgError&) {
        return m_mm;
    }
    // A Newton mean with NaN or infinity is rejected before the cost of an objective pass.
    if (!m_newton.allFinite()) return m_mm;
    Matrix<T> both(2, mean.size());
    both.row(0) = m_newton.transpose();
    both.row(1) = m_mm.transpose();
    const ObjectiveValues f =
        class_objective<T>(X_aug, labels, target, row_weights, rows, prior, both, min_piece_rows);
    // A Newton mean whose f is not finite (predictors so large that psi^2
    // overflows) is never taken: its infinite scale would make any f pass.
    const double rounding = 16.0 * double(eps) * f.scale;
    // For example, with eps 1e-7 and scale 1e4, rounding is 0.016, so Newton is kept when
    // f(newton) >= f(m_mm) - 0.016.
    return std::isfinite(f.value[0]) && f.value[0] >= f.value[1] - rounding ? m_newton : m_mm;
}

#define VELTOR_INSTANTIATE(T)                                                                   \
    template ObjectiveValues class_objective<T>(const RowBlocks<T>&, const std::int64_t*,        \
                                               std::int64_t, const T*, const PassRows<T>&,      \
                                               const ClassPrior<T>&, const Matrix<T>&, Index);  \
    template PgStatistics<T> newton_sums<T>(const RowBlocks<T>&, const std::int64_t*,           \
                                            std::int64_t, const T*, const PassRows<T>&, bool,   \
                                            Index);                                             \
    template Vector<T> newton_mean<T>(const PgStatistics<T>&, const RowBlocks<T>&,              \
                                      const std::int64_t*, std::int64_t, const T*,              \
                                      const PassRows<T>&, const ClassPrior<T>&,                 \
                                      const Eigen::Ref<const Vector<T>>&, const Vector<T>&,     \
                                      Index);
// The templates are compiled only for float and double.
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
