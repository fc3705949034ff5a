// The softmax model's log posterior and its gradient (sampling.hpp), for
// gradient-based samplers:
//   log p(B) = sum_r w_r (eta_{r,y_r} - logsumexp_c eta_{r,c})
//              - 1/2 sum_i (beta_i - mu0_i)^T P0_i (beta_i - mu0_i),
//   d/d beta_i = sum_r w_r (1[y_r = class of row i] - p_{r,i}) x_r
//                - P0_i (beta_i - mu0_i),
// x_r the row with its trailing 1. The label terms are fixed sums of the
// rows: sum_r w_r eta_{r,y_r} = sum_i beta_i . t_i and the gradient's
// sum_r w_r 1[y_r = class of row i] x_r = t_i, with
// t_i = sum_{r: y_r = class of row i} w_r x_r computed once. What a call
// computes is then the logits E = B X^T, the log-sum-exp of each row and the
// weighted probabilities P (m x n), and the product P X: 2 n (d + 1) m
// multiply-adds.
//
// The rows are held in the feature-major blocks of row_blocks.hpp (a
// register holds one feature of consecutive rows) and taken a chunk of
// blocks at a time: the logits of the chunk (register tiles of classes x
// rows, the rows loaded once per tile), the softmax of every row (lanes =
// rows, the vector exp and log of lanes.hpp), then P X over the chunk
// (register tiles of classes x features, per-lane sums kept across chunks
// and added up in lane order at the end), so that the chunk is read twice
// from the cache and never packed. The sums run in a fixed order: a call's
// result depends on its arguments alone.
#pragma once

#include <vector>

#include "lanes.hpp"
#include "row_blocks.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Scratch of one caller of SoftmaxDensity::value_and_gradient, kept between
// calls so that a call allocates nothing.
template <class T>
struct DensityWork {
    Matrix<T> probs;                   // (m, chunk rows): logits, then w p
    std::vector<lanes::Vec<T>> sums;   // per-lane sums of P X, m d_aug of them
    Matrix<T> beta;                    // the coefficients rounded to T (float)
    Vector<double> diff;               // beta_i - mu0_i
};

// T the precision of the rows, the logits, the softmax and P X: double, or
// float (each row's log-sum-exp, the sums' lanes, the label and prior terms
// in double).
template <class T>
class SoftmaxDensity {
public:
    // X (n, d); label_row[r] the class row of row r's label, or -1 for the
    // reference class; weights (n); prior_mean (m, d + 1) and prior_prec
    // (m (d + 1), d + 1), full symmetric blocks. Shapes are the caller's to
    // check; X is copied into the blocked layout.
    SoftmaxDensity(const Matrix<double>& X, const std::vector<Index>& label_row,
                   const Vector<double>& weights, Matrix<double> prior_mean,
                   Matrix<double> prior_prec);

    Index rows() const { return X_.rows(); }
    Index classes() const { return prior_mean_.rows(); }
    Index features() const { return X_.features(); }  // d + 1
    Index dimension() const { return classes() * features(); }

    // log p at beta (m (d + 1) values, class rows in order); its gradient is
    // written to grad (the same layout). Non-finite logits give a
    // non-finite result.
    double value_and_gradient(const double* beta, double* grad, DensityWork<T>& work) const;

    // Multiply-adds of one call (the two products; the softmax and the prior
    // are left out).
    double multiply_adds() const;

private:
    RowBlocks<T> X_;                // the rows with their trailing 1, padded with zero rows
    Vector<double> weights_;        // per padded row, 0 on the padding
    Vector<T> weights_rounded_;     // weights_ in T, for the probabilities
    Matrix<double> label_sums_;     // (m, d + 1): t_i
    Matrix<double> prior_mean_, prior_prec_;
    Matrix<double> prior_diagonal_;  // (m, d + 1) when every prior block is diagonal, else empty
};

}  // namespace veltor
