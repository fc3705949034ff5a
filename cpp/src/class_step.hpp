// The two halves of a class step of the sweeps, each callable on its own:
//
//   class_statistics  the Polya-Gamma statistics of class row i against the
//                     rest over a set of rows, given the logits of the current
//                     means (LogSumExpCache) and the class's covariance S:
//                     gram = sum_r omega_r x_r x_r^T, rhs = sum_r x_r (kappa_r
//                     + omega_r logZ_minus_r), with kappa_r = z_r - 1/2, z_r = 1
//                     where row r's label is the class (pg_statistics.hpp)
//   damped_step       the class's new Gaussian from its prior and those
//                     statistics, damped: a convex combination of the old and
//                     the new value with weight alpha on the new
//
// Statistics over disjoint sets of rows add up (in a fixed order for the
// same bits), so a step may gather them from several places before damping.
#pragma once

#include <array>
#include <cstdint>

#include "log_sum_exp_cache.hpp"
#include "pg_statistics.hpp"
#include "row_blocks.hpp"
#include "veltor/pg.hpp"
#include "veltor/types.hpp"

namespace veltor {

// A Gaussian prior in natural form: N(mean, prec^{-1}).
template <class T>
struct ClassPrior {
    Vector<T> mean;  // (d_aug)
    Matrix<T> prec;  // (d_aug, d_aug)
};

// The statistics of class row i, whose class index is `target`, over the rows
// of X_aug with zero-based `labels` (only compared with `target`). The pass
// also brings the cache's stale logits in; `backward` runs each thread's
// pieces of rows in the opposite order (the sums are the same). `options`
// adds row weights and keeps row values (pg_statistics.hpp). Every block is
// an interruption_point.
template <class T>
PgStatistics<T> class_statistics(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                                 std::int64_t target, LogSumExpCache<T>& cache, Index i,
                                 const Eigen::Ref<const Matrix<T>>& S, bool backward = false,
                                 const PgRowOptions<T>& options = {});

// class_statistics and, from the same pass, the data part of the Newton mean
// step's curvature and gradient (pg_statistics_sets), in that order.
template <class T>
std::array<PgStatistics<T>, 2> class_statistics_with_curvature(
    const RowBlocks<T>& X_aug, const std::int64_t* labels, std::int64_t target,
    LogSumExpCache<T>& cache, Index i, const Eigen::Ref<const Matrix<T>>& S, bool backward = false,
    const PgRowOptions<T>& options = {});

// (1 - alpha) (mean, S) + alpha `next`: a step's damping.
template <class T>
Gaussian<T> damped(const Gaussian<T>& next, const Eigen::Ref<const Vector<T>>& mean,
                   const Eigen::Ref<const Matrix<T>>& S, T alpha);

// N(m_new, S_new) from the prior and the statistics (pg_posterior), then
// mean <- (1 - alpha) mean + alpha m_new, S <- (1 - alpha) S + alpha S_new.
// LinAlgError when the posterior precision cannot be factorised.
template <class T>
Gaussian<T> damped_step(const ClassPrior<T>& prior, const PgStatistics<T>& stats,
                        const Eigen::Ref<const Vector<T>>& mean,
                        const Eigen::Ref<const Matrix<T>>& S, T alpha);

}  // namespace veltor
