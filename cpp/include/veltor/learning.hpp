// Batch fit and online update of the softmax posterior, both built on one
// coordinate sweep over the classes.
//
// Every class k other than the reference has beta_k ~ N(mean_k, L_k L_k^T)
// over the augmented features (x, 1). The prior of a class that starts fresh
// is independent per coordinate: N(w_loc, w_scale^2) for each feature weight
// and N(b_loc, b_scale^2) for the bias.
#pragma once

#include <cstdint>

#include "veltor/types.hpp"

namespace veltor {

struct PriorScales {
    double w_loc;
    double w_scale;
    double b_loc;
    double b_scale;
};

// The prior of a class that starts fresh, over d_aug augmented coordinates
// (bias last), in T: means (w_loc, ..., w_loc, b_loc) and precisions
// (1/w_scale^2, ..., 1/b_scale^2), the reciprocals computed in double, then
// every value rounded to T. A value beyond T's range rounds to an infinity
// and a precision below it to zero; the callers refuse what they cannot use.
// std::invalid_argument for d_aug < 1.
template <class T>
struct PriorDiagonal {
    Vector<T> mean;
    Vector<T> prec;
};

template <class T>
PriorDiagonal<T> prior_diagonal(Index d_aug, const PriorScales& scales);

// Means (m, d_aug) and lower Cholesky factors of the covariances, stacked as
// (m * d_aug, d_aug) (the layout of a C-contiguous (m, d_aug, d_aug) array).
template <class T>
struct FactoredPosterior {
    Matrix<T> beta_mean;
    Matrix<T> beta_cov_chol;
};

// Batch fit: every class non_ref[i] starts at the prior and num_steps sweeps
// run with the prior fixed, carrying covariances; the final covariances are
// then factorised. Labels are zero-based; n_labels must equal X.rows().
// Labels and non_ref are only compared with each other, never used as indices.
// std::invalid_argument "X must contain only finite values" when X holds a
// NaN or an infinity; LinAlgError naming the class and the sweep when a
// factorisation fails. Interruptible (interrupt.hpp).
template <class T>
FactoredPosterior<T> fit_posterior(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                                   Index n_labels, const std::int64_t* non_ref, Index m,
                                   const PriorScales& scales, double learning_rate,
                                   Index num_steps);

// Online update: the m_stored rows of (beta_mean, beta_cov_chol) are the
// current posterior of classes non_ref[0 .. m_stored-1]; classes
// non_ref[m_stored .. m-1] are new and start at the prior (built in double,
// then rounded to T). num_steps sweeps run with each class's prior taken from
// its current state, carrying Cholesky factors.
template <class T>
FactoredPosterior<T> update_posterior(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                                      Index n_labels, const std::int64_t* non_ref, Index m,
                                      const ConstMatrixMap<T>& beta_mean,
                                      const ConstMatrixMap<T>& beta_cov_chol,
                                      const PriorScales& scales, double learning_rate,
                                      Index num_steps);

// Bytes fit_posterior or update_posterior allocates for n rows of d features
// and m classes, its result included: the row blocks of [X | 1], the posterior
// state, and the sweeps' working memory (sweep_bytes). A double, so that no
// size overflows.
template <class T>
double learning_bytes(Index n, Index d, Index m);

// Pieces of rows the sweeps' passes over n rows of d_aug features are cut
// into: the most threads a fit or update of that size uses. It depends on n
// and d_aug only.
template <class T>
Index sweep_pieces(Index n, Index d_aug);

}  // namespace veltor
