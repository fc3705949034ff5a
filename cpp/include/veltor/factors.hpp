// Stacks of symmetric positive definite matrices and their lower Cholesky
// factors, (m d) x d: matrix i in rows i d .. i d + d - 1 (the layout of a
// C-contiguous (m, d, d) array). What a fit to convergence computes between
// its sweeps (the factors of its final covariances, the prior of an update
// from a stored posterior, the blend of forgetting, the driver's check of an
// extrapolated state): d^3 work per matrix, which takes seconds for
// thousands of features, so it runs here, where every 64 rows or panel of a
// factorisation is an interruption_point (linalg.hpp).
#pragma once

#include <string>

#include "veltor/types.hpp"

namespace veltor {

// The lower Cholesky factor of each matrix (its lower triangle read).
// LinAlgError "`what` i is not positive definite" (or "contains non-finite
// values") for the first matrix i that has none; std::invalid_argument when
// the stack is not (m d) x d.
template <class T>
Matrix<T> cholesky_factors(const ConstMatrixMap<T>& stack, const std::string& what);

// L L^T of each lower factor L (zero above its diagonal).
template <class T>
Matrix<T> covariances_from_factors(const ConstMatrixMap<T>& factors);

// (L L^T)^{-1} of each lower factor L, exactly symmetric.
template <class T>
Matrix<T> inverses_from_factors(const ConstMatrixMap<T>& factors);

// x_i with L_i L_i^T x_i = b_i for each lower factor L_i and row b_i of b
// (m x d).
template <class T>
Matrix<T> solve_with_factors(const ConstMatrixMap<T>& factors, const ConstMatrixMap<T>& b);

}  // namespace veltor
