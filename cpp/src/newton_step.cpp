#include "newton_step.hpp"

#include <cmath>
#include <vector>

#include "linalg.hpp"
#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

template <class T>
T kappa_of(const std::int64_t* labels, Index r, std::int64_t target) {
    return (labels[r] == target ? T(1) : T(0)) - T(0.5);
}

// log cosh(h) for h >= 0 less log 2, without overflow: h + log1p(exp(-2h)).
inline double log_cosh_less_log2(double h) { return h + std::log1p(std::exp(-2.0 * h)); }

}  // namespace

template <class T>
ObjectiveValues class_objective(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                               std::int64_t target, const T* row_weights, const PassRows<T>& rows,
                               const ClassPrior<T>& prior, const Matrix<T>& means,
                               Index min_piece_rows) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index n = X_aug.rows(), d = X_aug.features(), k = means.rows();
    require(means.cols() == d, "the means do not match the rows' features");
    const double eps = machine_eps<T>();
    // One partial sum per piece and mean, added in piece order.
    const RowPartition partition = statistics_partition<T>(n, d, min_piece_rows);
    Matrix<double> piece_sums = Matrix<double>::Zero(partition.pieces, k);
    Matrix<double> piece_scales = Matrix<double>::Zero(partition.pieces, k);
    parallel_for(partition.pieces, [&](Index piece) {
        Matrix<T> logits(k, B);
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B) {
            interruption_point();
            const Index block_rows = std::min(B, partition.end(piece) - r0);
            logits.noalias() = means * X_aug.block(r0 / B);
            for (Index j = 0; j < block_rows; ++j) {
                const Index r = r0 + j;
                const double w = row_weights ? double(row_weights[r]) : 1.0;
                const double kappa = kappa_of<double>(labels, r, target);
                for (Index q = 0; q < k; ++q) {
                    const double psi = double(logits(q, j)) - double(rows.offset[r]);
                    const double c2 = psi * psi + double(rows.psi_var[r]) + eps;
                    const double half_c = 0.5 * std::sqrt(c2);
                    const double log_cosh = log_cosh_less_log2(half_c);
                    piece_sums(piece, q) += w * (kappa * psi - log_cosh);
                    piece_scales(piece, q) += w * (std::abs(kappa * psi) + log_cosh);
                }
            }
        }
    });
    Vector<double> total = Vector<double>::Zero(k), scales = Vector<double>::Zero(k);
    for (Index p = 0; p < partition.pieces; ++p) {
        total += piece_sums.row(p).transpose();
        scales += piece_scales.row(p).transpose();
    }
    const Matrix<double> P0 = prior.prec.template cast<double>();
    for (Index q = 0; q < k; ++q) {
        const Vector<double> step = (means.row(q).transpose() - prior.mean).template cast<double>();
        total[q] -= 0.5 * step.dot(P0 * step);
    }
    return {total, k ? scales.maxCoeff() : 0.0};
}

template <class T>
Vector<T> newton_mean(const RowBlocks<T>& X_aug, const std::int64_t* labels, std::int64_t target,
                      const T* row_weights, const PassRows<T>& rows, const ClassPrior<T>& prior,
                      const Eigen::Ref<const Vector<T>>& mean, const Vector<T>& m_mm,
                      bool backward, Index min_piece_rows) {
    using Column = BlockColumn<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    const T eps = machine_eps<T>();
    // H's data part (the true curvature) and the gradient's, in one pass.
    const PgStatistics<T> sums = accumulate_weighted_products<T>(
        X_aug,
        [&](Index r0, Index block_rows, const T*, Column& curvature, Column& slope) {
            for (Index j = 0; j < block_rows; ++j) {
                const Index r = r0 + j;
                const T psi = rows.psi_mean[r], omega = rows.omega[r];
                const T c2 = psi * psi + rows.psi_var[r] + eps;
                const T e = std::exp(-std::sqrt(c2));
                const T sech2 = T(4) * e / ((T(1) + e) * (T(1) + e));  // sech^2(c / 2)
                const T share = psi * psi / c2;
                const T w = row_weights ? row_weights[r] : T(1);
                curvature[j] = w * (omega * (T(1) - share) + share * sech2 / T(4));
                slope[j] = w * kappa_of<T>(labels, r, target) - w * omega * psi;
            }
            curvature.tail(B - block_rows).setZero();
            slope.tail(B - block_rows).setZero();
        },
        backward, min_piece_rows);
    Matrix<T> hessian = prior.prec;
    hessian.template triangularView<Eigen::Lower>() += sums.gram;
    const Vector<T> gradient = sums.rhs - prior.prec * (mean - prior.mean);
    Vector<T> m_newton;
    try {
        m_newton = mean + cholesky<T>(hessian, "Newton step's curvature").solve(gradient);
    } catch (const LinAlgError&) {
        return m_mm;
    }
    if (!m_newton.allFinite()) return m_mm;
    Matrix<T> both(2, mean.size());
    both.row(0) = m_newton.transpose();
    both.row(1) = m_mm.transpose();
    const ObjectiveValues f =
        class_objective<T>(X_aug, labels, target, row_weights, rows, prior, both, min_piece_rows);
    // A Newton mean whose f is not finite (predictors so large that psi^2
    // overflows) is never taken: its infinite scale would make any f pass.
    const double rounding = 16.0 * double(eps) * f.scale;
    return std::isfinite(f.value[0]) && f.value[0] >= f.value[1] - rounding ? m_newton : m_mm;
}

#define VELTOR_INSTANTIATE(T)                                                                   \
    template ObjectiveValues class_objective<T>(const RowBlocks<T>&, const std::int64_t*,        \
                                               std::int64_t, const T*, const PassRows<T>&,      \
                                               const ClassPrior<T>&, const Matrix<T>&, Index);  \
    template Vector<T> newton_mean<T>(const RowBlocks<T>&, const std::int64_t*, std::int64_t,   \
                                      const T*, const PassRows<T>&, const ClassPrior<T>&,       \
                                      const Eigen::Ref<const Vector<T>>&, const Vector<T>&, bool, \
                                      Index);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
