#include "veltor/laplace.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "linalg.hpp"
#include "parallel.hpp"
#include "weighted_grams.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// The likelihood part of block (i, j) of H for every pair,
//   sum_r w_r p_ri (delta_ij - p_rj) x_r x_r^T,
// a symmetric matrix whatever the pair: its lower triangle alone is summed,
// as the symmetric rank update of the rows scaled by sqrt(|c_r|), subtracted
// where c_r = w_r p_ri (delta_ij - p_rj) is negative (j != i). The pairs are
// spread over the threads; store(pair, block) receives each block, its lower
// triangle filled.
template <class Store>
void likelihood_blocks(const SoftmaxRows& terms, const std::vector<BlockPair>& pairs,
                       Store&& store) {
    weighted_grams(
        terms.Xa, pairs,
        [&](const BlockPair& pair, Index r0, Index rows, Vector<double>& root) {
            return hessian_roots(terms, pair, r0, rows, root);
        },
        store);
}

template <class T>
SoftmaxRows row_terms(const LaplaceInputs<T>& in) {
    return softmax_rows<T>(in.X, in.beta_mean, in.weights);
}

template <class T>
Matrix<double> prior_block(const LaplaceInputs<T>& in, Index i) {
    const Index d_aug = in.beta_mean.cols();
    return ConstMatrixMap<T>(in.prior_prec + i * d_aug * d_aug, d_aug, d_aug)
        .template cast<double>();
}

// The lower Cholesky factor of a symmetric matrix, rounded to T.
template <class T>
Matrix<T> factor_in(const Matrix<double>& cov, const std::string& what) {
    return cholesky<double>(cov, what).L.template cast<T>();
}

}  // namespace

template <class T>
void LaplaceInputs<T>::check() const {
    const Index n = X.rows(), d_aug = beta_mean.cols();
    const Index size = class_rows_size(X.cols(), beta_mean.rows(), d_aug);
    checked_product(size, size);
    require(X.allFinite() && beta_mean.allFinite(), "X and beta_mean must be finite");
    if (weights)
        for (Index r = 0; r < n; ++r)
            require(std::isfinite(weights[r]) && weights[r] >= T(0),
                    "sample weights must be finite and non-negative");
    const ConstVectorMap<T> prec(prior_prec, beta_mean.rows() * d_aug * d_aug);
    require(prec.allFinite(), "the prior precisions must be finite");
}

template <class T>
Matrix<double> laplace_hessian(const LaplaceInputs<T>& in, bool joint) {
    in.check();
    const Index m = in.beta_mean.rows(), d_aug = in.beta_mean.cols();
    const Index size = checked_product(m, d_aug);
    const SoftmaxRows terms = row_terms(in);
    Matrix<double> H = Matrix<double>::Zero(size, size);
    std::vector<BlockPair> pairs;
    for (Index i = 0; i < m; ++i)
        for (Index j = joint ? 0 : i; j <= i; ++j) pairs.push_back({i, j});
    likelihood_blocks(terms, pairs, [&](const BlockPair& p, const Matrix<double>& block) {
        H.block(p.i * d_aug, p.j * d_aug, d_aug, d_aug) = block.selfadjointView<Eigen::Lower>();
    });
    for (Index i = 0; i < m; ++i) {
        H.block(i * d_aug, i * d_aug, d_aug, d_aug) += prior_block(in, i);
        for (Index j = 0; j < i; ++j)
            H.block(j * d_aug, i * d_aug, d_aug, d_aug) =
                H.block(i * d_aug, j * d_aug, d_aug, d_aug).transpose();
    }
    return H;
}

