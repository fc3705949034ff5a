// What a stream of partial fits carries from batch to batch instead of its
// rows, and the pieces that fold a batch into it.
//
// Notation: m class rows (the non-reference classes; the reference's logit
// is 0), d_aug = d + 1 coordinates (bias last), x_r row r with its trailing
// 1, w_r its weight, M the means (m, d_aug), S_i class row i's covariance,
// P0 the fresh prior's precision. For row r and class row i:
//
//   o_ri   = log sum_{k != i} exp(x_r . m_k)   (the reference's 0 among them)
//   psi_ri = x_r . m_i - o_ri,   v_ri = x_r^T S_i x_r,   c_ri = sqrt(psi^2 + v)
//   omega_ri = tanh(c / 2) / (2 c)
//   a_ri   = omega v / c^2 + (psi / c)^2 sech^2(c / 2) / 4   (d(omega psi) / d psi)
//   q_rik  = exp(x_r . m_k - o_ri)                (class k's share of the offset)
//
// The batch fit's means and covariances solve, for every class row i,
//
//   S_i = (P0 + sum_r w_r omega_ri x_r x_r^T)^{-1}
//   P0 (m_i - m0) = sum_r w_r x_r (z_ri - 1/2 - omega_ri psi_ri)              (1)
//
// A stream keeps, beside the means M of its last batch,
//
//   Pi  (m d_aug)^2  P0 + the batches' Jacobians J_b of (1)'s right side (negated,
//                    covariances held) at the means after each batch:
//                      J_b[i, k] = sum_r w_r a_ri (delta_ik - (1 - delta_ik) q_rik) x_r x_r^T
//                    (not symmetric; its diagonal blocks are)
//   H   (m d_aug)^2  P0 + the batches' Laplace Hessians
//                      H_b[i, k] = sum_r w_r p_ri (delta_ik - p_rk) x_r x_r^T
//   A_i (d_aug)^2    P0 + the batches' Polya-Gamma precisions sum_r w_r omega_ri x_r x_r^T
//   per class k      the weighted count, sum of w x and sum of w x x^T of its rows
//
// and folds a batch in by solving (1) over the batch's rows alone, the rows
// seen before replaced by the first-order model of their part of (1) about the
// means after each of their batches:
//
//   [Pi (M' - M)]_i = sum_{r in batch} w_r x_r (z_ri - 1/2 - omega_ri psi_ri)  (2)
//   S_i = (A_i + sum_{r in batch} w_r omega_ri x_r x_r^T)^{-1}
//
// then Pi += J_b, H += H_b, A_i += the batch's Polya-Gamma precision, all at
// M'. A stream's first batch from Pi = A = H = P0, M = m0 is the batch fit.
// A Gauss-Seidel class step of (2) is the batch fit's step with the prior of
// class row i given the others' current means: mean precision Pi_ii and
// Pi_ii times its mean b_i = [Pi M]_i - sum_{k != i} Pi_ik m_k, the covariance
// from A_i. Above a size the stream keeps Pi and H as their diagonal blocks
// (no coupling between the classes).
//
// A class row added by a batch (a class first seen there) has its rows in the
// batch, but the rows seen before, all of other classes, count against it:
// for each earlier class k, with its rows taken as x ~ N(mu_k, Sigma_k) from
// the moments (augmented: a trailing 1 of variance 0) and the offset o(x)
// over the class rows kept before as its tangent at mu_k,
//
//   pi_kl = softmax_l(mu_k . m_l),  o(x) ~ x . sum_l pi_kl m_l + c_k,
//   psi = x . delta - c_k,  delta = D . M,  D = e_j - pi_k (over the class rows),
//
// psi is Gaussian over x, and every expectation below is one-dimensional
// (40-point Gauss-Hermite over psi). Class row l's equation (2) gains
// n_k D_l E[x (-1/2 - omega psi)] (v = tr(S_j (Sigma_k + mu_k mu_k^T))), the
// added row's covariance precision n_k E[omega x x^T], and after the fold-in
// Pi and H gain n_k (D D^T) kron E[a x x^T] and n_k (D D^T) kron
// E[sigmoid'(psi) x x^T].
//
// Every function computes in double whatever T, checks its shapes and values
// (std::invalid_argument), is an interruption_point between pieces of work,
// and gives the same bits for any thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "veltor/pg.hpp"
#include "veltor/types.hpp"

