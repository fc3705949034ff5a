/*
 * Implements the two sweep kinds and the sweep loop over rows held as row blocks. run_sweeps
 * checks the shapes, alpha and the step count, starts one thread team for all passes, and builds a
 * Sweeps object whose cache is filled from the state's current means. Each sweep visits the class
 * rows in order. A class step reads S through the kind, runs the statistics pass under that S,
 * flips the pass direction, moves the class with move_class, and then marks row i moved in the
 * cache, so the next class sees the new logits. A LinAlgError from a step is rethrown naming the
 * class and the sweep.
 */
#include "sweep.hpp"

#include <string>

#include "linalg.hpp"
#include "parallel.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

template <class T>
void FixedPriorSweep<T>::check(Index d_aug) const {
    // The prior must match the augmented width in both its mean and its square precision. The
    // message lambda is evaluated only when the check fails.
    require(prior_.mean.size() == d_aug && prior_.prec.rows() == d_aug &&
                prior_.prec.cols() == d_aug,
            [&] {
                return "the prior has size " + std::to_string(prior_.mean.size()) + " for " +
                       std::to_string(d_aug) + " augmented features";
            });
}

template <class T>
Matrix<T> CurrentPosteriorSweep<T>::covariance(const ConstSlice& slice) const {
    // The slice holds the lower factor L, so S is rebuilt from that factor on every step.
    return covariance_from_factor<T>(slice);
}

template <class T>
const ClassPrior<T>& CurrentPosteriorSweep<T>::prior(const Eigen::Ref<const Vector<T>>& mean,
                                                     const ConstSlice& slice, const Matrix<T>&,
                                                     ClassPrior<T>& scratch) const {
    // the inverse of L L^T from the factor alone, no new factorisation
    const auto diagonal = slice.diagonal();
    // A zero or non-finite diagonal entry makes L singular, so no inverse can be formed from it.
    // The LinAlgError raised here reaches sweep(), which adds the class and sweep to the message.
    if (!diagonal.allFinite() || (diagonal.array() == T(0)).any())
        throw LinAlgError("the stored Cholesky factor is singular or not finite");
    // The prior is built in the caller's scratch, so the returned reference lives exactly as long
    // as that scratch object.
    scratch.mean = mean;
    scratch.prec = inverse_from_factor<T>(slice);
    return scratch;
}

template <class T>
void CurrentPosteriorSweep<T>::store(const Matrix<T>& S, Slice slice) const {
    // The slice keeps the new factor, not S; the next step's covariance and prior both read it
    // back from here.
    slice = cholesky<T>(S, "damped covariance").L;
}

// The cache is built here from the means as they stand, so the state must already hold the
// starting means when the object is made.
template <class T>
Sweeps<T>::Sweeps(const RowBlocks<T>& X_aug, const std::int64_t* labels,
                  const std::int64_t* non_ref, const SweepKind<T>& kind, T alpha,
                  SweepState<T>& state)
    : X_aug_(X_aug),
      labels_(labels),
      non_ref_(non_ref),
      kind_(kind),
      alpha_(alpha),
      state_(state),
      cache_(X_aug, state.beta_mean) {}

template <class T>
Matrix<T> class_covariance(const SweepKind<T>& kind, const SweepState<T>& state, Index i) {
    // d is d_aug. With d = 3, class row i = 2 owns covariance rows 6..8.
    const Index d = state.beta_mean.cols();
    return kind.covariance(state.beta_cov.middleRows(i * d, d));
}

template <class T>
void move_class(const SweepKind<T>& kind, SweepState<T>& state, Index i, const Matrix<T>& S,
                const PgStatistics<T>& stats, T alpha) {
    const Index d = state.beta_mean.cols();
    // Both are views into the state, so the assignments below write the class's new values in
    // place.
    auto slice = state.beta_cov.middleRows(i * d, d);
    auto mean = state.beta_mean.row(i).transpose();
    // scratch is declared here so that it outlives damped_step, which may read a prior built
    // inside it.
    ClassPrior<T> scratch;
    const ClassPrior<T>& prior = kind.prior(mean, slice, S, scratch);
    const Gaussian<T> next = damped_step<T>(prior, stats, mean, S, alpha);
    // The mean is written before store. If store's factorisation throws, the mean has already
    // moved but the slice has not.
    mean = next.mean;
    kind.store(next.cov, slice);
}

// The message reads, for example, "class 3, sweep 2: " followed by the original text.
LinAlgError class_step_error(std::int64_t target, Index sweep, const LinAlgError& error) {
    return LinAlgError("class " + std::to_string(target) + ", sweep " + std::to_string(sweep) +
                       ": " + error.what());
}

