// The softmax model's log posterior and its gradient (sampling.hpp), for
// gradient-based samplers:
//   log p(B) = sum_r w_r (eta_{r,y_r} - logsumexp_c eta_{r,c})
//              - 1/2 sum_i (beta_i - mu0_i)^T P0_i (beta_i - mu0_i),
//   d/d beta_i = sum_r w_r (1[y_r = class of row i] - p_{r,i}) x_r
//                - P0_i (beta_i - mu0_i),
// x_r the row with its trailing 1. The logits and the weighted residuals are
// formed a chunk of rows at a time (two products of chunk x (d + 1) x m), so
// that the chunk stays in the cache between them.
#pragma once

#include <vector>

#include "veltor/types.hpp"

namespace veltor {

class SoftmaxDensity {
public:
    // Xa (n, d + 1) with its column of ones; label_row[r] the class row of
    // row r's label, or -1 for the reference class; weights (n); prior_mean
    // (m, d + 1) and prior_prec (m (d + 1), d + 1), full symmetric blocks.
    // Shapes are the caller's to check.
    SoftmaxDensity(Matrix<double> Xa, std::vector<Index> label_row, Vector<double> weights,
                   Matrix<double> prior_mean, Matrix<double> prior_prec);

    Index rows() const { return Xa_.rows(); }
    Index classes() const { return prior_mean_.rows(); }
    Index features() const { return Xa_.cols(); }  // d + 1
    Index dimension() const { return classes() * features(); }
    const Matrix<double>& rows_augmented() const { return Xa_; }
    const Vector<double>& weights() const { return weights_; }

    // log p at beta (m (d + 1) values, class rows in order); its gradient is
    // written to grad (the same layout). `work` is scratch the caller keeps
    // between calls. Non-finite logits give a non-finite result.
    double value_and_gradient(const double* beta, double* grad, Matrix<double>& work) const;

    // Multiply-adds of one call (the two products; the softmax and the prior
    // are left out).
    double multiply_adds() const;

private:
    Matrix<double> Xa_;
    std::vector<Index> label_row_;
    Vector<double> weights_;
    Matrix<double> prior_mean_, prior_prec_;
};

}  // namespace veltor
