/*
 * Runs repeated damped sweeps over a copy of the rows (dense row blocks, or CSR rows when the
 * sparse gram is chosen), with per-class priors or a shared carried prior. Parts, held behind a
 * pointer, owns the rows, labels, weights, priors and the state. Each sweep builds a thread team
 * and, when missing, a log-sum-exp cache from the current means. It then runs the class steps in
 * order and times each one, so that TeamChoice can pick the next step's thread count. A class step
 * takes the statistics, forms the posterior, may correct the mean with a Newton step, damps,
 * writes back, and marks the class moved. A failing sweep restores the state and drops the cache;
 * set_state also drops the cache.
 */
#include "veltor/sweeper.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "class_step.hpp"
#include "log_sum_exp_cache.hpp"
#include "newton_step.hpp"
#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "row_blocks.hpp"
#include "sparse_passes.hpp"
#include "sparse_statistics.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/pg.hpp"

namespace veltor {

namespace {

// [X | 1] in the sweeps' layout; the copy, not X, is checked for finite
// values, so that no value can change after the check.
template <class T>
RowBlocks<T> finite_rows(const ConstMatrixMap<T>& X) {
    RowBlocks<T> X_aug(X, true);
    // Every block is checked, and the first non-finite value raises std::invalid_argument.
    for (Index b = 0; b < X_aug.blocks(); ++b)
        require(X_aug.block(b).allFinite(), "X must contain only finite values");
    return X_aug;
}

// std::invalid_argument unless `means` is (m, d) and `stack` (m * d, d): a
// vector and a d x d matrix per class row.
template <class T>
void check_class_rows(Index m, Index d, const ConstMatrixMap<T>& means, const char* means_name,
                      const ConstMatrixMap<T>& stack, const char* stack_name) {
    // Captures m and d by value; the other values are passed in for whichever array failed.
    const auto got = [=](const char* name, Index rows, Index cols) {
        return std::to_string(m) + " class rows of " + std::to_string(d) +
               " augmented features, but " + name + " have " + std::to_string(rows) + " x " +
               std::to_string(cols) + " entries";
    };
    require(means.rows() == m && means.cols() == d,
            [&] { return got(means_name, means.rows(), means.cols()); });
    // checked_product raises on an overflowing m * d instead of letting the comparison wrap.
    require(stack.rows() == checked_product(m, d) && stack.cols() == d,
            [&] { return got(stack_name, stack.rows(), stack.cols()); });
}

}  // namespace

template <class T>
struct Sweeper<T>::Parts {
    Parts(RowBlocks<T> X_aug, std::unique_ptr<const CsrRows<T>> csr,
          std::vector<std::int64_t> labels, std::vector<T> weights,
          std::vector<std::int64_t> non_ref, const ConstMatrixMap<T>* prior_mean,
          const ConstMatrixMap<T>* prior_prec, std::shared_ptr<const CarriedPrior<T>> carried,
          const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov, T alpha,
          bool newton, Index min_piece_rows);

    Index classes() const { return static_cast<Index>(non_ref_.size()); }
    // CSR coordinates already include the bias, because the constructor requires coordinates ==
    // columns + 1.
    Index features() const { return csr_ ? csr_->coordinates() : X_aug_.features(); }
    RowPartition partition() const {
        // The per-row cost d_aug^2 + d_aug matches the sparse pass's cut. For example, d_aug = 10
        // gives 110 per row.
        return csr_ ? sparse_partition<T>(X_aug_.rows(), features() * (features() + 1),
                                          min_piece_rows_)
                    : statistics_partition<T>(X_aug_.rows(), features(), min_piece_rows_);
    }
    void check_state(const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov) const;
    void class_step(Index i);
    void sweep();

