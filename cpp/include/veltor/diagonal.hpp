// A diagonal (mean-field) Gaussian posterior per non-reference class, fitted
// on sparse rows (csr.hpp): what scales with the number of features d, where
// a full covariance ((d+1)^2 per class) cannot.
//
// Class row i has q(beta_i) = N(m, diag(v)) over the augmented coordinates.
// Its step is the Polya-Gamma step of the full posterior with the
// covariance restricted to its diagonal. With the offsets C_r of the
// log-sum-exp cache (the rest's log-sum-exp), psi_r = x~_r . m - C_r,
//
//   E[psi_r^2] = psi_r^2 + sum_j x~_rj^2 v_j,   omega_r = w_r E[PG(1, sqrt(E[psi_r^2]))],
//   kappa_r = w_r (z_r - 1/2),
//
// the Gaussian optimum given omega has precision A = P0 + sum_r omega_r x~_r
// x~_r^T and mean A^{-1} b, b = P0 mu0 + sum_r x~_r (kappa_r + omega_r C_r);
// the mean-field optimum keeps that mean and takes v_j = 1 / A_jj. A_jj
// costs one pass over the non-zeros; the mean is solved matrix-free,
// A p = P0 p + X~^T (omega * (X~ p)) costing O(nnz) per product, by
// conjugate gradients preconditioned with diag(A) and started from the
// current mean (whose residual, the gradient P0 (mu0 - m) + X~^T (kappa -
// omega psi), comes out of the same pass as A_jj). The step is then damped
// as the full posterior's: m <- (1 - alpha) m + alpha m_new, likewise v.
//
// Coordinates no row uses keep the prior exactly (their data term is 0), so
// a sweeper numbers only the used columns (CsrRows' compact copy); a caller
// reads its coordinates() to place the state among all d + 1.
//
// Without a reference class every class has a posterior row and the offset
// is the log-sum-exp of the other classes alone (no logit 0): the softmax
// over K weight vectors, which the prior makes identifiable. With a
// reference class, evidence for that class reaches the model only through
// the other K - 1 classes' weights, each shrunk by its prior: on sparse text
// (the package corpus) that cost 10 to 18 points of held-out accuracy
// against the symmetric form (bench/sparse/RESULTS.md).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "veltor/csr.hpp"
#include "veltor/logits.hpp"
#include "veltor/random.hpp"
#include "veltor/types.hpp"

namespace veltor {

// How a diagonal class step solves for its mean.
struct DiagonalSolve {
    // Conjugate-gradient iterations at most per class step (0: the mean
    // stays where it is, only the variances move).
    Index iterations = 4;
    // The iterations stop once |r| <= tolerance |r_0| (r the residual).
    double tolerance = 1e-3;
    // Coordinate-wise (Gauss-Seidel over the coordinates, `iterations`
    // passes) instead of conjugate gradients; needs a column-major copy of
    // the rows, and runs on one thread.
    bool coordinate_wise = false;
    // The safeguarded Newton step for the mean (newton_step.hpp's, on the
    // diagonal's rows): conjugate gradients on H (m' - m) = g, H = P0 +
    // X~^T diag(c_r) X~ with the true curvature c_r of the class's
    // objective in place of omega_r, g its gradient; m' is taken when the
    // objective f (offsets and predictor variances of the step held fixed)
    // is not lower there than at m, else the plain step is. The fixed point
    // is the same (g = 0 there).
    bool newton = false;
};

template <class T>
class DiagonalSweeper {
public:
    // X: the rows (a compact copy: csr.hpp); labels (n) zero-based class
    // indices, only compared with non_ref (m); weights (n) finite and >= 0,
    // or empty for all 1. prior_mean and prior_prec are (m, d + 1) or
    // (1, d + 1) for one prior shared by every class row, over all d + 1
    // augmented coordinates (the bias last), the precisions finite and > 0;
    // beta_mean and beta_var (m, d + 1), or (1, d + 1) for one row every
    // class row starts from, the starting state, the variances finite and
    // > 0. `reference`: whether a reference class (logit 0, no row) takes
    // part; without one, at least 2 class rows. alpha in [0, 1] is the
    // damping weight of the new value; min_piece_rows the fewest rows a
    // piece of a pass takes (0: as many as make a piece worth a thread by
    // its entries): the results depend on it (by rounding) but not on the
    // thread count. Everything is copied or gathered onto the sweeper's
    // coordinates. std::invalid_argument when shapes or values do not fit.
    DiagonalSweeper(CsrRows<T> X, std::vector<std::int64_t> labels, std::vector<T> weights,
                    std::vector<std::int64_t> non_ref, bool reference,
                    const ConstMatrixMap<T>& prior_mean,
                    const ConstMatrixMap<T>& prior_prec, const ConstMatrixMap<T>& beta_mean,
                    const ConstMatrixMap<T>& beta_var, T alpha, const DiagonalSolve& solve,
                    Index min_piece_rows = 0);
    ~DiagonalSweeper();
    DiagonalSweeper(const DiagonalSweeper&) = delete;
    DiagonalSweeper& operator=(const DiagonalSweeper&) = delete;

