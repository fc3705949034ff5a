// Dense factorisations that report failure instead of returning NaNs, for the
// d_aug x d_aug matrices of the class steps, in two forms chosen by the order:
// - up to `panels_from` - 1, loops along rows of the row-major storage (axpy
//   form), which vectorise without reassociating any sum and cost little call
//   overhead at the small sizes of one-row calls;
// - from `panels_from` on, panels of `panel_width` columns whose updates are
//   Eigen's blocked products (triangular solves and symmetric rank updates):
//   the axpy loops pass over the whole trailing matrix at every step, which
//   outgrows the caches once a matrix of some hundred rows no longer fits.
// Every 64 rows, or every panel, is an interruption_point, for wide problems
// whose d^3 work takes seconds.
#pragma once

#include <algorithm>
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

// The order from which the panel forms are used, and their panel width.
// Measured on an AVX-512 Xeon at the x86-64, v3 and v4 levels: from 128 rows
// on, the panel forms took 1.0 to 2.2 times less time than the axpy forms
// (float32 factorisations on v4 broke even, 0.9 to 1.05), 2.5 to 6 times
// less at 1001; below 96 the axpy forms were as fast or faster. Panels of
// 32 columns were as fast as 48, 64 or 128 at 1001 and faster below 256.
inline constexpr Index panels_from = 128;
inline constexpr Index panel_width = 32;

// Lower Cholesky factorisation, axpy form (see cholesky). Right-looking, on
// U = L^T kept row-major: step k scales row k of U by the reciprocal of the
// pivot's root and subtracts its outer product from the rows below, each a
// contiguous run. The runs are widened to whole lines (padded rows); what
// that adds lands below U's diagonal or in the padding, which are never read.
template <class T>
Cholesky<T> cholesky_in_rows(const Eigen::Ref<const Matrix<T>>& lower, const std::string& what) {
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

// Lower Cholesky factorisation, panel form (see cholesky). Right-looking by
// panels of columns: the panel's diagonal block is factorised in rows, the
// rows below it solved against that factor, and the trailing matrix lowered
// by their symmetric rank update.
template <class T>
Cholesky<T> cholesky_in_panels(const Eigen::Ref<const Matrix<T>>& lower, const std::string& what) {
    const Index d = lower.rows();
    Cholesky<T> result{Matrix<T>::Zero(d, d)};
    Matrix<T>& L = result.L;
    for (Index i = 0; i < d; ++i) {
        if (!lower.row(i).head(i + 1).allFinite())
            throw LinAlgError(what + " contains non-finite values");
        L.row(i).head(i + 1) = lower.row(i).head(i + 1);
    }
    for (Index k0 = 0; k0 < d; k0 += panel_width) {
        interruption_point();
        const Index width = std::min(panel_width, d - k0), rest = d - k0 - width;
        auto diagonal = L.block(k0, k0, width, width);
        diagonal = cholesky_in_rows<T>(diagonal, what).L;
        if (rest == 0) break;
        auto below = L.block(k0 + width, k0, rest, width);  // below L11^{-T}
        diagonal.template triangularView<Eigen::Lower>()
            .transpose()
            .template solveInPlace<Eigen::OnTheRight>(below);
        L.block(k0 + width, k0 + width, rest, rest)
            .template selfadjointView<Eigen::Lower>()
            .rankUpdate(below, T(-1));
    }
    return result;
}

// Lower Cholesky factorisation of the symmetric matrix whose lower triangle is
// given (the rest is not read). Throws LinAlgError naming `what` when the
// matrix holds non-finite values or is not numerically positive definite.
template <class T>
Cholesky<T> cholesky(const Eigen::Ref<const Matrix<T>>& lower, const std::string& what) {
    return lower.rows() < panels_from ? cholesky_in_rows<T>(lower, what)
                                      : cholesky_in_panels<T>(lower, what);
}

// The inverse of L L^T, axpy form (see inverse_from_factor): X = L^{-1} by
// forward substitution, then X^T X, both a row at a time (d^3 / 3
// multiply-adds in all, where two triangular solves against the identity take
// d^3). The runs are widened to whole lines over zeros (X is zero right of
// its diagonal and in its padding), which adds nothing.
template <class T>
Matrix<T> inverse_from_factor_in_rows(const Eigen::Ref<const Matrix<T>>& L) {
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

// L^{-1} for a lower-triangular L (only its lower triangle is read), a panel
// of columns at a time: columns j0 .. of L^{-1} are zero above row j0, so a
// panel solves the trailing block of L alone. Zero above the diagonal.
template <class T>
Matrix<T> factor_inverse(const Eigen::Ref<const Matrix<T>>& L) {
    const Index d = L.rows();
    Matrix<T> X = Matrix<T>::Zero(d, d);
    for (Index j0 = 0; j0 < d; j0 += panel_width) {
        interruption_point();
        const Index width = std::min(panel_width, d - j0);
        auto panel = X.block(j0, j0, d - j0, width);
        panel.topRows(width).setIdentity();
        L.block(j0, j0, d - j0, d - j0).template triangularView<Eigen::Lower>().solveInPlace(panel);
    }
    return X;
}

// The inverse of L L^T, panel form (see inverse_from_factor): X = L^{-1}
// (factor_inverse), then X^T X as the symmetric rank updates of X's panels of
// rows (rows r0 .. r1 - 1 of X are zero right of column r1).
template <class T>
Matrix<T> inverse_from_factor_in_panels(const Eigen::Ref<const Matrix<T>>& L) {
    const Index d = L.rows();
    const Matrix<T> X = factor_inverse<T>(L);
    Matrix<T> inverse = Matrix<T>::Zero(d, d);
    for (Index r0 = 0; r0 < d; r0 += panel_width) {
        interruption_point();
        const Index r1 = std::min(r0 + panel_width, d);
        inverse.topLeftCorner(r1, r1).template selfadjointView<Eigen::Lower>().rankUpdate(
            X.block(r0, 0, r1 - r0, r1).transpose());
    }
    for (Index i = 0; i < d; ++i) inverse.row(i).tail(d - i - 1) = inverse.col(i).tail(d - i - 1);
    return inverse;
}

// L L^T for a lower-triangular L (zero above its diagonal), 64 rows at a
// time, each an interruption_point. From `panels_from` on, a block of rows
// is multiplied by the factor's leading columns only (the rest of its rows
// is zero): half the multiply-adds.
template <class T>
Matrix<T> covariance_from_factor(const Eigen::Ref<const Matrix<T>>& L) {
    const Index d = L.rows();
    Matrix<T> S(d, d);
    for (Index r0 = 0; r0 < d; r0 += 64) {
        interruption_point();
        const Index rows = std::min<Index>(64, d - r0);
        const Index depth = d < panels_from ? d : r0 + rows;
        S.middleRows(r0, rows).noalias() =
            L.block(r0, 0, rows, depth) * L.leftCols(depth).transpose();
    }
    return S;
}

// The inverse of L L^T for a lower-triangular L (only its lower triangle is
// read), as a full symmetric matrix.
template <class T>
Matrix<T> inverse_from_factor(const Eigen::Ref<const Matrix<T>>& L) {
    return L.rows() < panels_from ? inverse_from_factor_in_rows<T>(L)
                                  : inverse_from_factor_in_panels<T>(L);
}

}  // namespace veltor