template <class T>
void Sweeps<T>::class_step(Index i) {
    // The same S is used for the statistics and for move_class, as move_class requires.
    const Matrix<T> S = class_covariance<T>(kind_, state_, i);
    const PgStatistics<T> stats =
        class_statistics<T>(X_aug_, labels_, non_ref_[i], cache_, i, S, backward_);
    // Alternate the direction: the next pass starts on the rows this one
    // ended with, which are still in the cache.
    backward_ = !backward_;
    move_class<T>(kind_, state_, i, S, stats, alpha_);
    // Marking row i moved refreshes its logits, so class i+1's logZ_minus uses i's new mean within
    // this same sweep.
    cache_.moved(i);
}

template <class T>
void Sweeps<T>::sweep(Index number) {
    for (Index i = 0; i < cache_.classes(); ++i) {
        interruption_point();
        try {
            class_step(i);
        } catch (const LinAlgError& e) {
            // The message names the class label non_ref_[i], not the row index i.
            throw class_step_error(non_ref_[i], number, e);
        }
    }
}

template <class T>
void run_sweeps(const RowBlocks<T>& X_aug, const std::int64_t* labels, Index n_labels,
                const std::int64_t* non_ref, Index m, const SweepKind<T>& kind, T alpha,
                Index num_steps, SweepState<T>& state) {
    const Index n = X_aug.rows();
    const Index d = X_aug.features();
    const auto x_aug = [&] { return "X_aug has shape " + shape_text(n, d); };
    require(n_labels == n,
            [&] { return x_aug() + " but the labels have shape " + shape_text(n_labels); });
    require(state.beta_mean.rows() == m && state.beta_mean.cols() == d, [&] {
        return x_aug() + " and " + std::to_string(m) + " classes, but beta_mean has shape " +
               shape_text(state.beta_mean.rows(), state.beta_mean.cols());
    });
    // checked_product guards m * d against overflow before the row count is compared.
    require(state.beta_cov.rows() == checked_product(m, d) && state.beta_cov.cols() == d, [&] {
        return x_aug() + " and " + std::to_string(m) + " classes, but the covariance stack has " +
               std::to_string(state.beta_cov.rows()) + " x " +
               std::to_string(state.beta_cov.cols()) + " entries";
    });
    kind.check(d);
    // alpha = 0 is allowed: a learning rate in (0, 1] can round to 0 in float32.
    require(alpha >= T(0) && alpha <= T(1), "learning_rate must be in (0, 1]");
    require(num_steps >= 0, "num_steps must be >= 0");
    // The product is discarded. It is the cache's size, so an overflow raises here, before
    // anything is allocated.
    checked_product(n, m);

    // One team of threads for all the class steps' passes, as many as the
    // passes have pieces of rows (none but the calling thread for one piece).
    ThreadTeam team(threads_for(statistics_partition<T>(n, d).pieces));
    // The team serves every pass started while the scope is alive, which covers all the sweeps
    // below.
    TeamScope scope(team);
    Sweeps<T> sweeps(X_aug, labels, non_ref, kind, alpha, state);
    // Sweeps are numbered from 1 in error messages.
    for (Index step = 0; step < num_steps; ++step) sweeps.sweep(step + 1);
}

template <class T>
double sweep_bytes(Index n, Index d_aug, Index m) {
    // The product is taken in double, so a large d_aug cannot overflow Index.
    const double square = static_cast<double>(d_aug) * static_cast<double>(d_aug);
    const RowPartition partition = statistics_partition<T>(n, d_aug);
    // the cache; a class step's d_aug x d_aug matrices (S, the prior's
    // precision and its solves, the posterior's precision, factor, covariance
    // and mean, the damped covariance and its factor); the statistics pass
    return LogSumExpCache<T>::bytes(n, m) + 12.0 * square * sizeof(T) +
           statistics_bytes<T>(n, d_aug, threads_for(partition.pieces));
}

// Instantiates every template in this file for float and double.
#define VELTOR_INSTANTIATE(T)                                                                \
    template class FixedPriorSweep<T>;                                                      \
    template class CurrentPosteriorSweep<T>;                                                \
    template class Sweeps<T>;                                                               \
    template Matrix<T> class_covariance<T>(const SweepKind<T>&, const SweepState<T>&, Index); \
    template void move_class<T>(const SweepKind<T>&, SweepState<T>&, Index, const Matrix<T>&, \
                                const PgStatistics<T>&, T);                                 \
    template void run_sweeps<T>(const RowBlocks<T>&, const std::int64_t*, Index,             \
                                const std::int64_t*, Index, const SweepKind<T>&, T, Index,  \
                                SweepState<T>&);                                            \
    template double sweep_bytes<T>(Index, Index, Index);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
