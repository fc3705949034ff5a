#include "veltor/partitioned.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "class_step.hpp"
#include "log_sum_exp_cache.hpp"
#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "row_blocks.hpp"
#include "sweep.hpp"
#include "sweep_start.hpp"
#include "veltor/errors.hpp"

namespace veltor {

namespace {

void require_class_row(Index i, Index m) {
    if (i < 0 || i >= m)
        throw std::out_of_range("class row " + std::to_string(i) + " is out of range for " +
                                std::to_string(m) + " class rows");
}

void require_learning_rate(double learning_rate) {
    require(learning_rate >= 0 && learning_rate <= 1, "learning_rate must be in (0, 1]");
}

}  // namespace

template <class T>
ClassSums<T> partition_statistics(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                                  Index n_labels, const ConstMatrixMap<T>& beta_mean, Index i,
                                  std::int64_t target, const ConstMatrixMap<T>& S) {
    const Index n = X.rows(), d_aug = beta_mean.cols(), m = beta_mean.rows();
    require(X.cols() + 1 == d_aug, [&] {
        return "X has " + std::to_string(X.cols()) + " feature columns but beta_mean has shape " +
               shape_text(m, d_aug);
    });
    require(n_labels == n, [&] {
        return "X has shape " + shape_text(n, X.cols()) + " but the labels have shape " +
               shape_text(n_labels);
    });
    require_class_row(i, m);
    require(S.rows() == d_aug && S.cols() == d_aug, [&] {
        return "the covariance has shape " + shape_text(S.rows(), S.cols()) + " for " +
               std::to_string(d_aug) + " augmented features";
    });
    require(X.allFinite(), "X must contain only finite values");
    if (n == 0) return {Matrix<T>::Zero(d_aug, d_aug), Vector<T>::Zero(d_aug)};

    const RowBlocks<T> X_aug(X, true);
    const Matrix<T> means = beta_mean;  // the cache reads the means it was made from
    ThreadTeam team(threads_for(statistics_partition<T>(n, d_aug).pieces));
    TeamScope scope(team);
    LogSumExpCache<T> cache(X_aug, means);
    PgStatistics<T> stats = class_statistics<T>(X_aug, labels, target, cache, i, S);
    return {std::move(stats.gram), std::move(stats.rhs)};
}

template <class T>
struct PartitionedSweeps<T>::State {
    SweepStart<T> start;
    std::vector<std::int64_t> non_ref;
    T alpha;
    bool fit;  // a fit's covariances are factorised at the end
};

template <class T>
PartitionedSweeps<T>::PartitionedSweeps(std::unique_ptr<State> state) : state_(std::move(state)) {}
template <class T>
PartitionedSweeps<T>::PartitionedSweeps(PartitionedSweeps&&) noexcept = default;
template <class T>
PartitionedSweeps<T>::~PartitionedSweeps() = default;

template <class T>
PartitionedSweeps<T> PartitionedSweeps<T>::fit(Index d_aug, const std::int64_t* non_ref, Index m,
                                               const PriorScales& scales,
                                               double learning_rate) {
    require(m >= 0, "negative class count");
    require_learning_rate(learning_rate);
    return PartitionedSweeps(std::unique_ptr<State>(
        new State{fit_start<T>(d_aug, m, scales), std::vector<std::int64_t>(non_ref, non_ref + m),
                  static_cast<T>(learning_rate), true}));
}

template <class T>
PartitionedSweeps<T> PartitionedSweeps<T>::update(const ConstMatrixMap<T>& beta_mean,
                                                  const ConstMatrixMap<T>& beta_cov_chol,
                                                  const std::int64_t* non_ref, Index m,
                                                  const PriorScales& scales,
                                                  double learning_rate) {
    require(m >= 0, "negative class count");
    require_learning_rate(learning_rate);
    return PartitionedSweeps(std::unique_ptr<State>(new State{
        update_start<T>(beta_mean.cols() - 1, m, beta_mean, beta_cov_chol, scales),
        std::vector<std::int64_t>(non_ref, non_ref + m), static_cast<T>(learning_rate), false}));
}

template <class T>
Index PartitionedSweeps<T>::classes() const {
    return state_->start.state.beta_mean.rows();
}

template <class T>
Index PartitionedSweeps<T>::features() const {
    return state_->start.state.beta_mean.cols();
}

template <class T>
const Matrix<T>& PartitionedSweeps<T>::means() const {
    return state_->start.state.beta_mean;
}

template <class T>
Matrix<T> PartitionedSweeps<T>::covariance(Index i) const {
    require_class_row(i, classes());
    return class_covariance<T>(*state_->start.kind, state_->start.state, i);
}

template <class T>
void PartitionedSweeps<T>::step(Index i, Index sweep, const ClassSums<T>& sums) {
    require_class_row(i, classes());
    const Index d_aug = features();
    require(sums.gram.rows() == d_aug && sums.gram.cols() == d_aug && sums.rhs.size() == d_aug,
            [&] {
                return "statistics of shapes " + shape_text(sums.gram.rows(), sums.gram.cols()) +
                       " and " + shape_text(sums.rhs.size()) + " for " +
                       std::to_string(d_aug) + " augmented features";
            });
    SweepStart<T>& start = state_->start;
    try {
        const Matrix<T> S = class_covariance<T>(*start.kind, start.state, i);
        move_class<T>(*start.kind, start.state, i, S, PgStatistics<T>{sums.gram, sums.rhs},
                      state_->alpha);
    } catch (const LinAlgError& e) {
        throw class_step_error(state_->non_ref[i], sweep, e);
    }
}

template <class T>
FactoredPosterior<T> PartitionedSweeps<T>::result() const {
    SweepState<T> state = state_->start.state;
    if (state_->fit) return fit_result<T>(std::move(state), state_->non_ref.data());
    return {std::move(state.beta_mean), std::move(state.beta_cov)};
}

#define VELTOR_INSTANTIATE(T)                                                                  \
    template ClassSums<T> partition_statistics<T>(const ConstMatrixMap<T>&, const std::int64_t*, \
                                                  Index, const ConstMatrixMap<T>&, Index,       \
                                                  std::int64_t, const ConstMatrixMap<T>&);      \
    template class PartitionedSweeps<T>;
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