namespace veltor {

// ---- Per-class moments --------------------------------------------------------

// Sums over a set of rows per class: the weighted count, sum w x and sum w x x^T.
struct ClassMoments {
    Vector<double> count;   // (K)
    Matrix<double> sum;     // (K, d)
    Matrix<double> square;  // (K d, d): class k's in rows k d .. k d + d - 1
};

// The moments of rows X (n, d) with zero-based class indices `labels` (n,
// each in [0, n_classes)) and weights (n_weights == n of them, finite and
// >= 0; null for all 1). std::invalid_argument for other sizes, a label out of
// range, non-finite X or weights.
template <class T>
ClassMoments class_moments(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                           Index n_labels, const T* weights, Index n_weights, Index n_classes);

// ---- The curvature pass ---------------------------------------------------------

// A batch's rows and the means and covariances after its fold-in: X (n, d),
// weights (n or null), beta_mean (m, d_aug), beta_cov (m d_aug, d_aug), S_i in
// rows i d_aug ...
template <class T>
struct CurvatureInputs {
    ConstMatrixMap<T> X;
    const T* weights;
    ConstMatrixMap<T> beta_mean;
    ConstMatrixMap<T> beta_cov;

    // std::invalid_argument on mismatched sizes, non-finite values or negative weights.
    void check() const;
};

// What the rows add to the carried precisions, likelihood parts only (no
// prior): J_b and H_b ((m d_aug)^2, or with joint false their m diagonal
// blocks stacked, (m d_aug, d_aug)) and the Polya-Gamma precisions
// (m d_aug, d_aug). H's blocks are those of laplace_hessian, bit for bit.
struct Curvature {
    Matrix<double> jacobian;
    Matrix<double> hessian;
    Matrix<double> pg_precision;
};

template <class T>
Curvature curvature(const CurvatureInputs<T>& inputs, bool joint);

// Bytes `curvature` allocates for n rows, m class rows of d_aug coordinates,
// its result included (a double, so that no size overflows).
double curvature_bytes(Index n, Index d_aug, Index m, bool joint);

// ---- The rows seen before a class row was added ---------------------------------

// The moments of every class seen (K classes) and where each class is among
// the class rows: class_row[k] is class k's row, -1 for the reference (and
// for a class without rows, whose moments are not read); `added` flags the
// class rows being added (their classes have no rows among the moments).
struct PastRows {
    ClassMoments moments;
    std::vector<Index> class_row;
    std::vector<bool> added;