namespace {

// Factors from the whole Hessian: cholesky reads H's lower triangle; H is
// freed once factorised, so that at most two (m d_aug)^2 matrices live at
// once (three when the whole inverse is kept). Only the diagonal blocks of
// H^{-1} = X^T X, X = L^{-1}, are formed for the factors: X is lower
// triangular, so block i is the symmetric product of X's columns of class i
// over its rows from i d_aug on, about m^2 d_aug^3 / 4 multiply-adds where
// the whole inverse takes (m d_aug)^3 / 6. With `inverse`, the whole X^T X
// is formed too (its lower triangle by panels of X's rows, then mirrored),
// its diagonal blocks those factorised.
template <class T>
Matrix<T> joint_factors(Matrix<double> H, Index m, Index d_aug, Matrix<double>* inverse) {
    Matrix<double> L = cholesky<double>(H, "the posterior's Hessian").L;
    H.resize(0, 0);
    const Matrix<double> X = factor_inverse<double>(L);
    L.resize(0, 0);
    const Index size = X.rows();
    if (inverse) {
        inverse->setZero(size, size);
        for (Index r0 = 0; r0 < size; r0 += panel_width) {
            interruption_point();
            const Index r1 = std::min(r0 + panel_width, size);
            inverse->topLeftCorner(r1, r1).selfadjointView<Eigen::Lower>().rankUpdate(
                X.block(r0, 0, r1 - r0, r1).transpose());
        }
    }
    Matrix<T> factors(checked_product(m, d_aug), d_aug);
    const double class_work = static_cast<double>(size) * d_aug * d_aug / 2;
    const Index pieces = pieces_for(m, class_work);
    parallel_for(pieces, [&](Index piece) {
        Matrix<double> cov;
        for (Index i = piece * m / pieces; i < (piece + 1) * m / pieces; ++i) {
            interruption_point();
            const Index r0 = i * d_aug;
            cov.setZero(d_aug, d_aug);
            cov.selfadjointView<Eigen::Lower>().rankUpdate(
                X.block(r0, r0, size - r0, d_aug).transpose());
            factors.middleRows(r0, d_aug) = factor_in<T>(cov, "a Laplace covariance");
            if (inverse)  // the block factorised, rounded as it was
                inverse->block(r0, r0, d_aug, d_aug).triangularView<Eigen::Lower>() = cov;
        }
    });
    if (inverse)
        for (Index i = 0; i < size; ++i)
            inverse->row(i).tail(size - i - 1) = inverse->col(i).tail(size - i - 1);
    return factors;
}

// The factor of the inverse of a class's Hessian block H_ii.
template <class T>
Matrix<T> block_factor(const Matrix<double>& H_ii) {
    const Matrix<double> cov =
        inverse_from_factor<double>(cholesky<double>(H_ii, "a class's Hessian block").L);
    return factor_in<T>(cov, "a Laplace covariance");
}

}  // namespace

template <class T>
Matrix<T> laplace_factors_from_hessian(Matrix<double> H, Index m, Index d_aug, bool joint) {
    require(m >= 1 && d_aug >= 1, "a Hessian needs at least one class row and one coefficient");
    const Index size = checked_product(m, d_aug);
    require(H.rows() == size && H.cols() == (joint ? size : d_aug), [&] {
        return "a Hessian of " + std::to_string(m) + " class rows of " + std::to_string(d_aug) +
               " coefficients must have shape " + shape_text(size, joint ? size : d_aug) +
               ", got " + shape_text(H.rows(), H.cols());
    });
    require(H.allFinite(), "the Hessian must be finite");
    if (joint) return joint_factors<T>(std::move(H), m, d_aug, nullptr);
    Matrix<T> factors(size, d_aug);
    for (Index i = 0; i < m; ++i)
        factors.middleRows(i * d_aug, d_aug) =
            block_factor<T>(H.middleRows(i * d_aug, d_aug));
    return factors;
}

template <class T>
LaplaceInverse<T> laplace_inverse_from_hessian(Matrix<double> H, Index m, Index d_aug) {
    require(m >= 1 && d_aug >= 1, "a Hessian needs at least one class row and one coefficient");
    const Index size = checked_product(m, d_aug);
    require(H.rows() == size && H.cols() == size, [&] {
        return "a Hessian of " + std::to_string(m) + " class rows of " + std::to_string(d_aug) +
               " coefficients must have shape " + shape_text(size, size) + ", got " +
               shape_text(H.rows(), H.cols());
    });
    require(H.allFinite(), "the Hessian must be finite");
    LaplaceInverse<T> out;
    out.factors = joint_factors<T>(std::move(H), m, d_aug, &out.inverse);
    return out;
}

