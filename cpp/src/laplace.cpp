#include "veltor/laplace.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "linalg.hpp"
#include "parallel.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// Rows per step of the Hessian's sums: a chunk of X and its weighted copy
// stay in L2, and each chunk is an interruption_point.
constexpr Index chunk_rows = 1024;

// The rows in double with their trailing 1, and the non-reference class
// probabilities p_ri at the means (softmax over the m logits and the
// reference's 0).
struct RowTerms {
    Matrix<double> Xa;     // n x d_aug
    Matrix<double> probs;  // n x m
    std::vector<double> weights;
};

template <class T>
RowTerms row_terms(const LaplaceInputs<T>& in) {
    const Index n = in.X.rows(), d = in.X.cols(), m = in.beta_mean.rows();
    RowTerms terms{Matrix<double>(n, d + 1), Matrix<double>(n, m),
                   std::vector<double>(static_cast<size_t>(n), 1.0)};
    const Matrix<double> beta = in.beta_mean.template cast<double>();
    const Index chunks = (n + chunk_rows - 1) / chunk_rows;
    const Index pieces = pieces_for(chunks, static_cast<double>(chunk_rows) * (d + 1) * (m + 1));
    parallel_for(pieces, [&](Index piece) {
        const Index r0 = piece * chunks / pieces * chunk_rows;
        const Index r1 = std::min(n, (piece + 1) * chunks / pieces * chunk_rows);
        for (Index c0 = r0; c0 < r1; c0 += chunk_rows) {
            interruption_point();
            const Index rows = std::min(chunk_rows, r1 - c0);
            auto Xa = terms.Xa.middleRows(c0, rows);
            Xa.leftCols(d) = in.X.middleRows(c0, rows).template cast<double>();
            Xa.col(d).setOnes();
            auto p = terms.probs.middleRows(c0, rows);
            p.noalias() = Xa * beta.transpose();
            for (Index r = 0; r < rows; ++r) {
                const double top = std::max(0.0, m > 0 ? p.row(r).maxCoeff() : 0.0);
                p.row(r) = (p.row(r).array() - top).exp();
                p.row(r) /= std::exp(-top) + p.row(r).sum();
            }
            if (in.weights)
                for (Index r = c0; r < c0 + rows; ++r)
                    terms.weights[static_cast<size_t>(r)] = static_cast<double>(in.weights[r]);
        }
    });
    return terms;
}

// Block (i, j) of H, i >= j.
struct BlockPair {
    Index i, j;
};

// The likelihood part of block (i, j) of H for every pair,
//   sum_r w_r p_ri (delta_ij - p_rj) x_r x_r^T,
// a symmetric matrix whatever the pair: its lower triangle alone is summed,
// as the symmetric rank update of the rows scaled by sqrt(|c_r|), subtracted
// where c_r = w_r p_ri (delta_ij - p_rj) is negative (j != i). The pairs are
// spread over the threads; store(pair, block) receives each block, its lower
// triangle filled.
template <class Store>
void likelihood_blocks(const RowTerms& terms, const std::vector<BlockPair>& pairs,
                       Store&& store) {
    const Index n = terms.Xa.rows(), d_aug = terms.Xa.cols();
    const Index items = static_cast<Index>(pairs.size());
    const double item_work = static_cast<double>(n) * d_aug * (d_aug + 1) / 2;
    const Index pieces = pieces_for(items, item_work);
    parallel_for(pieces, [&](Index piece) {
        Vector<double> root;
        Matrix<double> scaled, block;
        for (Index item = piece * items / pieces; item < (piece + 1) * items / pieces; ++item) {
            const BlockPair pair = pairs[static_cast<size_t>(item)];
            const bool diagonal = pair.i == pair.j;
            block.setZero(d_aug, d_aug);
            for (Index r0 = 0; r0 < n; r0 += chunk_rows) {
                interruption_point();
                const Index rows = std::min(chunk_rows, n - r0);
                auto pi = terms.probs.col(pair.i).segment(r0, rows).array();
                auto pj = terms.probs.col(pair.j).segment(r0, rows).array();
                const Eigen::Map<const Vector<double>> w(terms.weights.data() + r0, rows);
                if (diagonal)
                    root = (w.array() * pi * (1.0 - pi)).sqrt();
                else
                    root = (w.array() * pi * pj).sqrt();
                scaled = root.asDiagonal() * terms.Xa.middleRows(r0, rows);
                block.selfadjointView<Eigen::Lower>().rankUpdate(scaled.transpose(),
                                                                 diagonal ? 1.0 : -1.0);
            }
            store(pair, block);
        }
    });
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
    require(d_aug == X.cols() + 1, [&] {
        return "beta_mean has " + std::to_string(d_aug) + " columns, X has " +
               std::to_string(X.cols()) + " features (beta_mean needs one more, the bias)";
    });
    require(beta_mean.rows() >= 1, "beta_mean needs at least one class row");
    const Index size = checked_product(beta_mean.rows(), d_aug);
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
    const RowTerms terms = row_terms(in);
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
// once. Only the diagonal blocks of H^{-1} = X^T X, X = L^{-1}, are formed:
// X is lower triangular, so block i is the symmetric product of X's columns
// of class i over its rows from i d_aug on, about m^2 d_aug^3 / 4
// multiply-adds where the whole inverse takes (m d_aug)^3 / 6.
template <class T>
Matrix<T> joint_factors(Matrix<double> H, Index m, Index d_aug) {
    Matrix<double> L = cholesky<double>(H, "the posterior's Hessian").L;
    H.resize(0, 0);
    const Matrix<double> X = factor_inverse<double>(L);
    L.resize(0, 0);
    const Index size = X.rows();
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
        }
    });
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
    if (joint) return joint_factors<T>(std::move(H), m, d_aug);
    Matrix<T> factors(size, d_aug);
    for (Index i = 0; i < m; ++i)
        factors.middleRows(i * d_aug, d_aug) =
            block_factor<T>(H.middleRows(i * d_aug, d_aug));
    return factors;
}

template <class T>
Matrix<double> laplace_hessian_blocks(const LaplaceInputs<T>& in) {
    in.check();
    const Index m = in.beta_mean.rows(), d_aug = in.beta_mean.cols();
    const RowTerms terms = row_terms(in);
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
    if (joint) return joint_factors<T>(laplace_hessian(in, true), m, d_aug);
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

}  // namespace veltor
