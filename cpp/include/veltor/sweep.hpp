// Damped Gauss-Seidel coordinate sweeps over the non-reference classes.
//
// The state holds, for each non-reference class row i = 0 .. m-1, a mean m_i
// and a covariance S_i (kept either as S_i itself or as its lower Cholesky
// factor). A sweep visits the rows in order; the step of row i is
//
//   logZ       = log(1 + sum_k exp(eta_k))        eta_k = x . m_k, the reference logit is 0
//   logZ_minus = logZ + log(max(1 - exp(eta_i - logZ), eps))
//              = log sum_{k != i} exp(logit_k)    (floored so that it stays finite)
//   (m_new, S_new) = Polya-Gamma update of "class non_ref[i] against the rest",
//                    predictor psi = x . beta - logZ_minus, prior N(m0, prec0^{-1})
//   m_i <- (1 - alpha) m_i + alpha m_new
//   S_i <- (1 - alpha) S_i + alpha S_new
//
// so row i sees the means already moved earlier in the same sweep. Where the
// prior (m0, prec0) comes from is the one difference between the batch fit
// (a fixed prior for every class and sweep) and the online update (the class's
// current posterior, so that each sweep adds the rows' evidence once more).
//
// The logits eta = beta_mean X_aug^T (m x n) are kept for the whole run and
// only row i is recomputed after class row i moves (inside the next step's pass
// over the rows), so a class step costs
// O(n d_aug^2 + n m) and psi_mean = eta_i - logZ_minus needs no extra product.
// Their exponentials, shifted per row, are kept too, so that logZ needs one new
// exponential per row and step (see fill_rows in sweep.cpp for the shift).
// Memory beyond the inputs (X_aug is already the sweeps' own row-block copy):
// eta and its exponentials, and per class step O(d_aug^2) per piece of rows
// kept for the reduction (statistics_partition in pg_statistics.hpp) plus, per
// running thread, the partial sums of one piece held lane by lane (d_aug^2 / 2
// vector registers); sweep_bytes counts them.
#pragma once

#include <cstdint>

#include "veltor/row_blocks.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Where a class step takes its prior.
enum class PriorSource {
    fixed,          // the same (mean, prec) for every class and every sweep
    current_state,  // the class's current mean and the inverse of its covariance
};

// What a state slice holds.
enum class CovarianceForm {
    covariance,       // S_i
    cholesky_factor,  // lower L_i with S_i = L_i L_i^T (zeros above the diagonal)
};

// A Gaussian in natural form: N(mean, prec^{-1}).
template <class T>
struct ClassPrior {
    Vector<T> mean;  // (d_aug)
    Matrix<T> prec;  // (d_aug, d_aug)
};

// Row i of beta_mean and slice i of beta_cov (rows i*d_aug .. i*d_aug+d_aug-1,
// the layout of a C-contiguous (m, d_aug, d_aug) array) belong to class non_ref[i].
template <class T>
struct SweepState {
    Matrix<T> beta_mean;  // (m, d_aug)
    Matrix<T> beta_cov;   // (m * d_aug, d_aug)
    CovarianceForm form;
};

template <class T>
struct SweepSettings {
    PriorSource prior_source;
    ClassPrior<T> fixed_prior;  // read only when prior_source == PriorSource::fixed
    T alpha;                    // damping weight of the new value, in (0, 1]
    Index num_steps;            // sweeps
};

// Runs settings.num_steps sweeps over the rows n_labels x d_aug of X_aug with
// zero-based labels, updating `state` in place. The labels are only compared
// with the class indices non_ref[0 .. m-1], never used as indices.
//
// Throws std::invalid_argument when the sizes disagree, std::length_error when
// the logits matrix cannot be sized, and LinAlgError (naming the class and the
// sweep) when a factorisation fails; `state` is then left part-way and must be
// discarded.
//
// Every class step is an interruption_point (interrupt.hpp), and so is every
// row block of its pass.
template <class T>
void run_sweeps(const RowBlocks<T>& X_aug, const std::int64_t* labels, Index n_labels,
                const std::int64_t* non_ref, Index m, const SweepSettings<T>& settings,
                SweepState<T>& state);

// Bytes run_sweeps allocates for n rows of d_aug features and m classes: the
// logits and their kept exponentials, a class step's d_aug x d_aug matrices
// and its pass's workspace on the threads it will run on. A double, so that
// no size overflows.
template <class T>
double sweep_bytes(Index n, Index d_aug, Index m);

// Pieces of rows a class step's pass over n rows of d_aug features is cut
// into: the most threads the sweeps can use. It depends on n and d_aug only.
template <class T>
Index sweep_pieces(Index n, Index d_aug);

}  // namespace veltor
