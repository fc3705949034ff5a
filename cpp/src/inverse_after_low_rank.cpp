// The inverse Hessian after a small batch (veltor/carried.hpp): the batch's
// Laplace Hessian as V V^T, and Woodbury's update of H^{-1} by it, so that a
// stream's Laplace covariances after a few rows cost (m d_aug)^2 per row
// instead of a refactorisation of H.
#include <algorithm>
#include <cmath>
#include <string>

#include "linalg.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "weighted_grams.hpp"

namespace veltor {

namespace {

// The upper triangle of a square row-major matrix set from its lower one, in
// tiles of 32 x 32 that stay in L1 (a column of a row-major matrix is a
// strided walk over every row).
void mirror_lower(Matrix<double>& G) {
    constexpr Index tile = 32;
    const Index n = G.rows();
    for (Index i0 = 0; i0 < n; i0 += tile)
        for (Index j0 = 0; j0 <= i0; j0 += tile)
            for (Index i = i0; i < std::min(i0 + tile, n); ++i)
                for (Index j = j0; j < std::min(j0 + tile, i); ++j) G(j, i) = G(i, j);
}

}  // namespace

template <class T>
Matrix<double> hessian_roots(const ConstMatrixMap<T>& X, const T* weights,
                             const ConstMatrixMap<T>& beta_mean) {
    const Index n = X.rows(), m = beta_mean.rows(), d_aug = beta_mean.cols();
    const Index size = class_rows_size(X.cols(), m, d_aug);
    require(X.allFinite() && beta_mean.allFinite(), "X and beta_mean must be finite");
    Index kept = 0;
    for (Index r = 0; r < n; ++r) {
        const double w = weights ? static_cast<double>(weights[r]) : 1.0;
        require(std::isfinite(w) && w >= 0.0, "sample weights must be finite and non-negative");
        kept += w > 0.0;
    }
    const SoftmaxRows rows = softmax_rows<T>(X, beta_mean, weights);
    Matrix<double> V = Matrix<double>::Zero(size, checked_product(kept, m));
    Vector<double> s(m);
    Matrix<double> R(m, m);
    Index column = 0;
    for (Index r = 0; r < n; ++r) {
        if (!(rows.weights[static_cast<size_t>(r)] > 0.0)) continue;
        if (r % 64 == 63) interruption_point();
        s = rows.probs.row(r).transpose().cwiseSqrt();
        const double c = 1.0 / (1.0 + std::sqrt(std::max(0.0, 1.0 - s.squaredNorm())));
        R = -c * s * s.transpose();
        R.diagonal().array() += 1.0;
        R = s.asDiagonal() * R;
        R *= std::sqrt(rows.weights[static_cast<size_t>(r)]);
        const auto x = rows.Xa.row(r);
        for (Index j = 0; j < m; ++j, ++column)
            for (Index i = 0; i < m; ++i)
                V.col(column).segment(i * d_aug, d_aug) = R(i, j) * x.transpose();
    }
    return V;
}

Matrix<double> inverse_after_low_rank(Matrix<double> G, const Matrix<double>& V) {
    const Index size = G.rows(), k = V.cols();
    require(G.cols() == size && V.rows() == size, [&] {
        return "an inverse of shape " + shape_text(G.rows(), G.cols()) +
               " and a low-rank term of shape " + shape_text(V.rows(), V.cols()) + " disagree";
    });
    require(G.allFinite() && V.allFinite(), "the inverse and the low-rank term must be finite");
    if (k == 0) return G;
    mirror_lower(G);  // symmetric from the lower triangle, for the product G V
    const Matrix<double> Z = G * V;
    interruption_point();
    Matrix<double> S = V.transpose() * Z;
    S.diagonal().array() += 1.0;
    const Matrix<double> L = cholesky<double>(S, "I + V^T H^{-1} V").L;
    interruption_point();
    // W^T = L^{-1} Z^T, so that W W^T = Z S^{-1} Z^T
    const Matrix<double> Wt = L.triangularView<Eigen::Lower>().solve(Z.transpose());
    interruption_point();
    G.selfadjointView<Eigen::Lower>().rankUpdate(Wt.transpose(), -1.0);
    mirror_lower(G);
    return G;
}

template Matrix<double> hessian_roots<float>(const ConstMatrixMap<float>&, const float*,
                                             const ConstMatrixMap<float>&);
template Matrix<double> hessian_roots<double>(const ConstMatrixMap<double>&, const double*,
                                              const ConstMatrixMap<double>&);

}  // namespace veltor