template <class T>
Matrix<T> laplace_factors_from_inverse(const ConstMatrixMap<double>& inverse, Index m,
                                       Index d_aug) {
    require(m >= 1 && d_aug >= 1, "an inverse Hessian needs at least one class row");
    const Index size = checked_product(m, d_aug);
    require(inverse.rows() == size && inverse.cols() == size, [&] {
        return "the inverse Hessian of " + std::to_string(m) + " class rows of " +
               std::to_string(d_aug) + " coefficients must have shape " +
               shape_text(size, size) + ", got " + shape_text(inverse.rows(), inverse.cols());
    });
    Matrix<T> factors(size, d_aug);
    for (Index i = 0; i < m; ++i) {
        interruption_point();
        const Matrix<double> cov = inverse.block(i * d_aug, i * d_aug, d_aug, d_aug);
        require(cov.allFinite(), "the inverse Hessian must be finite");
        factors.middleRows(i * d_aug, d_aug) = factor_in<T>(cov, "a Laplace covariance");
    }
    return factors;
}

template <class T>
Matrix<double> laplace_hessian_blocks(const LaplaceInputs<T>& in) {
    in.check();
    const Index m = in.beta_mean.rows(), d_aug = in.beta_mean.cols();
    const SoftmaxRows terms = row_terms(in);
    Matrix<double> blocks(checked_product(m, d_aug), d_aug);
    std::vector<BlockPair> pairs;
    for (Index i = 0; i < m; ++i) pairs.push_back({i, i});
    likelihood_blocks(terms, pairs, [&](const BlockPair& p, const Matrix<double>& block) {
        blocks.middleRows(p.i * d_aug, d_aug) = block.selfadjointView<Eigen::Lower>();
    });
    for (Index i = 0; i < m; ++i) blocks.middleRows(i * d_aug, d_aug) += prior_block(in, i);
    return blocks;
}

template <class T>
Matrix<T> laplace_covariance_factors(const LaplaceInputs<T>& in, bool joint) {
    const Index m = in.beta_mean.rows(), d_aug = in.beta_mean.cols();
    if (joint) return joint_factors<T>(laplace_hessian(in, true), m, d_aug, nullptr);
    return laplace_factors_from_hessian<T>(laplace_hessian_blocks(in), m, d_aug, false);
}

template struct LaplaceInputs<float>;
template struct LaplaceInputs<double>;
template Matrix<double> laplace_hessian<float>(const LaplaceInputs<float>&, bool);
template Matrix<double> laplace_hessian<double>(const LaplaceInputs<double>&, bool);
template Matrix<float> laplace_covariance_factors<float>(const LaplaceInputs<float>&, bool);
template Matrix<double> laplace_covariance_factors<double>(const LaplaceInputs<double>&, bool);
template Matrix<double> laplace_hessian_blocks<float>(const LaplaceInputs<float>&);
template Matrix<double> laplace_hessian_blocks<double>(const LaplaceInputs<double>&);
template Matrix<float> laplace_factors_from_hessian<float>(Matrix<double>, Index, Index, bool);
template Matrix<double> laplace_factors_from_hessian<double>(Matrix<double>, Index, Index, bool);
template LaplaceInverse<float> laplace_inverse_from_hessian<float>(Matrix<double>, Index, Index);
template LaplaceInverse<double> laplace_inverse_from_hessian<double>(Matrix<double>, Index, Index);
template Matrix<float> laplace_factors_from_inverse<float>(const ConstMatrixMap<double>&, Index,
                                                           Index);
template Matrix<double> laplace_factors_from_inverse<double>(const ConstMatrixMap<double>&, Index,
                                                             Index);

}  // namespace veltor