    // The rows: laid out in blocks, or (csr_ not null) sparse, X_aug_ then
    // holding no values, only the row count.
    RowBlocks<T> X_aug_;
    std::unique_ptr<const CsrRows<T>> csr_;
    std::vector<std::int64_t> labels_, non_ref_;
    // Its length is blocks * block_rows, so the passes can read whole blocks without a bounds
    // check on the last one.
    Vector<T> weights_;  // padded to whole row blocks with zeros, or empty
    std::vector<ClassPrior<T>> priors_;  // empty with a carried prior
    std::shared_ptr<const CarriedPrior<T>> carried_;
    Matrix<T> beta_mean_, beta_cov_;
    T alpha_;
    bool newton_;
    Index min_piece_rows_;
    std::unique_ptr<LogSumExpCache<T>> cache_;  // null until the next sweep builds it
    // Starts at one thread and is replaced in sweep() when the team's size differs from it.
    TeamChoice threads_{1};  // the class steps' threads, by their times
    // Holds 2 * padded entries: the offsets first, then the variances.
    Vector<T> kept_;  // the statistics pass's row values for the Newton step's check
    // Persists across sweeps, so each sweep's first pass continues the alternation from the
    // previous sweep.
    bool backward_ = false;
    // Counts only completed sweeps. A sweep that throws is rolled back and does not add to it.
    Index sweeps_ = 0;
};

template <class T>
Sweeper<T>::Parts::Parts(RowBlocks<T> X_aug, std::unique_ptr<const CsrRows<T>> csr,
                         std::vector<std::int64_t> labels, std::vector<T> weights,
                         std::vector<std::int64_t> non_ref,
                         const ConstMatrixMap<T>* prior_mean,
                         const ConstMatrixMap<T>* prior_prec,
                         std::shared_ptr<const CarriedPrior<T>> carried,
                         const ConstMatrixMap<T>& beta_mean,
                         const ConstMatrixMap<T>& beta_cov, T alpha, bool newton,
                         Index min_piece_rows)
    : X_aug_(std::move(X_aug)),
      csr_(std::move(csr)),
      labels_(std::move(labels)),
      non_ref_(std::move(non_ref)),
      carried_(std::move(carried)),
      alpha_(alpha),
      newton_(newton),
      min_piece_rows_(min_piece_rows) {
    const Index n = X_aug_.rows(), d = features(), m = classes();
    // The Newton path reads dense blocks, so that combination is refused here, before anything is
    // copied.
    require(!(csr_ && newton_), "the Newton step needs the rows in blocks (no sparse gram)");
    require(static_cast<Index>(labels_.size()) == n, [&] {
        return "X has " + std::to_string(n) + " rows but the labels have " +
               std::to_string(labels_.size());
    });
    require(weights.empty() || static_cast<Index>(weights.size()) == n, [&] {
        return "X has " + std::to_string(n) + " rows but the weights have " +
               std::to_string(weights.size());
    });
    // Each weight is checked; zero weights are allowed.
    for (const T w : weights)
        require(std::isfinite(w) && w >= T(0), "weights must be finite and non-negative");
    // The check admits alpha = 0, although the message states (0, 1].
    require(alpha >= T(0) && alpha <= T(1), "learning_rate must be in (0, 1]");
    require(min_piece_rows >= 1, "min_piece_rows must be >= 1");
    // A carried prior carries its own shapes. Without one, the per-class means and the precision
    // stack are checked like the state.
    if (carried_) {
        require(carried_->classes() == m && carried_->features() == d, [&] {
            return std::to_string(m) + " class rows of " + std::to_string(d) +
                   " augmented features, but the carried prior has " +
                   std::to_string(carried_->classes()) + " of " +
                   std::to_string(carried_->features());
        });
    } else {
        require(prior_mean && prior_prec, "a sweeper needs a prior");
        check_class_rows<T>(m, d, *prior_mean, "the prior means", *prior_prec,
                            "the prior precisions");
    }
    // The state is checked before it is copied, so a mismatch leaves nothing half-built.
    check_state(beta_mean, beta_cov);

    const Index padded = checked_product(X_aug_.blocks(), RowBlocks<T>::block_rows);
    if (!weights.empty()) {
        weights_.setZero(padded);
        // Only the first n entries take the caller's weights; the padding stays zero.
        weights_.head(n) = Eigen::Map<const Vector<T>>(weights.data(), n);
    }
    if (!carried_) {
        priors_.reserve(m);
        // Class i's prior is mean row i with precision rows i*d .. i*d+d-1. Both are copied, so
        // the prior maps need not outlive the constructor.
        for (Index i = 0; i < m; ++i)
            priors_.push_back(
                {prior_mean->row(i).transpose(), prior_prec->middleRows(i * d, d)});
    }
    beta_mean_ = beta_mean;
    beta_cov_ = beta_cov;
    // The buffer is sized only when the Newton step will use it.
    if (newton_) kept_.setZero(checked_product(2, padded));
}

template <class T>
void Sweeper<T>::Parts::check_state(const ConstMatrixMap<T>& beta_mean,
                                    const ConstMatrixMap<T>& beta_cov) const {
    check_class_rows<T>(classes(), features(), beta_mean, "the means (beta_mean)",
                        beta_cov, "the covariances");
}

template <class T>
Sweeper<T>::Sweeper(const ConstMatrixMap<T>& X, std::vector<std::int64_t> labels,
                    std::vector<T> weights, std::vector<std::int64_t> non_ref,
                    const ConstMatrixMap<T>& prior_mean,
                    const ConstMatrixMap<T>& prior_prec,
                    const ConstMatrixMap<T>& beta_mean,
                    const ConstMatrixMap<T>& beta_cov, T alpha, bool newton,
                    Index min_piece_rows)
    : parts_(std::make_unique<Parts>(finite_rows<T>(X), nullptr, std::move(labels),
                                     std::move(weights), std::move(non_ref), &prior_mean,
                                     &prior_prec, nullptr, beta_mean, beta_cov, alpha, newton,
                                     min_piece_rows)) {}

template <class T>
std::unique_ptr<typename Sweeper<T>::Parts> Sweeper<T>::sparse_parts(
    CsrRows<T> X, bool sparse_gram, std::vector<std::int64_t> labels, std::vector<T> weights,
    std::vector<std::int64_t> non_ref, const ConstMatrixMap<T>* prior_mean,
    const ConstMatrixMap<T>* prior_prec, std::shared_ptr<const CarriedPrior<T>> carried,
    const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov, T alpha, bool newton,
    Index min_piece_rows) {
    // Every column is kept, with the bias as the extra coordinate d.
    require(X.coordinates() == X.columns() + 1,
            "the sweeper reads every column of X (no compact copy)");
    // Only the stored entries are checked; implicit zeros are finite.
    require(Eigen::Map<const Vector<T>>(X.values(), X.entries()).allFinite(),
            "X must contain only finite values");
    if (!sparse_gram) {
        // Without the sparse gram, the CSR rows are converted to blocks and then dropped, so the
        // dense passes run.
        RowBlocks<T> X_aug(X);
        return std::make_unique<Parts>(std::move(X_aug), nullptr, std::move(labels),
                                       std::move(weights), std::move(non_ref), prior_mean,
                                       prior_prec, std::move(carried), beta_mean, beta_cov, alpha,
                                       newton, min_piece_rows);
    }
    const Index n = X.rows();
    // An empty RowBlocks carries only the row count n; features() and the passes then read csr_.
    return std::make_unique<Parts>(RowBlocks<T>(nullptr, 0, n, 0),
                                   std::make_unique<const CsrRows<T>>(std::move(X)),
                                   std::move(labels), std::move(weights), std::move(non_ref),
                                   prior_mean, prior_prec, std::move(carried), beta_mean,
                                   beta_cov, alpha, newton, min_piece_rows);
}

template <class T>
Sweeper<T>::Sweeper(CsrRows<T> X, bool sparse_gram, std::vector<std::int64_t> labels,
                    std::vector<T> weights, std::vector<std::int64_t> non_ref,
                    const ConstMatrixMap<T>& prior_mean, const ConstMatrixMap<T>& prior_prec,
                    const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov,
                    T alpha, bool newton, Index min_piece_rows)
    : parts_(sparse_parts(std::move(X), sparse_gram, std::move(labels), std::move(weights),
                          std::move(non_ref), &prior_mean, &prior_prec, nullptr, beta_mean,
                          beta_cov, alpha, newton, min_piece_rows)) {}

template <class T>
Sweeper<T>::Sweeper(CsrRows<T> X, bool sparse_gram, std::vector<std::int64_t> labels,
                    std::vector<T> weights, std::vector<std::int64_t> non_ref,
                    std::shared_ptr<const CarriedPrior<T>> carried,
                    const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov,
                    T alpha, bool newton, Index min_piece_rows) {
    // The null check runs before the rows are converted, so a missing prior fails without that
    // copy.
    require(carried != nullptr, "a sweeper needs a prior");
    parts_ = sparse_parts(std::move(X), sparse_gram, std::move(labels), std::move(weights),
                          std::move(non_ref), nullptr, nullptr, std::move(carried), beta_mean,
                          beta_cov, alpha, newton, min_piece_rows);
}

template <class T>
Sweeper<T>::Sweeper(const ConstMatrixMap<T>& X, std::vector<std::int64_t> labels,
                    std::vector<T> weights, std::vector<std::int64_t> non_ref,
                    std::shared_ptr<const CarriedPrior<T>> carried,
                    const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov,
                    T alpha, bool newton, Index min_piece_rows) {
    // Same check as the CSR constructor, made before the rows are copied.
    require(carried != nullptr, "a sweeper needs a prior");
    parts_ = std::make_unique<Parts>(finite_rows<T>(X), nullptr, std::move(labels),
                                     std::move(weights), std::move(non_ref), nullptr, nullptr,
                                     std::move(carried), beta_mean, beta_cov, alpha, newton,
                                     min_piece_rows);
}

template <class T>
Sweeper<T>::~Sweeper() = default;

template <class T>
void Sweeper<T>::sweep() {
    parts_->sweep();
}

template <class T>
void Sweeper<T>::set_state(const ConstMatrixMap<T>& beta_mean,
                           const ConstMatrixMap<T>& beta_cov) {
    // Shapes are checked before anything is assigned, so a mismatch leaves the old state and cache
    // in place.
    parts_->check_state(beta_mean, beta_cov);
    parts_->beta_mean_ = beta_mean;
    parts_->beta_cov_ = beta_cov;
    parts_->cache_.reset();  // the logits of the new means are computed by the next sweep
}

template <class T>
const Matrix<T>& Sweeper<T>::beta_mean() const {
    return parts_->beta_mean_;
}

template <class T>
const Matrix<T>& Sweeper<T>::beta_cov() const {
    return parts_->beta_cov_;
}

template <class T>
Index Sweeper<T>::sweeps() const {
    return parts_->sweeps_;
}

template <class T>
std::unique_lock<std::mutex> Sweeper<T>::exclusive() {
    // try_to_lock makes a second caller fail at once instead of waiting. The returned lock holds
    // busy_ for as long as the caller keeps it.
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock())
        throw std::runtime_error("the sweeper is in use by another thread");
    return lock;
}

