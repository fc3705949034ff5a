// One sweep of Polya-Gamma Gibbs sampling over the class rows (sampling.hpp):
// for class row i in order, given the other rows,
//   omega_r ~ PG(w_r, psi_r),  psi_r = eta_{r,i} - C_r,
//   C_r = log sum_{k != class i} exp(eta_{r,k})   (the reference's 0 included),
//   beta_i ~ N(P^{-1} b, P^{-1}),
//   P = P0_i + sum_r omega_r x_r x_r^T,
//   b = P0_i mu0_i + sum_r x_r (w_r kappa_r + omega_r C_r),  kappa_r = z_r - 1/2.
// That is the class step of the variational sweeps with omega drawn instead
// of averaged and beta drawn instead of set to its mean: the same fused pass
// over the row blocks (pg_statistics.hpp: accumulate_weighted_products) with
// the log-sum-exp cache's offsets C_r (log_sum_exp_cache.hpp, exact near
// p = 1, since a draw may land there), and one Cholesky factor of P for the
// mean and the draw: beta_i = P^{-1} b + L^{-T} eps, P = L L^T, eps ~ N(0, I).
#pragma once

#include <vector>

#include "log_sum_exp_cache.hpp"
#include "row_blocks.hpp"
#include "veltor/random.hpp"
#include "veltor/types.hpp"

namespace veltor {

struct GibbsData {
    RowBlocks<double> X_aug;     // the rows with their trailing 1
    std::vector<Index> label_row;  // the class row of each row's label, -1 for the reference
    Vector<double> weights;      // padded to whole row blocks with zeros; whole numbers
    Matrix<double> prior_mean;   // (m, d + 1)
    Matrix<double> prior_prec;   // (m (d + 1), d + 1), lower triangles read
};

// Moves every class row of beta (m, d + 1) by its conditional draw; `cache`
// holds the logits of beta (made with exact_near_one) and is kept up to date.
// Class row i draws from split_key(key, i): row r's omega from
// ScalarStream(that key, r), eps from its standard normal stream. Every class
// step and row block is an interruption_point; on an exception beta and the
// cache are part-way through and must be rebuilt. LinAlgError when P is not
// numerically positive definite.
void gibbs_sweep(const GibbsData& data, Matrix<double>& beta, LogSumExpCache<double>& cache,
                 Key key);

// Multiply-adds of one sweep's products: the gram (n (d + 1) (d + 2) / 2 per
// class row) and the stale logits (n (d + 1) per class row).
double gibbs_sweep_multiply_adds(Index n, Index d_aug, Index m);

}  // namespace veltor
