// Dense factorisations that report failure instead of returning NaNs.
#pragma once

#include <Eigen/Cholesky>

#include <string>

#include "veltor/errors.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
using Cholesky = Eigen::LLT<Matrix<T>, Eigen::Lower>;

// Lower Cholesky factorisation of the symmetric matrix whose lower triangle is
// given. Throws LinAlgError naming `what` when the matrix holds non-finite
// values or is not numerically positive definite.
template <class T>
Cholesky<T> cholesky(const Matrix<T>& lower, const std::string& what) {
    if (!lower.template triangularView<Eigen::Lower>().toDenseMatrix().allFinite())
        throw LinAlgError(what + " contains non-finite values");
    Cholesky<T> llt(lower);
    if (llt.info() != Eigen::Success)
        throw LinAlgError(what + " is not positive definite");
    const auto diagonal = llt.matrixLLT().diagonal();
    if (!diagonal.allFinite() || (diagonal.array() <= T(0)).any())
        throw LinAlgError(what + " is not positive definite");
    return llt;
}

// The lower factor L (L L^T = A) as a dense matrix with zeros above the diagonal.
template <class T>
Matrix<T> lower_factor(const Cholesky<T>& llt) {
    return llt.matrixL().toDenseMatrix();
}

}  // namespace veltor