template <class T>
void Sweeper<T>::Parts::class_step(Index i) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index d = features();
    // slice and mean are views into beta_cov_ and beta_mean_, so the assignments at the end write
    // the step back.
    auto slice = beta_cov_.middleRows(i * d, d);
    auto mean = beta_mean_.row(i).transpose();
    // S is copied before the slice is overwritten, because both the pass and the damping need the
    // old covariance.
    const Matrix<T> S = slice;
    // A null pointer asks the passes for weight 1 on every row.
    const T* weights = weights_.size() ? weights_.data() : nullptr;
    PgRowOptions<T> options;
    options.row_weights = weights;
    options.min_piece_rows = min_piece_rows_;
    // The class's prior: its own, or the carried prior given the other rows'
    // means. No Newton step when the carried prior holds terms of the rows
    // seen before an added class (the step knows only the batch's rows).
    const bool newton = newton_ && !(carried_ && carried_->has_past());
    ClassPrior<T> conditional;
    // The conditional prior is filled only for the Newton step, which reads *prior. Without
    // Newton, the carried prior's step forms the posterior itself.
    if (carried_ && newton)
        conditional = {carried_->conditional_mean(i, beta_mean_), carried_->mean_precision(i)};
    const ClassPrior<T>* prior = carried_ ? &conditional : &priors_[i];
    const auto posterior = [&](const PgStatistics<T>& stats) {
        return carried_ ? carried_->step(i, beta_mean_, beta_cov_, stats.gram, stats.rhs)
                        : pg_posterior<T>(prior->mean, prior->prec, stats);
    };
    Gaussian<T> next;
    if (newton) {
        // The pass also gives the Newton step's sums; its check of f reads
        // the offsets and variances, kept one after the other in kept_.
        const Index padded = X_aug_.blocks() * B;
        // The pass writes each row's offset and variance into kept_, and newton_mean reads them
        // back instead of recomputing them.
        options.kept_offset = kept_.data();
        options.kept_psi_var = kept_.data() + padded;
        // One pass yields two sums: sums[0] feeds the posterior, and sums[1] feeds the Newton
        // step.
        const std::array<PgStatistics<T>, 2> sums = class_statistics_with_curvature<T>(
            X_aug_, labels_.data(), non_ref_[i], *cache_, i, S, backward_, options);
        next = posterior(sums[0]);
        const PassRows<T> kept{nullptr, options.kept_psi_var, options.kept_offset, nullptr};
        // newton_mean starts from both the current mean and the posterior mean and replaces only
        // the mean; the covariance stays from the posterior.
        next.mean = newton_mean<T>(sums[1], X_aug_, labels_.data(), non_ref_[i], weights, kept,
                                   *prior, mean, next.mean, min_piece_rows_);
    } else {
        // sparse rows: the gram from each row's non-zeros (no Newton step, the constructor says)
        const PgStatistics<T> stats =
            csr_ ? sparse_class_statistics<T>(*csr_, labels_.data(), non_ref_[i], *cache_, i, S,
                                              backward_, weights, min_piece_rows_)
                 : class_statistics<T>(X_aug_, labels_.data(), non_ref_[i], *cache_, i, S,
                                       backward_, options);
        next = posterior(stats);
    }
    // Alternate the direction: the next pass starts on the rows this one ended with.
    backward_ = !backward_;
    // The damping mixes the new Gaussian with the old mean and the old S, by alpha.
    next = damped<T>(next, mean, S, alpha_);
    mean = next.mean;
    slice = next.cov;
    // Must follow the write of the mean, so the cache takes the moved class's new logits.
    cache_->moved(i);
}