    // std::invalid_argument when the sizes disagree, a class row is out of
    // range, named twice or added while it has rows in the moments, or a
    // moment is not finite or a count negative.
    void check(Index m, Index d_aug) const;
};

// The past rows' terms at means M (m, d_aug) and covariances S ((m d_aug,
// d_aug); only the added rows' are read), for every class row l:
//   gradient (m, d_aug)   sum_{j, k} n_k D_l E[x (-1/2 - omega psi)]
//   bound (m d_aug, d_aug) sum_{j, k} n_k D_l^2 E[omega x x^T]: the Polya-Gamma
//                         curvature of the terms, for a class step; for an added
//                         row j, its covariance precision
// and when `carried`, the Jacobian and Laplace parts the carried precisions
// gain (joint: (m d_aug)^2; else the diagonal blocks, (m d_aug, d_aug)).
struct PastTerms {
    Matrix<double> gradient;
    Matrix<double> bound;
    Matrix<double> jacobian;
    Matrix<double> hessian;
};

PastTerms past_terms(const PastRows& past, const Matrix<double>& means,
                     const Matrix<double>& covs, bool carried, bool joint);

// A class that has no rows yet, learnt from the rows seen (`past`, its class
// row the one added, the last) with the other class rows held at `means`
// ((m - 1, d_aug)): the fixed point of its class step under the prior
// N(prior_mean, prior_prec^{-1}), from the prior, to a relative change of the
// mean below tol or max_iter steps. LinAlgError when a precision cannot be
// factorised.
Gaussian<double> lone_class(const PastRows& past, const Matrix<double>& means,
                            const Vector<double>& prior_mean, const Matrix<double>& prior_prec,
                            double tol, Index max_iter);

// The Gauss-Hermite rule E[f(Z)] ~ sum_q weight[q] f(node[q]), Z ~ N(0, 1),
// exact for polynomials of degree below 80.
struct GaussHermite {
    static constexpr int size = 40;
    double node[size];
    double weight[size];
};
const GaussHermite& gauss_hermite();

// ---- The inverse Hessian after a small batch -------------------------------------

// A batch's Laplace Hessian H_b = sum_r w_r (diag(p_r) - p_r p_r^T) kron x_r x_r^T
// at means M has rank at most n m: H_b = V V^T with, for row r, the m columns
//   V_r = sqrt(w_r) (I_m kron x_r) R_r,   R_r = diag(s) (I - c s s^T),
//   s = sqrt(p_r) (elementwise),  c = 1 / (1 + sqrt(1 - s^T s)),
// since (I - c s s^T)^2 = I - s s^T for that c, so R_r R_r^T = diag(p_r) - p_r p_r^T.
// Column r m + j holds x_r scaled by sqrt(w_r) R_r[i, j] in block i. X (n, d),
// weights (n or null), beta_mean (m, d_aug); rows of weight 0 are left out.
// std::invalid_argument for mismatched sizes, non-finite values or negative
// weights.
template <class T>
Matrix<double> hessian_roots(const ConstMatrixMap<T>& X, const T* weights,
                             const ConstMatrixMap<T>& beta_mean);

// (G^{-1} + V V^T)^{-1} for a symmetric positive definite G (lower triangle
// read) by Woodbury's identity,
//   G - Z (I + V^T Z)^{-1} Z^T,  Z = G V,
// with I + V^T Z = L L^T factorised and the update the symmetric rank-k
// update by W = Z L^{-T}: about 1.5 (m d_aug)^2 k multiply-adds for k
// columns, where refactorising takes (m d_aug)^3 / 2. Symmetric result.
// std::invalid_argument for mismatched sizes or non-finite values;
// LinAlgError when I + V^T Z is not positive definite (G was not).
Matrix<double> inverse_after_low_rank(Matrix<double> G, const Matrix<double>& V);

// ---- A small batch folded in by Newton steps -------------------------------------

// With n rows, (2)'s right side for class row i is Xa^T (w o s_i), s_ri = z_ri -
// 1/2 - omega_ri psi_ri, so the fold-in's means are
//
//   M' = Pi^{-1} h + Y q,   Y = Pi^{-1} B,   B = I_m kron Xa^T  ((m d_aug) x (m n)),
//
// h the balance (Pi M, or forgetting's blend), q = (w_r s_ri) the m n unknowns,
// and the batch's logits are t = t0 + C q, C = B^T Y, t0 those of Pi^{-1} h. A
// row's covariance term is v_ri = x_r^T S_i x_r = [K_i (I + W_i K_i)^{-1}]_rr,
// K_i = Xa A_i^{-1} Xa^T, W_i = diag(w_r omega_ri). The fold-in is the root of
//
//   R(q) = q - w o s(t0 + C q),
//
// found by Newton steps with the Jacobian I + D C, D_(i r),(k r) = w_r a_ri
// dpsi_ri / dt_rk = w_r a_ri (delta_ik - (1 - delta_ik) q_rik) (the covariances
// held, as in J_b; each step's v from the omega of the step before, the first
// from S_i = A_i^{-1}, where the sweeps start). Its fixed point is the sweeps'
// (the same equations, solved in m n unknowns instead of m d_aug): a step costs
// (m n)^3 / 3 for the Jacobian's factors, the set-up one factorisation of Pi
// ((m d_aug)^3 / 3, or m of d_aug^3 / 3 with Pi's blocks) and its solves with
// the m n columns of B.

// A batch of rows: X (n, d), the class index of each row (`labels`), the class
// of each class row (`classes`, m), weights (n or null).
template <class T>
struct BatchRows {
    ConstMatrixMap<T> X;
    const std::int64_t* labels;
    const std::int64_t* classes;
    Index m;
    const T* weights;
};

// The fold-in's means (m, d_aug) and covariances ((m d_aug, d_aug), S_i =
// (A_i + sum_r w_r omega_ri x_r x_r^T)^{-1}), the Newton steps taken, whether
// the last step's change of the means, relative to the largest mean, fell
// below the tolerance asked for, and that change; and the carried Pi, H and A
// after the batch, each plus the batch's part at those means and covariances
// (what `curvature` gives, from the Newton steps' own terms). With H^{-1}
// given: H^{-1} after the batch by Woodbury's identity (hessian_roots at the
// means in T, inverse_after_low_rank) and the Laplace covariance factors of
// its diagonal blocks in T (laplace_factors_from_inverse); both empty when
// rounding has caught up with the updates (LinAlgError there: the caller
// computes H^{-1} whole). Joint, with Pi^{-1} given or asked for: Pi^{-1}
// after the batch, Woodbury's identity on the given Pi^{-1} (computed whole
// from Pi when asked for), the batch's term of Pi being of rank m n; empty
// when it cannot be followed.
struct FoldedBatch {
    Matrix<double> means;
    Matrix<double> covs;
    Index steps = 0;
    bool converged = false;
    double change = 0;
    Matrix<double> precision, hessian, pg_precision;
    Matrix<double> inverse;
    Matrix<double> laplace_factors;  // (m d_aug, d_aug), values of T
    Matrix<double> precision_inverse;
};

// The batch folded into the carried prior Pi (joint (m d_aug)^2, or its
// diagonal blocks (m d_aug, d_aug)), balance h ((m, d_aug)) and Polya-Gamma
// precisions A ((m d_aug, d_aug)), without class rows added: Newton steps until
// one changes the means by less than tol relative to the largest, at most
// max_iter; H (Pi's layout) gains the batch's Laplace Hessian, and H^{-1}
// (`inverse`, joint, or empty) follows it. Its work grows as
// (m n)^3 and m^2 d_aug^2 n: for a few rows. std::invalid_argument for shapes
// that disagree, values that are not finite or negative weights; LinAlgError
// when Pi, an A_i or a step's Jacobian cannot be factorised.
// Pi, A, H, H^{-1} and Pi^{-1} are moved in (H^{-1}, Pi^{-1} empty: none) and
// become the result's; with Pi joint and Pi^{-1} given, or
// keep_precision_inverse (Pi^{-1} computed whole first), the steps solve
// with Pi^{-1}, else with Pi's LU factors.
template <class T>
FoldedBatch fold_in_batch(const BatchRows<T>& rows, Matrix<double> precision,
                          const Matrix<double>& balance, Matrix<double> pg_precision,
                          Matrix<double> hessian, Matrix<double> inverse,
                          Matrix<double> precision_inverse, bool keep_precision_inverse,
                          double tol, Index max_iter);

// ---- The prior of a fold-in -----------------------------------------------------

// Pi (joint (m d_aug)^2, or its diagonal blocks (m d_aug, d_aug)), the
// balance h = Pi M ((m, d_aug)), the Polya-Gamma precisions A ((m d_aug,
// d_aug)) and the rows seen before the added class rows (null when none are
// added or no row was seen).
template <class T>
class CarriedPrior {
public:
    // Copies nothing: the matrices are moved in. std::invalid_argument for
    // shapes that disagree or values that are not finite; LinAlgError when a
    // diagonal block of Pi or an A_i is not positive definite.
    CarriedPrior(Matrix<double> precision, Matrix<double> balance, Matrix<double> pg_precision,
                 std::unique_ptr<const PastRows> past);
    ~CarriedPrior();
    CarriedPrior(CarriedPrior&&) noexcept;