    // One sweep over every class row in order, on the core's threads;
    // interruptible. A class step writes its class row only once it has
    // succeeded, so after a failure (LinAlgError naming the class and the
    // sweep, Interrupted) the rows stepped before it hold their new values
    // and the others their old ones: a state part-way through the sweep,
    // from which sweeps may go on. (No copy of the state is kept: it is the
    // sweeper's largest part, K d values twice.)
    void sweep();
    // Replaces the state, given over the sweeper's coordinates (m, c);
    // beta_var may be the sweeper's own (beta_var()), kept as it is.
    void set_state(const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_var);

    // The caller's column of each coordinate: the used columns in increasing
    // order, then d for the bias.
    const std::vector<std::int64_t>& coordinates() const;
    const Matrix<T>& beta_mean() const;  // (m, c)
    const Matrix<T>& beta_var() const;   // (m, c)
    Index sweeps() const;
    // Conjugate-gradient iterations (or coordinate passes) run in all.
    Index solver_iterations() const;

    // Makes the calls of one sweeper exclusive: a second thread's call fails
    // (std::runtime_error) instead of racing the first.
    std::unique_lock<std::mutex> exclusive();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::mutex busy_;
};

// Bytes a DiagonalSweeper allocates for n rows of d columns with nnz
// entries, m class rows and c used columns (at most min(d, nnz)), the rows'
// copy included: the copy, the log-sum-exp cache, the state and priors, the
// passes' per-piece sums and the solver's vectors. A double, so that no size
// overflows.
template <class T>
double diagonal_sweeper_bytes(Index n, Index d, Index nnz, Index m, bool shared_prior,
                              const DiagonalSolve& solve, Index min_piece_rows = 0);

// The diagonal of the joint Laplace covariance: the inverse of the Hessian H
// of the negative log posterior at the class rows' means, all class rows
// together (softmax_hessian.hpp has H), as the variances of a diagonal
// posterior. The mean-field variances 1 / A_jj are too small (90% intervals
// cover 67-78% on the problems of bench/sparse/coverage.py) and so are
// 1 / H_jj (79-86%): both leave out how a coordinate trades off against the
// others. diag(H^{-1}) is estimated from s probe vectors v (Bekas, Kokiopoulou
// and Saad's estimator, E[v v^T] = I) with a control variate,
//
//   diag(H^{-1}) ~ diag(P) + sum_s w_s v_s * (H^{-1} v_s - P v_s),
//
// each H^{-1} v_s solved by conjugate gradients preconditioned by P, an
// approximate inverse of H whose diagonal is known:
// - with a reference class, P = D^{-1}, D = diag(H);
// - without one, the balancing (deflation) preconditioner P = (I - Q H)
//   D^{-1} (I - H Q) + Q, Q = Z (Z^T H Z)^{-1} Z^T, on the subspace Z of the
//   common moves of every class row (v_k = delta for all k). H is P0 there
//   alone (no data term: sum_k p_rk = 1), so Z^T H Z and Q are diagonal and
//   P costs O(m c) per use, no pass over the rows. The common moves are held
//   by the prior alone: H's smallest eigenvalues, which would otherwise take
//   conjugate gradients hundreds of iterations, and most of the biases'
//   variances (each bias's share, 1 / sum_k P0_k, is in diag(P) exactly).
// Without a reference class the class rows are identified only up to a
// common move, which the softmax does not see and the prior alone holds
// (each coordinate's share 1 / sum_k P0_k of variance, perfectly correlated
// over the classes): drawn independently per class, as a diagonal record's
// draws are, it would add noise to every difference of logits. The
// variances kept are then those of the centred class rows c_k = beta_k -
// mean_l beta_l, diag(Pi H^{-1} Pi) (Pi the centring: Pi Q = Q Pi = 0, so
// Pi P Pi = Pi D^{-1} Pi is the control variate and the probes are Pi v),
// times K / (K - 1): sum_l Cov(c_k, c_l) = 0, so for classes of alike
// variances Var(beta_k - beta_l) = 2 K / (K - 1) Var(c_k), which the
// independent draws then give; a coordinate no row uses keeps its prior
// variance under a shared prior, so an update's prior is not narrowed.
// Probes: Rademacher (independent signs, w_s = 1 / s), or coloured
// (coordinate i = j m + k in probe i mod s only, with its own random sign,
// w_s = 1: each coordinate is probed once, so with s = m c probes the
// estimate is exact; with s >= m the class rows of one coordinate are
// never in one probe). Either is unbiased. The estimate is kept within
// what the exact diagonal satisfies, 1 / H_jj <= (H^{-1})_jj <= 1 / P0_jj
// (H >= P0: the data term is positive semi-definite), centred
// (1 - 1/K)^2 / (Pi e)^T H (Pi e) <= (Pi H^{-1} Pi)_jj <= (Pi P0^{-1} Pi)_jj.
// With no probes the estimate is the control variate alone, diag(P): the
// prior's precision plus the data's curvature, coordinate by coordinate
// (centred as above). What it leaves out, diag(H^{-1} - P), is small where
// the prior holds most of the curvature, as for an update by a batch small
// beside the rows behind its prior, the stored posterior: with H = D + E
// (E the data term's off-diagonal part), of second order in D^{-1} E with
// a reference class (the Neumann series of H^{-1}); centred, the data's
// coupling of the classes of one coordinate adds a first-order term of
// about 1/K of the data's share of the curvature.
struct LaplaceProbing {
    Index probes = 40;  // >= 0
    bool coloured = false;
    Index iterations = 200;    // conjugate-gradient products at most per probe
    double tolerance = 1e-3;  // a solve stops once |r| <= tolerance |v|
    Key key{};                // the probes' signs
};

template <class T>
struct LaplaceVariances {
    Matrix<T> var;        // (m, d + 1)
    Index products = 0;   // Hessian products in all
};

// X: the rows (a CsrRows copy, compact or not); weights empty (all 1) or one
// per row, finite and >= 0; mean (m, d + 1) the class rows' means over the
// augmented coordinates, finite; prior_prec (m, d + 1) or (1, d + 1) shared,
// finite and > 0; `reference`: whether a reference class (logit 0, no row)
// takes part (without one, at least 2 class rows, and the variances are the
// centred ones above). A coordinate no row uses gets its exact value (H is
// P0 there). Runs on the core's threads;
// interruptible. std::invalid_argument when shapes or values do not fit;
// LinAlgError when the estimate is not finite.
template <class T>
LaplaceVariances<T> laplace_variances(const CsrRows<T>& X, const std::vector<T>& weights,
                                      const ConstMatrixMap<T>& mean,
                                      const ConstMatrixMap<T>& prior_prec, bool reference,
                                      const LaplaceProbing& probing);

// H V for V (m, d + 1), H the Hessian above at `mean` (X not compact: its
// coordinates are the d + 1 augmented ones); arguments as laplace_variances
// takes them.
template <class T>
Matrix<T> softmax_hessian_product(const CsrRows<T>& X, const std::vector<T>& weights,
                                  const ConstMatrixMap<T>& mean,
                                  const ConstMatrixMap<T>& prior_prec, bool reference,
                                  const ConstMatrixMap<T>& V);

// Bytes laplace_variances allocates for n rows of d columns with nnz
// entries and m class rows, the compact copy of the rows and the result
// included.
template <class T>
double laplace_variances_bytes(Index n, Index d, Index nnz, Index m);

// Predictions under diagonal posteriors: class row k has beta ~ N(mean_k,
// diag(var_k)) over the d + 1 augmented coordinates of X (a CsrRows copy,
// not compact). The logits of a row are independent Gaussians,
//   logit_k ~ N(x~ . mean_k, sum_j x~_j^2 var_kj),
// the reference class's 0 (a layout without a reference: none). Rows are cut into the prediction's fixed pieces
// of blocks; every block is an interruption_point.

// (n, K) class probabilities: with num_samples 1 the softmax of the mean
// logits (var is not read); else the mean over num_samples draws of the
// row's logits, draw s of class row k using standard normal number
// (r S + s) m + k of `key` for row r (so a row's draws do not depend on the
// other rows or the blocking). Probabilities are averaged in double.
template <class T>
Matrix<T> diagonal_predict_proba(const CsrRows<T>& X, const ConstMatrixMap<T>& mean,
                                 const ConstMatrixMap<T>& var, Index num_samples,
                                 const ClassLayout& layout, Key key);

// (S, n) labels drawn under S posterior draws of the weights shared by every
// row, as sample_labels (predict.hpp) draws them: draw s of class row k is
// mean_k + sqrt(var_k) eps, eps standard normal numbers (s m + k) (d + 1) + j
// of `weights_key` (the numbers of draw_weights for a diagonal factor, made
// only for the coordinates X uses), and row r's label under draw s is drawn
// from uniform number r of split_key(labels_key, s). A row whose
// probabilities are NaN gets -1 and the lowest such row is kept in nan_row.
template <class T>
Matrix<std::int64_t> diagonal_sample_labels(const CsrRows<T>& X, const ConstMatrixMap<T>& mean,
                                            const ConstMatrixMap<T>& var, Index num_samples,
                                            const ClassLayout& layout, Key weights_key,
                                            Key labels_key, Index* nan_row = nullptr);

// Bytes the calls above allocate for X's n rows, d columns and nnz entries,
// m class rows, K classes and S draws, their result and X's copy included.
template <class T>
double diagonal_predict_bytes(Index n, Index d, Index nnz, Index m, Index n_classes,
                              Index num_samples, bool labels);

}  // namespace veltor
