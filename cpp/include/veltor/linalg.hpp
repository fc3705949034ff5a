// Dense factorisations that report failure instead of returning NaNs, for the
// d_aug x d_aug matrices of the class steps. The loops run along rows of the
// row-major storage (axpy form), so they vectorise without reassociating any
// sum and cost little call overhead at the small sizes of one-row calls.
// Every 64 rows is an interruption_point, for wide problems whose d^3 work
// takes seconds.
#pragma once

#include <cmath>
#include <string>

#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/types.hpp"

namespace veltor {

// A lower Cholesky factor L (L L^T = A), zeros above the diagonal.
template <class T>
struct Cholesky {
    Matrix<T> L;

    // x with L L^T x = b: forward, then back substitution.
    Vector<T> solve(const Eigen::Ref<const Vector<T>>& b) const {
        const Index d = L.rows();
        Vector<T> x = b;
        for (Index i = 0; i < d; ++i) {  // L y = b
            T sum = x[i];
            for (Index k = 0; k < i; ++k) sum -= L(i, k) * x[k];
            x[i] = sum / L(i, i);
        }
        for (Index i = d - 1; i >= 0; --i) {  // L^T x = y: column i of L below the diagonal
            const T xi = x[i] / L(i, i);
            x[i] = xi;
            for (Index k = 0; k < i; ++k) x[k] -= L(i, k) * xi;
        }
        return x;
    }
};

namespace detail {

// Rows of the factorisations' scratch matrices are padded with zeros to a
// multiple of this many entries (a 64-byte line), so that the row runs below
// start and end on whole lines: the loops then have no odd-length tails.
template <class T>
constexpr Index line = 64 / Index(sizeof(T));

inline Index line_start(Index j, Index width) { return j / width * width; }
inline Index line_end(Index j, Index width) { return (j + width - 1) / width * width; }

inline void every_64_rows(Index row) {
    if (row % 64 == 63) interruption_point();
}

// y[j] -= a * x[j] for j in [begin, end).
template <class T>
inline void subtract_scaled(T* __restrict y, T a, const T* __restrict x, Index begin, Index end) {
    for (Index j = begin; j < end; ++j) y[j] -= a * x[j];
}

}  // namespace detail

// Lower Cholesky factorisation of the symmetric matrix whose lower triangle is
// given (the rest is not read). Throws LinAlgError naming `what` when the
// matrix holds non-finite values or is not numerically positive definite.
//
// Right-looking, on U = L^T kept row-major: step k scales row k of U by the
// reciprocal of the pivot's root and subtracts its outer product from the rows below, each a
// contiguous run. The runs are widened to whole lines (padded rows); what
// that adds lands below U's diagonal or in the padding, which are never read.
template <class T>
Cholesky<T> cholesky(const Eigen::Ref<const Matrix<T>>& lower, const std::string& what) {
    constexpr Index W = detail::line<T>;
    const Index d = lower.rows();
    const Index width = detail::line_end(d, W);
    Matrix<T> U = Matrix<T>::Zero(d, width);
    for (Index i = 0; i < d; ++i) {
        if (!lower.row(i).head(i + 1).allFinite())
            throw LinAlgError(what + " contains non-finite values");
        for (Index j = 0; j <= i; ++j) U(j, i) = lower(i, j);
    }
    for (Index k = 0; k < d; ++k) {
        detail::every_64_rows(k);
        T* uk = &U(k, 0);
        const T pivot = uk[k];
        if (!(pivot > T(0)) || !std::isfinite(pivot))
            throw LinAlgError(what + " is not positive definite");
        const T root = std::sqrt(pivot);
        const T scale = T(1) / root;
        const Index begin = detail::line_start(k, W);
        for (Index j = begin; j < width; ++j) uk[j] *= scale;
        uk[k] = root;
        for (Index i = k + 1; i < d; ++i)
            detail::subtract_scaled(&U(i, 0), uk[i], uk, detail::line_start(i, W), width);
    }
    Cholesky<T> result{Matrix<T>::Zero(d, d)};
    result.L.template triangularView<Eigen::Lower>() = U.leftCols(d).transpose();
    return result;
}

// The inverse of L L^T for a lower-triangular L (only its lower triangle is
// read), as a full symmetric matrix: X = L^{-1} by forward substitution, then
// X^T X, both a row at a time in axpy form (d^3 / 3 multiply-adds in all,
// where two triangular solves against the identity take d^3). The runs are
// widened to whole lines over zeros (X is zero right of its diagonal and in
// its padding), which adds nothing.
template <class T>
Matrix<T> inverse_from_factor(const Eigen::Ref<const Matrix<T>>& L) {
    constexpr Index W = detail::line<T>;
    const Index d = L.rows();
    const Index width = detail::line_end(d, W);
    Matrix<T> scratch = Matrix<T>::Zero(2 * d, width);  // X, then X^T X
    auto X = scratch.topRows(d);
    auto P = scratch.bottomRows(d);
    for (Index i = 0; i < d; ++i) {
        detail::every_64_rows(i);
        // row i of L X = I: X(i, :) = (e_i - sum_{k < i} L(i, k) X(k, :)) / L(i, i)
        T* xi = &X(i, 0);
        for (Index k = 0; k < i; ++k)
            detail::subtract_scaled(xi, L(i, k), &X(k, 0), 0, detail::line_end(k + 1, W));
        const T inverse = T(1) / L(i, i);
        for (Index j = 0; j < i; ++j) xi[j] *= inverse;
        xi[i] = inverse;
    }
    // X^T X = sum_i x_i x_i^T over the rows x_i of X; row a of the sum gets
    // x_i[a] x_i, of which its first a + 1 entries (the lower triangle) are kept.
    for (Index i = 0; i < d; ++i) {
        detail::every_64_rows(i);
        const T* xi = &X(i, 0);
        for (Index a = 0; a <= i; ++a)
            detail::subtract_scaled(&P(a, 0), -xi[a], xi, 0, detail::line_end(a + 1, W));
    }
    Matrix<T> inverse(d, d);
    inverse.template triangularView<Eigen::Lower>() = P.leftCols(d);
    inverse.template triangularView<Eigen::StrictlyUpper>() = P.leftCols(d).transpose();
    return inverse;
}

}  // namespace veltor
