// The softmax model's expected log-likelihood under a Gaussian posterior, by
// Monte Carlo: with beta_s the draws m_i + L_i z_si of every class row i,
//
//   E_q[sum_r w_r log p(y_r | x_r, beta)] ~ (1/S) sum_s sum_r w_r log softmax(eta_rs)_{y_r},
//
// eta_rs the logits of row r under draw s (the reference class's 0). It is
// computed at the means and, with the same draws, at the means moved by
// `shift` (the draws beta_s - shift): the difference of the two has little
// of the draws' noise. What the over-confidence check of the estimator asks
// (its ELBO with the means pulled back towards the prior).
#pragma once

#include <cstdint>
#include <vector>

#include "veltor/types.hpp"

namespace veltor {

struct ExpectedLogLikelihoods {
    double at_means;
    double shifted;
};

// X (n, d); labels (n) zero-based class indices below non_ref.size() + 1;
// non_ref (m) the class of each class row (distinct; the class missing from
// it is the reference); weights (n) or null for all 1; means and shift
// (m, d + 1); chol (m (d + 1), d + 1), the lower factors of the class rows'
// covariances stacked; normals (S, m (d + 1)), draw s's standard normals z_si
// at columns i (d + 1) ... std::invalid_argument when shapes or indices do
// not fit, or S is 0.
ExpectedLogLikelihoods expected_log_likelihoods(
    const ConstMatrixMap<double>& X, const std::vector<std::int64_t>& labels,
    const std::vector<std::int64_t>& non_ref, const double* weights,
    const ConstMatrixMap<double>& means, const ConstMatrixMap<double>& chol,
    const ConstMatrixMap<double>& normals, const ConstMatrixMap<double>& shift);

}  // namespace veltor
