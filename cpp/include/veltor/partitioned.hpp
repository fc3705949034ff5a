// Fits and updates whose rows are cut into partitions held apart (on other
// processes or machines): every class step of the sweeps is a sum over rows,
// so it becomes one round of
//
//   broadcast   the current means beta_mean (m, d_aug) and the stepping
//               class's covariance S_i = PartitionedSweeps::covariance(i)
//   map         partition_statistics on every partition's rows
//   reduce      the partitions' statistics added up, in partition order
//   step        PartitionedSweeps::step(i, ...): the damped step on the sum,
//               with the same code as the sweeps over rows in memory
//
// Only d_aug x d_aug statistics and the means travel. A partition keeps its
// rows in the passes' layout (blocked_rows) and its logits (PartitionLogits)
// between rounds, and computes again only the logits of the class that
// moved; its offsets are computed afresh each round from those logits, as
// the first pass of an in-memory fit computes them. So a round's statistics
// are a function of its inputs alone, whatever the partition kept: a round
// run twice, or on another machine, gives the same bits. They differ from
// the in-memory sweeps' later passes (whose offsets carry shifted
// exponentials from step to step) by rounding only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "veltor/carried.hpp"
#include "veltor/learning.hpp"
#include "veltor/pg.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Sums over a set of rows: the lower triangle of sum omega x x^T (the upper
// is zero) and sum x (kappa + omega offset), x the augmented rows (x, 1).
template <class T>
struct ClassSums {
    Matrix<T> gram;  // (d_aug, d_aug)
    Vector<T> rhs;   // (d_aug)
};

// A partition's rows in the layout the passes read, made once and kept: the
// row blocks of [X | 1] (blocks of 512 bytes of one feature, feature after
// feature), blocks * (d + 1) * block_rows values. std::invalid_argument when
// X holds a NaN or an infinity.
template <class T>
Vector<T> blocked_rows(const ConstMatrixMap<T>& X);

// The logits x . m_k of a partition's rows for every class row, kept from
// round to round: a class row's are computed again only when its mean
// differs in any bit from `means`' row, the mean they were computed for.
// Each class row's logits are computed alone, in the same way whichever
// others are, so they are those of a computation from scratch.
template <class T>
struct PartitionLogits {
    Matrix<T> logits;  // (m, padded rows)
    Matrix<T> means;   // (m, d_aug)
};

// Class row i's statistics over a partition's n rows (`blocked`, `size`
// values from blocked_rows) with zero-based labels (n_labels of them,
// compared with `target`, class row i's class index, only), given every
// class row's current mean (beta_mean, (m, d_aug)) and the class's
// covariance S (d_aug, d_aug). `logits` is brought up to beta_mean first.
// std::invalid_argument when the sizes disagree, std::out_of_range when i is
// not a class row; interruptible (interrupt.hpp).
//
// Row weights (n_weights == n of them, finite and >= 0; null for all 1)
// scale each row's omega and kappa, as in the sweeper; exact_near_one
// takes the other classes' own log-sum-exp as the offset where a class is all
// but certain (log_sum_exp_cache.hpp), as the sweeper does. Without
// them the statistics are those of the batch fit's sweeps.
template <class T>
ClassSums<T> partition_statistics(const T* blocked, Index size, Index n,
                                  const std::int64_t* labels, Index n_labels,
                                  PartitionLogits<T>& logits, const ConstMatrixMap<T>& beta_mean,
                                  Index i, std::int64_t target, const ConstMatrixMap<T>& S,
                                  const T* weights = nullptr, Index n_weights = 0,
                                  bool exact_near_one = false);

// A class step with the class's own prior N(prior_mean, prior_prec^{-1}) from
// statistics summed over every row: the Polya-Gamma posterior, damped towards
// the current (mean, S) with weight alpha on the new value, as a sweep
// sweeper's class step (without the Newton step). std::invalid_argument for
// shapes that disagree, LinAlgError when the posterior precision cannot be
// factorised.
template <class T>
Gaussian<T> class_step_with_prior(const ConstMatrixMap<T>& prior_mean,
                                  const ConstMatrixMap<T>& prior_prec, const ClassSums<T>& sums,
                                  const ConstMatrixMap<T>& mean, const ConstMatrixMap<T>& S,
                                  double alpha);

// Class row i's step of a stream's fold-in from statistics summed over every
// row (veltor/carried.hpp: CarriedPrior::step at the current means and
// covariances, (m, d_aug) and (m d_aug, d_aug)), damped as the sweeper's
// class step. std::invalid_argument for shapes that disagree,
// std::out_of_range for i outside [0, m), LinAlgError as the step's.
template <class T>
Gaussian<T> carried_class_step(const CarriedPrior<T>& prior, Index i, const Matrix<T>& means,
                               const Matrix<T>& covs, const ClassSums<T>& sums, double alpha);

// The caller's side of the rounds: the posterior state of a fit or an
// update, moved one class step at a time by statistics summed elsewhere.
template <class T>
class PartitionedSweeps {
public:
    // A batch fit from the prior of d_aug augmented features, for the classes
    // non_ref[0 .. m-1] (copied).
    static PartitionedSweeps fit(Index d_aug, const std::int64_t* non_ref, Index m,
                                 const PriorScales& scales, double learning_rate);
    // An online update of the posterior (beta_mean, beta_cov_chol as in
    // update_posterior), grown to the m classes of non_ref (copied).
    static PartitionedSweeps update(const ConstMatrixMap<T>& beta_mean,
                                    const ConstMatrixMap<T>& beta_cov_chol,
                                    const std::int64_t* non_ref, Index m,
                                    const PriorScales& scales, double learning_rate);

    PartitionedSweeps(PartitionedSweeps&&) noexcept;
    ~PartitionedSweeps();

    Index classes() const;
    Index features() const;  // d_aug
    // The current means, (m, d_aug).
    const Matrix<T>& means() const;
    // S_i, under which class row i's statistics are to be computed.
    Matrix<T> covariance(Index i) const;
    // Class row i's damped step from the statistics over every row (gram:
    // lower triangle read). `sweep` (from 1) names the sweep in a LinAlgError
    // like the in-memory sweeps' ("class c, sweep s: ..."), after which the
    // state must be discarded. std::out_of_range for a class row outside
    // [0, m), std::invalid_argument for statistics of another shape.
    void step(Index i, Index sweep, const ClassSums<T>& sums);
    // The posterior: a fit's covariances factorised (LinAlgError naming the
    // class), an update's factors as they are.
    FactoredPosterior<T> result() const;

private:
    struct State;
    explicit PartitionedSweeps(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace veltor
