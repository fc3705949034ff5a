// Draws from the softmax model's exact posterior by Markov chain Monte Carlo.
//
// Classes 0 .. K-1, the reference class's logit fixed at 0 and every other
// class non_ref[i] with coefficients beta_i over the augmented row (x, 1):
// eta_{r,c} = (x_r, 1) . beta_i. Prior N(mu0_i, P0_i^{-1}) per class row, row
// weights w_r >= 0. The log posterior, up to a constant,
//   log p(B) = sum_r w_r (eta_{r,y_r} - log sum_c exp(eta_{r,c}))
//              - 1/2 sum_i (beta_i - mu0_i)^T P0_i (beta_i - mu0_i),
// is sampled by the No-U-Turn sampler (Hoffman and Gelman 2014; nuts.hpp),
// the trajectories in double: multinomial sampling of the trajectory and the
// additional U-turn checks across subtrees, as Stan does it, with the metric
// of a Gaussian approximation N(mean, A A^T) of the posterior: momenta
// p ~ N(0, M), M^{-1} = A A^T, which is NUTS in the whitened coordinates u of
// beta = mean + A u, where the step size fits every direction alike. A is the
// per-class factors given (block diagonal), or with `joint_metric` the lower
// Cholesky factor of H^{-1} with its entries rounded to float, H the joint
// Laplace Hessian at the mean (laplace.hpp), which keeps the coupling between
// classes (rounded so that the product by M^{-1} reads float entries, half
// the memory, and stays exact for the metric it defines). The chains move
// beta itself: a leapfrog step takes one gradient, 2 n (d + 1) (K - 1)
// multiply-adds, and one product by M^{-1} (joint: (m (d + 1))^2
// multiply-adds over its stored triangle, read once) or by the factors (2 m
// (d + 1)^2); a transition draws its momentum as p = A^{-T} z, z ~ N(0, I),
// with its velocity A z. The step size is adapted by Nesterov dual averaging
// during the warm-up and fixed afterwards.
//
// Polya-Gamma Gibbs sampling (omega_r ~ PG(w_r, psi_r) per class row, then
// the row's Gaussian conditional) was built and measured against this
// sampler (bench/mcmc/RESULTS.md, commit 8cc00e6): its class-by-class moves
// mix slowly where classes are coupled or rows nearly separated (min bulk
// ESS 4 for 1000 draws on digits, 20-100x fewer effective draws per second
// elsewhere), so it was removed.
//
// The log posterior is evaluated in double. On request (float_density) its
// rows, logits and softmax are in float, and the sampler targets that
// function exactly: on digits it is within 1e-3 of the double log posterior
// (5e-4 at the mode, 8e-4 at most over points up to 1.2 per coefficient
// away), a density ratio within 0.1% of 1, for a quarter less CPU time a
// gradient.
//
// Chains run in parallel, one per thread at most, each from its own key
// split_key(key, chain) (iteration t of a chain uses split_key(chain key, t)),
// so that the draws are bitwise the same for a key whatever the thread count
// and however the iterations are cut into calls of run().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "veltor/logits.hpp"
#include "veltor/random.hpp"
#include "veltor/types.hpp"

namespace veltor {

struct SamplingSettings {
    Index chains = 2;
    Index warmup = 300;           // iterations per chain before the draws are kept
    Index draws_per_chain = 500;  // kept iterations per chain
    bool joint_metric = true;     // whiten by the joint Laplace Hessian
    bool start_at_mean = true;    // else each chain starts from a draw of N(mean, A A^T)
    double target_accept = 0.8;   // dual averaging's target, in (0, 1)
    int max_depth = 10;           // at most 2^max_depth - 1 leapfrog steps per draw
    // At most 2^warmup_max_depth - 1 steps per warm-up iteration (and
    // max_depth's): the warm-up adapts the step size only, which the
    // acceptance along 15 steps measures as well as along a full trajectory
    // (digits: 6,000 warm-up gradients for 200 iterations instead of 34,000,
    // for the same ESS, bench/mcmc/README.md).
    int warmup_max_depth = 4;
    // The log posterior and its gradient from the rows, logits and softmax
    // in float (softmax_density.hpp; each row's log-sum-exp, the label and
    // prior terms and the sums in double), the function NUTS then targets
    // (within 1e-3 of the double one on digits; a quarter less CPU time a
    // gradient, bench/mcmc/README.md). false (the default): all in double.
    bool float_density = false;
};

// Per chain, over the kept iterations: the step size used, divergent
// transitions, leapfrog steps (gradients) and the mean acceptance
// statistic; and the leapfrog steps of the warm-up.
struct ChainSummary {
    double step_size = 0;
    Index divergences = 0;
    Index leapfrog_steps = 0;
    double mean_accept = 0;
    Index warmup_leapfrog_steps = 0;
};

class PosteriorSampler {
public:
    // X (n, d) with n >= 1; labels (n) zero-based in [0, layout.n_classes);
    // weights (n) finite and >= 0, or empty for all 1; layout names every class once (ClassLayout with every_class);
    // prior_mean (m, d + 1) and prior_prec (m (d + 1), d + 1), each block
    // symmetric positive definite (only its lower triangle is read); mean
    // (m, d + 1) and chol (m (d + 1), d + 1), the lower Cholesky factors of
    // per-class covariances (the fit's), where the chains start and what
    // whitens without the joint metric. Everything is copied and checked
    // (std::invalid_argument naming the entry, LinAlgError for a prior or a
    // Hessian that is not positive definite, std::length_error for sizes that
    // cannot be held); the joint metric's Hessian is factorised here.
    // Interruptible.
    PosteriorSampler(const ConstMatrixMap<double>& X, std::vector<std::int64_t> labels,
                     std::vector<double> weights, const ClassLayout& layout,
                     const ConstMatrixMap<double>& prior_mean,
                     const ConstMatrixMap<double>& prior_prec, const ConstMatrixMap<double>& mean,
                     const ConstMatrixMap<double>& chol, Key key,
                     const SamplingSettings& settings);
    ~PosteriorSampler();
    PosteriorSampler(const PosteriorSampler&) = delete;
    PosteriorSampler& operator=(const PosteriorSampler&) = delete;

    // Runs every chain up to `iterations` more iterations (the warm-up, then
    // the kept draws), on up to one thread per chain; returns the iterations
    // per chain still to run. Every leapfrog step is an interruption_point; an interrupted iteration is discarded, so that the
    // chains stay at whole iterations and a later call continues them.
    Index run(Index iterations);
    Index iterations_done() const;   // by every chain
    Index iterations_total() const;  // warmup + draws_per_chain

    // (chains * draws_per_chain, m (d + 1)): draw t of chain c in row
    // c * draws_per_chain + t, class row i in columns i (d + 1) ...; rows not
    // yet drawn are zero.
    const Matrix<double>& draws() const;
    std::vector<ChainSummary> summaries() const;

    // Makes the calls of one sampler exclusive: a second thread's call fails
    // (std::runtime_error) instead of racing the first.
    std::unique_lock<std::mutex> exclusive();

    struct State;

private:
    std::unique_ptr<State> state_;
    std::mutex busy_;
};

// Bytes a PosteriorSampler allocates for n rows of d features, m class rows
// and these settings: its copies of the data, the draws, the metric and the
// chains' working memory. A double, so that no size overflows.
double sampling_bytes(Index n, Index d, Index m, const SamplingSettings& settings);

}  // namespace veltor
