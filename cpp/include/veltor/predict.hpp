// Prediction under a Gaussian posterior over the weights of every
// non-reference class.
//
// Weights come as a stack W of shape (S*(K-1), d_aug): row s*(K-1) + k is draw
// s of the augmented weight vector of class non_ref[k] (features, then bias).
// For a feature row x (length d = d_aug - 1) draw s gives the logits
//   logit[ref] = 0,  logit[non_ref[k]] = x . W[s*(K-1)+k, :d] + W[s*(K-1)+k, d]
// and the class probabilities softmax(logits). The feature matrix is never
// augmented: the bias is added to the products.
//
// Rows come dense (n, d) or as CSR rows (csr.hpp's checked copy, every
// column kept), whose predictors are sums over their non-zeros, O(nnz K) per
// draw: the same draws, the same averaging and the same random numbers, so
// that sparse rows predict what the same rows dense do, to rounding.
//
// Rows are processed in blocks, and within a block the logits of a few
// samples at a time, so working memory is the result plus a block-sized
// buffer per thread, never S x n x K. Work is cut into pieces sized by the
// work itself, so a small call runs on the calling thread alone; every piece,
// and every block within one, is an interruption_point (interrupt.hpp).
#pragma once

#include <cstdint>

#include "veltor/csr.hpp"
#include "veltor/logits.hpp"
#include "veltor/random.hpp"
#include "veltor/types.hpp"

namespace veltor {

// W[s*(K-1)+k] = beta_mean[k] + L_k eps[s, k], eps the standard normal numbers
// of `key` for the shape (S, K-1, d_aug) in row-major order and L_k the
// (d_aug, d_aug) slice k of `chol`, a lower-triangular factor (its entries
// above the diagonal are not read). `chol` holds chol_shape[0] x chol_shape[1]
// x chol_shape[2] values. A sample's weights do not depend on S or on which
// thread draws them.
template <class T>
Matrix<T> draw_weights(const ConstMatrixMap<T>& beta_mean, const T* chol, const Index chol_shape[3],
                       Key key, Index num_samples);

// (n, K) mean over the S draws of the class probabilities of each row.
template <class T>
Matrix<T> predict_proba(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights,
                        Index num_samples, const ClassLayout& layout);

template <class T>
Matrix<T> predict_proba(const CsrRows<T>& X, const ConstMatrixMap<T>& weights,
                        Index num_samples, const ClassLayout& layout);

// (S, n) class drawn for each row under each weight draw: class c with
// probability (p_c + eps_T) / sum_c' (p_c' + eps_T), p the row's probabilities
// under that draw and eps_T the machine epsilon of T, from uniform number r
// of key split_key(labels_key, s). A row whose probabilities are NaN gets -1
// (no class) and, when `nan_row` is not null, the lowest such row is stored
// there (-1 when there is none).
using LabelMatrix = Matrix<std::int64_t>;

template <class T>
LabelMatrix sample_labels(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights,
                          Index num_samples, const ClassLayout& layout, Key labels_key,
                          Index* nan_row = nullptr);
template <class T>
LabelMatrix sample_labels(const CsrRows<T>& X, const ConstMatrixMap<T>& weights,
                          Index num_samples, const ClassLayout& layout, Key labels_key,
                          Index* nan_row = nullptr);

// Bytes the calls above allocate for n rows of d_aug - 1 features, m = K - 1
// weight rows per draw and S draws, their results included: with `labels`,
// draw_weights and sample_labels; without, predict_proba, after draw_weights
// when S > 1. A double, so that no size overflows.
template <class T>
double predict_bytes(Index n, Index d_aug, Index m, Index n_classes, Index num_samples,
                     bool labels);
// The same for n CSR rows of d columns and nnz entries, their checked copy
// included.
template <class T>
double csr_predict_bytes(Index n, Index d, Index nnz, Index m, Index n_classes,
                         Index num_samples, bool labels);

}  // namespace veltor
