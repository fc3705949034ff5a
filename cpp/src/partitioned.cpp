/*
 * Lays out rows in padded blocks, computes one class row's statistics over a block of rows, and
 * turns summed statistics into damped Gaussian class steps. partition_statistics keeps a
 * PartitionLogits cache in step with the means, so that only class rows whose means changed cost a
 * matrix product. It runs its loops on one ThreadTeam held for the whole call. PartitionedSweeps
 * keeps the sweep state behind a pointer to an incomplete type. It is made by fit or update, then
 * advanced by step once per class row with sums supplied by the caller, and read with result.
 */
#include "veltor/partitioned.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
    // Both a negative index and one at or past m are rejected, so the index can be used directly
    // to address row i.
    if (i < 0 || i >= m)
        throw std::out_of_range("class row " + std::to_string(i) + " is out of range for " +
                                std::to_string(m) + " class rows");
}

void require_learning_rate(double learning_rate) {
    // Both bounds are inclusive, and a NaN fails both comparisons and is rejected.
    require(learning_rate >= 0 && learning_rate <= 1, "learning_rate must be in (0, 1]");
}

}  // namespace

template <class T>
Vector<T> blocked_rows(const ConstMatrixMap<T>& X) {
    // Checked before blocking, so every value copied into the blocked layout is finite.
    require(X.allFinite(), "X must contain only finite values");
    const RowBlocks<T> X_aug(X, true);
    // The flat length covers every block with its padding rows, not just n rows.
    const Index size = checked_product(checked_product(X_aug.blocks(), X_aug.features()),
                                       RowBlocks<T>::block_rows);
    // Converting the Map into a Vector copies the values, so the result stays valid after X_aug is
    // destroyed.
    return Eigen::Map<const Vector<T>>(X_aug.values(), size);
}

namespace {

// Brings `state` up to the means: the logits of each class row whose mean
// differs in any bit from the one they were computed for, class row by class
// row, block by block.
template <class T>
void update_logits(PartitionLogits<T>& state, const RowBlocks<T>& X_aug, const Matrix<T>& means) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index m = means.rows(), d = X_aug.features();
    const Index padded = checked_product(X_aug.blocks(), B);
    // Any change of class count, padded width or feature count throws the whole cache away. Every
    // mean is then marked as computed for no mean, so that every row is recomputed below.
    if (state.logits.rows() != m || state.logits.cols() != padded || state.means.rows() != m ||
        state.means.cols() != d) {
        state.logits.setZero(m, padded);
        // NaN means: computed for no mean (a NaN compares unequal bit for bit
        // with every finite mean)
        state.means.setConstant(m, d, std::numeric_limits<T>::quiet_NaN());
    }
    // Only these class rows are recomputed; with unchanged means the call costs m row comparisons
    // and no products.
    std::vector<Index> stale;
    for (Index k = 0; k < m; ++k) {
        // The comparison is bit for bit, so 0.0 against -0.0 counts as changed, and a stored NaN
        // never matches.
        if (std::memcmp(state.means.row(k).data(), means.row(k).data(), sizeof(T) * d) != 0) {
            stale.push_back(k);
            // computed for no mean until its logits are all in (an interrupted
            // update leaves them to be computed again)
            state.means.row(k).setConstant(std::numeric_limits<T>::quiet_NaN());
        }
    }
    if (stale.empty()) return;
    // Multiply-adds per block over every stale row. With B of 128, d of 10 and 3 stale rows this
    // is 3840. For 1000 blocks, pieces_for then gives 1000·3840/2^19 ≈ 7.3, or 7 pieces, and
    // RowPartition makes 143 blocks per piece.
    const double block_work = static_cast<double>(B) * d * static_cast<double>(stale.size());
    const RowPartition partition(X_aug.rows(), pieces_for(X_aug.blocks(), block_work), B);
    parallel_for(partition.pieces, [&](Index piece) {
        // Pieces begin on block boundaries, so r0 / B is a block index. The last block may pass n,
        // but the logits are padded to whole blocks, so the segment of B columns fits.
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B)
            for (const Index k : stale)
                state.logits.row(k).segment(r0, B).noalias() =
                    means.row(k) * X_aug.block(r0 / B);
    });
    // The means are stamped only after every piece has finished, which is what makes a row fresh.
    for (const Index k : stale) state.means.row(k) = means.row(k);
}

