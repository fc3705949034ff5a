// Scalar, index and array types shared by the whole core.
//
// Every floating routine is a template over the working precision T (float or
// double) and is instantiated for both. Matrices that come from NumPy are
// C-contiguous, so the core's external matrices are row-major; small square
// matrices (d_aug x d_aug) are symmetric or triangular and use the same layout
// so that a (K-1, d_aug, d_aug) stack maps slice by slice without copies.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <limits>

namespace veltor {

using Index = Eigen::Index;

template <class T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class T>
using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

template <class T>
using MatrixMap = Eigen::Map<Matrix<T>>;
template <class T>
using ConstMatrixMap = Eigen::Map<const Matrix<T>>;
template <class T>
using VectorMap = Eigen::Map<Vector<T>>;
template <class T>
using ConstVectorMap = Eigen::Map<const Vector<T>>;

// The machine epsilon of T, the only numeric guard of the kernels.
template <class T>
constexpr T machine_eps() {
    return std::numeric_limits<T>::epsilon();
}

}  // namespace veltor