    Index classes() const;   // m
    Index features() const;  // d_aug
    bool joint() const;
    bool has_past() const;

    // b_i = h_i - sum_{k != i} Pi_ik m_k, at the current means (m, d_aug).
    Vector<double> conditional_balance(Index i, const Matrix<T>& means) const;
    // The conditional prior mean of class row i, Pi_ii^{-1} b_i, and Pi_ii,
    // in T: what the Newton mean step takes as the class's prior.
    Vector<T> conditional_mean(Index i, const Matrix<T>& means) const;
    Matrix<T> mean_precision(Index i) const;

    // Class row i's step, undamped, from its statistics over the rows (gram:
    // lower triangle read; rhs) at the current means and covariances
    // ((m d_aug, d_aug)):
    //   mean = (Pi_ii + gram + C_i)^{-1} (b_i + rhs + g_i + C_i m_i)
    //   cov  = (A_i + gram + B_i)^{-1}
    // (g_i, C_i) the past rows' gradient and bound for row i, B_i their
    // covariance precision on an added row (all zero without a past).
    // std::out_of_range for i outside [0, m); LinAlgError naming the matrix.
    Gaussian<T> step(Index i, const Matrix<T>& means, const Matrix<T>& covs,
                     const Matrix<T>& gram, const Vector<T>& rhs) const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace veltor