// The row weights copied (so that no other thread can change them after
// the check) and padded with zeros to whole row blocks; empty when null.
template <class T>
Vector<T> padded_weights(const T* weights, Index n, Index blocks) {
    // An empty vector stands for no weights, and callers test the pointer rather than this vector.
    if (weights == nullptr) return {};
    Vector<T> padded = Vector<T>::Zero(checked_product(blocks, RowBlocks<T>::block_rows));
    // The check below reads this copy, so later changes through the caller's pointer cannot undo
    // it.
    padded.head(n) = Eigen::Map<const Vector<T>>(weights, n);
    // Only the first n entries are checked; the padding is zero by construction.
    for (Index r = 0; r < n; ++r)
        require(std::isfinite(padded[r]) && padded[r] >= T(0),
                "weights must be finite and non-negative");
    return padded;
}

}  // namespace

template <class T>
ClassSums<T> partition_statistics(const T* blocked, Index size, Index n,
                                  const std::int64_t* labels, Index n_labels,
                                  PartitionLogits<T>& logits, const ConstMatrixMap<T>& beta_mean,
                                  Index i, std::int64_t target, const ConstMatrixMap<T>& S,
                                  const T* weights, Index n_weights, bool exact_near_one) {
    const Index m = beta_mean.rows(), d_aug = beta_mean.cols();
    require(d_aug >= 1, "beta_mean must have at least one column (the bias)");
    require(n_labels == n, [&] {
        return std::to_string(n) + " rows but the labels have shape " + shape_text(n_labels);
    });
    require_class_row(i, m);
    require(S.rows() == d_aug && S.cols() == d_aug, [&] {
        return "the covariance has shape " + shape_text(S.rows(), S.cols()) + " for " +
               std::to_string(d_aug) + " augmented features";
    });
    require(weights == nullptr || n_weights == n, [&] {
        return std::to_string(n) + " rows but the weights have shape " + shape_text(n_weights);
    });
    const RowBlocks<T> X_aug(blocked, size, n, d_aug);
    // With no rows the sums are zero, and no team or cache is built.
    if (n == 0) return {Matrix<T>::Zero(d_aug, d_aug), Vector<T>::Zero(d_aug)};
    const Vector<T> row_weights = padded_weights<T>(weights, n, X_aug.blocks());

    const Matrix<T> means = beta_mean;  // the cache reads the means it was made from
    // One team serves every parallel loop of the call, sized by the pieces of the statistics
    // partition.
    ThreadTeam team(threads_for(statistics_partition<T>(n, d_aug).pieces));
    // While the scope lives, parallel_for in update_logits and class_statistics runs on this team
    // instead of starting threads per loop.
    TeamScope scope(team);
    update_logits<T>(logits, X_aug, means);
    LogSumExpCache<T> cache(X_aug, means, logits.logits, exact_near_one);
    PgRowOptions<T> options;
    // Null when no weights were passed, since row_weights is then empty and its data must not be
    // used.
    options.row_weights = weights ? row_weights.data() : nullptr;
    PgStatistics<T> stats = class_statistics<T>(X_aug, labels, target, cache, i, S, false, options);
    return {std::move(stats.gram), std::move(stats.rhs)};
}