template <class T>
void Sweeper<T>::Parts::sweep() {
    // These copies let a failed or interrupted sweep restore the state exactly as it was.
    const Matrix<T> mean_before = beta_mean_, cov_before = beta_cov_;
    try {
        // as many threads as a pass has pieces of work (a shared piece's runs included)
        const Index pieces = csr_ ? partition().pieces
                                  : statistics_work_pieces<T>(X_aug_.rows(), features(),
                                                              min_piece_rows_, newton_ ? 2 : 1);
        ThreadTeam team(threads_for(pieces));
        TeamScope scope(team);
        // The timing history is kept across sweeps unless the team size changes.
        if (threads_.threads() != team.size()) threads_ = TeamChoice(team.size());
        if (!cache_)
            cache_ = csr_ ? std::make_unique<LogSumExpCache<T>>(
                                X_aug_.rows(), beta_mean_, csr_logits<T>(*csr_, beta_mean_), true)
                          : std::make_unique<LogSumExpCache<T>>(X_aug_, beta_mean_, true);
        for (Index i = 0; i < classes(); ++i) {
            interruption_point();
            try {
                // Picks this step's thread count, and took() records the time that count needed.
                team.set_active(threads_.next());
                const auto start = std::chrono::steady_clock::now();
                class_step(i);
                threads_.took(team.active(), std::chrono::duration<double>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
            } catch (const LinAlgError& e) {
                // Same format as class_step_error, with the sweep number counted from 1.
                throw LinAlgError("class " + std::to_string(non_ref_[i]) + ", sweep " +
                                  std::to_string(sweeps_ + 1) + ": " + e.what());
            }
        }
    } catch (...) {
        beta_mean_ = mean_before;
        beta_cov_ = cov_before;
        cache_.reset();
        throw;
    }
    ++sweeps_;
}

template <class T>
double csr_sweeper_bytes(Index n, Index d, Index nnz, Index m, bool sparse_gram,
                         Index min_piece_rows) {
    // For example, d = 9 gives d_aug = 10 and square = 100. With m = 4 in double, the three copies
    // of state and priors take 3 * 4 * 110 * 8 = 10560 bytes.
    const double item = sizeof(T), classes = static_cast<double>(m);
    const double d_aug = static_cast<double>(d) + 1.0, square = d_aug * d_aug;
    // n rounded up to whole row blocks.
    const double padded = static_cast<double>((n + RowBlocks<T>::block_rows - 1) /
                                              RowBlocks<T>::block_rows * RowBlocks<T>::block_rows);
    // the rows' copy; the state, a sweep's copy of it and the priors; the
    // row weights; the cache; a class step's d_aug x d_aug matrices
    double bytes = csr_rows_bytes<T>(n, d, nnz, false) + 3.0 * classes * (d_aug + square) * item +
                   padded * item + LogSumExpCache<T>::bytes(n, m) + 12.0 * square * item;
    if (sparse_gram)  // the pass's sums; the cache's logits, made before it takes them
        return bytes + sparse_statistics_bytes<T>(n, d + 1, min_piece_rows) +
               classes * padded * item;
    // The dense path adds the rows' block copy (padded rows of d_aug) and the pass workspace on
    // the threads it will use.
    const RowPartition partition = statistics_partition<T>(n, d + 1, min_piece_rows);
    return bytes + padded * d_aug * item +
           statistics_bytes<T>(n, d + 1, threads_for(partition.pieces));
}

// Instantiates the sweeper and its byte count for float and double.
template class Sweeper<float>;
template class Sweeper<double>;
template double csr_sweeper_bytes<float>(Index, Index, Index, Index, bool, Index);
template double csr_sweeper_bytes<double>(Index, Index, Index, Index, bool, Index);

}  // namespace veltor
