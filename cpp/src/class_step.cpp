/*
 * Implements the two class-step halves declared in class_step.hpp. The statistics come from one
 * pass of pg_statistics_sets, whose per-block row terms are filled by a lambda: offsets come from
 * the LogSumExpCache, and kappa comes from the labels. class_statistics keeps the single set from
 * that pass, and class_statistics_with_curvature keeps both sets of a two-set pass. damped_step
 * turns the prior and statistics into a posterior with pg_posterior and hands it to damped, which
 * mixes it with the current mean and covariance. Everything is instantiated for float and double.
 */
#include "class_step.hpp"

namespace veltor {

namespace {

// `sets` is the number of statistic sets the pass fills; the one- and two-set entry points share
// this body, so both run exactly the same row terms.
template <class T, int sets>
std::array<PgStatistics<T>, sets> class_statistic_sets(
    const RowBlocks<T>& X_aug, const std::int64_t* labels, std::int64_t target,
    LogSumExpCache<T>& cache, Index i, const Eigen::Ref<const Matrix<T>>& S, bool backward,
    const PgRowOptions<T>& options) {
    // The row terms of a block, inlined into the pass (see offsets); the
    // captures by value keep the loop's constants in registers.
    return pg_statistics_sets<T, sets>(
        X_aug, S, cache.stale_weights(), cache.stale_logits(),
        [&cache, labels, target, i](Index r0, Index rows, PgRowTerms<T> terms)
            __attribute__((always_inline)) {
            // Fills the offsets and psi means of class row i for rows [r0, r0 + rows) of the block
            // being processed.
            cache.offsets(i, r0, rows, terms.offset, terms.psi_mean);
            const T one(1);
            const T half = one / (one + one);
            // kappa_r = z_r - 1/2: +1/2 when the row's label equals target and -1/2 otherwise,
            // with 1/2 formed in T as 1 / (1 + 1).
            for (Index j = 0; j < rows; ++j)
                terms.kappa[j] = (labels[r0 + j] == target ? one : T(0)) - half;
        },
        backward, options);
}

}  // namespace

template <class T>
PgStatistics<T> class_statistics(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                                 std::int64_t target, LogSumExpCache<T>& cache, Index i,
                                 const Eigen::Ref<const Matrix<T>>& S, bool backward,
                                 const PgRowOptions<T>& options) {
    // Only one set exists here; std::move takes it out of the temporary array rather than copying
    // it.
    return std::move(
        class_statistic_sets<T, 1>(X_aug, labels, target, cache, i, S, backward, options)[0]);
}

template <class T>
std::array<PgStatistics<T>, 2> class_statistics_with_curvature(
    const RowBlocks<T>& X_aug, const std::int64_t* labels, std::int64_t target,
    LogSumExpCache<T>& cache, Index i, const Eigen::Ref<const Matrix<T>>& S, bool backward,
    const PgRowOptions<T>& options) {
    return class_statistic_sets<T, 2>(X_aug, labels, target, cache, i, S, backward, options);
}

template <class T>
Gaussian<T> damped_step(const ClassPrior<T>& prior, const PgStatistics<T>& stats,
                        const Eigen::Ref<const Vector<T>>& mean,
                        const Eigen::Ref<const Matrix<T>>& S, T alpha) {
    return damped<T>(pg_posterior<T>(prior.mean, prior.prec, stats), mean, S, alpha);
}

template <class T>
Gaussian<T> damped(const Gaussian<T>& next, const Eigen::Ref<const Vector<T>>& mean,
                   const Eigen::Ref<const Matrix<T>>& S, T alpha) {
    // alpha = 1 returns `next` unchanged and alpha = 0 the old values; with alpha = 0.25, mean 2
    // and next.mean 6 give 0.75 * 2 + 0.25 * 6 = 3, and the covariance mixes the same way.
    const T keep = T(1) - alpha;
    return {keep * mean + alpha * next.mean, keep * S + alpha * next.cov};
}

#define VELTOR_INSTANTIATE(T)                                                                  \
    template PgStatistics<T> class_statistics<T>(const RowBlocks<T>&, const std::int64_t*,     \
                                                 std::int64_t, LogSumExpCache<T>&, Index,      \
                                                 const Eigen::Ref<const Matrix<T>>&, bool,     \
                                                 const PgRowOptions<T>&);                      \
    template std::array<PgStatistics<T>, 2> class_statistics_with_curvature<T>(                \
        const RowBlocks<T>&, const std::int64_t*, std::int64_t, LogSumExpCache<T>&, Index,     \
        const Eigen::Ref<const Matrix<T>>&, bool, const PgRowOptions<T>&);                     \
    template Gaussian<T> damped<T>(const Gaussian<T>&, const Eigen::Ref<const Vector<T>>&,     \
                                   const Eigen::Ref<const Matrix<T>>&, T);                     \
    template Gaussian<T> damped_step<T>(const ClassPrior<T>&, const PgStatistics<T>&,          \
                                        const Eigen::Ref<const Vector<T>>&,                    \
                                        const Eigen::Ref<const Matrix<T>>&, T);
// Both precisions get all four functions, so callers in other files link against these explicit
// instances.
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
