// Damped Gauss-Seidel coordinate sweeps over the non-reference classes, the
// one loop of both the batch fit and the online update.
//
// The state holds, for each non-reference class row i = 0 .. m-1, a mean m_i
// and a covariance S_i. A sweep visits the rows in order; the step of row i
// (class_step.hpp) is
//
//   logZ_minus = log sum_{k != i} exp(logit_k)        (log_sum_exp_cache.hpp)
//   stats      = Polya-Gamma statistics of "class non_ref[i] against the
//                rest", predictor x . beta - logZ_minus, under N(m_i, S_i)
//   (m_i, S_i) <- damped step from the prior N(m0, prec0^{-1}) and stats
//
// so row i sees the means already moved earlier in the same sweep. A sweep
// kind says where a step takes its prior and how the state keeps S_i: the
// batch fit has a fixed prior for every class and sweep and keeps
// covariances; the online update takes the class's current posterior as its
// prior (so that each sweep adds the rows' evidence once more) and keeps
// Cholesky factors.
//
// Memory beyond the inputs (X_aug is already the sweeps' own row-block
// copy): the cache's logits and exponentials, and per class step O(d_aug^2)
// per piece of rows kept for the reduction (statistics_partition in
// pg_statistics.hpp) plus, per running thread, the partial sums of one piece
// held lane by lane; sweep_bytes counts them.
#pragma once

#include <cstdint>

#include "class_step.hpp"
#include "log_sum_exp_cache.hpp"
#include "row_blocks.hpp"
#include "veltor/errors.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Row i of beta_mean and slice i of beta_cov (rows i*d_aug .. i*d_aug+d_aug-1,
// the layout of a C-contiguous (m, d_aug, d_aug) array) belong to class
// non_ref[i]; what a slice holds is up to the sweep kind.
template <class T>
struct SweepState {
    Matrix<T> beta_mean;  // (m, d_aug)
    Matrix<T> beta_cov;   // (m * d_aug, d_aug)
};

// What one kind of sweep decides for its class steps: the form a state slice
// keeps the covariance in, and the prior of each step. A kind holds no state
// of its own between steps.
template <class T>
class SweepKind {
public:
    using Slice = Eigen::Ref<Matrix<T>>;
    using ConstSlice = Eigen::Ref<const Matrix<T>>;

    virtual ~SweepKind() = default;
    // std::invalid_argument when the kind's own data do not fit d_aug.
    virtual void check(Index d_aug) const = 0;
    // S_i from the state's slice.
    virtual Matrix<T> covariance(const ConstSlice& slice) const = 0;
    // The prior of the step of a class at (mean, slice), whose covariance is
    // S; built in `scratch` when it is not the kind's own.
    virtual const ClassPrior<T>& prior(const Eigen::Ref<const Vector<T>>& mean,
                                       const ConstSlice& slice, const Matrix<T>& S,
                                       ClassPrior<T>& scratch) const = 0;
    // Keeps the damped covariance S in the state's slice.
    virtual void store(const Matrix<T>& S, Slice slice) const = 0;
};

// The batch fit: the same prior for every class and sweep; slices hold S_i.
template <class T>
class FixedPriorSweep final : public SweepKind<T> {
public:
    using typename SweepKind<T>::Slice;
    using typename SweepKind<T>::ConstSlice;

    explicit FixedPriorSweep(ClassPrior<T> prior) : prior_(std::move(prior)) {}
    void check(Index d_aug) const override;
    Matrix<T> covariance(const ConstSlice& slice) const override { return slice; }
    const ClassPrior<T>& prior(const Eigen::Ref<const Vector<T>>&, const ConstSlice&,
                               const Matrix<T>&, ClassPrior<T>&) const override {
        return prior_;
    }
    void store(const Matrix<T>& S, Slice slice) const override { slice = S; }

private:
    ClassPrior<T> prior_;
};

// The online update: each step's prior is the class's current posterior
// N(m_i, (L_i L_i^T)); slices hold the lower Cholesky factors L_i.
template <class T>
class CurrentPosteriorSweep final : public SweepKind<T> {
public:
    using typename SweepKind<T>::Slice;
    using typename SweepKind<T>::ConstSlice;

    void check(Index) const override {}
    Matrix<T> covariance(const ConstSlice& slice) const override;
    const ClassPrior<T>& prior(const Eigen::Ref<const Vector<T>>& mean, const ConstSlice& slice,
                               const Matrix<T>& S, ClassPrior<T>& scratch) const override;
    void store(const Matrix<T>& S, Slice slice) const override;
};

// The covariance S_i that sets the Polya-Gamma parameters of class row i's
// statistics (and is damped by its step).
template <class T>
Matrix<T> class_covariance(const SweepKind<T>& kind, const SweepState<T>& state, Index i);

// The second half of class row i's step: its damped Gaussian from its prior
// (the kind's) and `stats`, the statistics over every row taken under
// S = class_covariance(kind, state, i), kept in the state. The statistics may
// come from anywhere, summed over any cut of the rows (class_step.hpp).
// LinAlgError when a factorisation fails.
template <class T>
void move_class(const SweepKind<T>& kind, SweepState<T>& state, Index i, const Matrix<T>& S,
                const PgStatistics<T>& stats, T alpha);

// `error` of a class step, naming the class and the sweep (from 1).
LinAlgError class_step_error(std::int64_t target, Index sweep, const LinAlgError& error);

// Sweeps over the rows n x d_aug of X_aug with zero-based labels (only
// compared with the class indices non_ref[0 .. m-1]), moving `state` in
// place. The inputs must outlive the object; sweep() may be called any
// number of times, with the state read between them.
template <class T>
class Sweeps {
public:
    Sweeps(const RowBlocks<T>& X_aug, const std::int64_t* labels, const std::int64_t* non_ref,
           const SweepKind<T>& kind, T alpha, SweepState<T>& state);

    // One sweep over every class row in order. LinAlgError names the class
    // and the sweep (`number`, from 1) when a factorisation fails; the state
    // is then left part-way and must be discarded. Every class step is an
    // interruption_point, and so is every row block of its pass.
    void sweep(Index number);

private:
    void class_step(Index i);

    const RowBlocks<T>& X_aug_;
    const std::int64_t* labels_;
    const std::int64_t* non_ref_;
    const SweepKind<T>& kind_;
    const T alpha_;
    SweepState<T>& state_;
    LogSumExpCache<T> cache_;
    bool backward_ = false;  // direction of the next pass over the rows
};

// Runs num_steps sweeps on one team of threads, as many as the passes have
// pieces of rows. Throws std::invalid_argument when the sizes disagree (the
// state's shapes, m classes, n_labels rows, alpha in [0, 1], num_steps >= 0),
// std::length_error when the cache cannot be sized, and what sweep() throws.
template <class T>
void run_sweeps(const RowBlocks<T>& X_aug, const std::int64_t* labels, Index n_labels,
                const std::int64_t* non_ref, Index m, const SweepKind<T>& kind, T alpha,
                Index num_steps, SweepState<T>& state);

// Bytes run_sweeps allocates for n rows of d_aug features and m classes: the
// cache, a class step's d_aug x d_aug matrices and its pass's workspace on the
// threads it will run on. A double, so that no size overflows.
template <class T>
double sweep_bytes(Index n, Index d_aug, Index m);

}  // namespace veltor