template <class T>
Gaussian<T> class_step_with_prior(const ConstMatrixMap<T>& prior_mean,
                                  const ConstMatrixMap<T>& prior_prec, const ClassSums<T>& sums,
                                  const ConstMatrixMap<T>& mean, const ConstMatrixMap<T>& S,
                                  double alpha) {
    const Index d_aug = S.rows();
    require(d_aug >= 1, "a class step needs at least one coefficient (the bias)");
    // A row or a column of d_aug entries is accepted, since both are contiguous.
    const auto is_vector = [&](const ConstMatrixMap<T>& v) {
        return v.size() == d_aug && (v.rows() == 1 || v.cols() == 1);
    };
    require(S.cols() == d_aug && prior_prec.rows() == d_aug && prior_prec.cols() == d_aug &&
                is_vector(prior_mean) && is_vector(mean) && sums.gram.rows() == d_aug &&
                sums.gram.cols() == d_aug && sums.rhs.size() == d_aug,
            [&] {
                return "a class step of " + std::to_string(d_aug) +
                       " augmented features got a prior mean of shape " +
                       shape_text(prior_mean.rows(), prior_mean.cols()) + ", a prior precision " +
                       shape_text(prior_prec.rows(), prior_prec.cols()) + ", a mean " +
                       shape_text(mean.rows(), mean.cols()) + ", statistics " +
                       shape_text(sums.gram.rows(), sums.gram.cols()) + " and " +
                       shape_text(sums.rhs.size());
            });
    require_learning_rate(alpha);
    // Reading d_aug values from data() works for either orientation accepted above.
    const ClassPrior<T> prior{Eigen::Map<const Vector<T>>(prior_mean.data(), d_aug), prior_prec};
    const Vector<T> current = Eigen::Map<const Vector<T>>(mean.data(), d_aug);
    return damped_step<T>(prior, PgStatistics<T>{sums.gram, sums.rhs}, current, S,
                          static_cast<T>(alpha));
}

template <class T>
Gaussian<T> carried_class_step(const CarriedPrior<T>& prior, Index i, const Matrix<T>& means,
                               const Matrix<T>& covs, const ClassSums<T>& sums, double alpha) {
    require_learning_rate(alpha);
    const Index d_aug = prior.features();
    require(means.rows() == prior.classes() && means.cols() == d_aug, [&] {
        return "the means must have shape " + shape_text(prior.classes(), d_aug) + ", got " +
               shape_text(means.rows(), means.cols());
    });
    const Gaussian<T> next = prior.step(i, means, covs, sums.gram, sums.rhs);
    // The covariances are stacked d_aug rows per class row. For example, i = 2 and d_aug = 4 take
    // rows 8 to 11.
    return damped<T>(next, means.row(i).transpose(), covs.middleRows(i * d_aug, d_aug),
                     static_cast<T>(alpha));
}

template <class T>
struct PartitionedSweeps<T>::State {
    SweepStart<T> start;
    // One label per class row, used to name the class in step errors and passed to fit_result.
    std::vector<std::int64_t> non_ref;
    T alpha;
    // Decides in result whether the state goes through fit_result or is returned as it stands.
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
        // The covariance is read before move_class changes the state for row i.
        const Matrix<T> S = class_covariance<T>(*start.kind, start.state, i);
        move_class<T>(*start.kind, start.state, i, S, PgStatistics<T>{sums.gram, sums.rhs},
                      state_->alpha);
    } catch (const LinAlgError& e) {
        // A linear-algebra failure is rethrown naming the class label and sweep, so the caller can
        // tell which step failed.
        throw class_step_error(state_->non_ref[i], sweep, e);
    }
}

template <class T>
FactoredPosterior<T> PartitionedSweeps<T>::result() const {
    // Works on a copy, so result stays const and may be called more than once, including between
    // steps.
    SweepState<T> state = state_->start.state;
    if (state_->fit) return fit_result<T>(std::move(state), state_->non_ref.data());
    return {std::move(state.beta_mean), std::move(state.beta_cov)};
}

// Instantiates every template of the file for float and double only; other scalar types will not
// link.
#define VELTOR_INSTANTIATE(T)                                                                  \
    template Vector<T> blocked_rows<T>(const ConstMatrixMap<T>&);                              \
    template ClassSums<T> partition_statistics<T>(                                              \
        const T*, Index, Index, const std::int64_t*, Index, PartitionLogits<T>&,                \
        const ConstMatrixMap<T>&, Index, std::int64_t, const ConstMatrixMap<T>&, const T*,      \
        Index, bool);                                                                           \
    template Gaussian<T> class_step_with_prior<T>(                                              \
        const ConstMatrixMap<T>&, const ConstMatrixMap<T>&, const ClassSums<T>&,                \
        const ConstMatrixMap<T>&, const ConstMatrixMap<T>&, double);                            \
    template Gaussian<T> carried_class_step<T>(const CarriedPrior<T>&, Index, const Matrix<T>&, \
                                               const Matrix<T>&, const ClassSums<T>&, double);  \
    template class PartitionedSweeps<T>;
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
