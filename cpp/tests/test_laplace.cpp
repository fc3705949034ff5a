// The Laplace Hessian against its definition summed row by row, over several
// row chunks and column tiles (the pieces the threads share), and the checks
// of its inputs.
#include <doctest/doctest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "veltor/errors.hpp"
#include "veltor/laplace.hpp"

using namespace veltor;

namespace {

// X has no bias column; each row of beta has d + 1 coefficients with the bias last, one row per
// non-reference class.
struct Problem {
    Matrix<double> X, beta, prior;  // prior: m stacked d_aug x d_aug blocks
    std::vector<double> weights;
};

// A fixed seed makes the data reproducible. The 0.3 scale keeps the logits small. Prior block i
// has diagonal 1 + i, so the blocks differ and a block placed in the wrong spot would show.
// Weights are uniform in [0, 2).
Problem problem(Index n, Index d, Index m, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.0, 2.0);
    Problem p{Matrix<double>(n, d), Matrix<double>(m, d + 1),
              Matrix<double>::Zero(m * (d + 1), d + 1),
              std::vector<double>(static_cast<size_t>(n))};
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < d; ++j) p.X(i, j) = normal(generator);
    for (Index i = 0; i < m; ++i)
        for (Index j = 0; j <= d; ++j) p.beta(i, j) = 0.3 * normal(generator);
    for (Index i = 0; i < m; ++i)
        p.prior.block(i * (d + 1), 0, d + 1, d + 1).diagonal().setConstant(1.0 + i);
    for (double& w : p.weights) w = uniform(generator);
    return p;
}

// A null weights pointer means unweighted, and the reference treats that as a weight of 1 per row.
// The maps view p's storage, so p must outlive the returned inputs.
LaplaceInputs<double> inputs(const Problem& p, bool weighted) {
    return {ConstMatrixMap<double>(p.X.data(), p.X.rows(), p.X.cols()),
            ConstMatrixMap<double>(p.beta.data(), p.beta.rows(), p.beta.cols()),
            weighted ? p.weights.data() : nullptr, p.prior.data()};
}

// sum_r w_r (diag(p_r) - p_r p_r^T) kron x_r x_r^T + blockdiag(P0), a row at a time.
Matrix<double> hessian_by_rows(const Problem& p, bool weighted) {
    const Index n = p.X.rows(), d_aug = p.X.cols() + 1, m = p.beta.rows();
    Matrix<double> H = Matrix<double>::Zero(m * d_aug, m * d_aug);
    for (Index r = 0; r < n; ++r) {
        Vector<double> x(d_aug);
        x.head(d_aug - 1) = p.X.row(r).transpose();
        x[d_aug - 1] = 1.0;
        // The reference class has logit 0, which is where the 1 in the denominator comes from. exp
        // is taken unshifted, which is fine only because the logits are small.
        Vector<double> e = (p.beta * x).array().exp();
        const Vector<double> prob = e / (1.0 + e.sum());
        const double w = weighted ? p.weights[static_cast<size_t>(r)] : 1.0;
        for (Index i = 0; i < m; ++i)
            for (Index j = 0; j < m; ++j)
                H.block(i * d_aug, j * d_aug, d_aug, d_aug) +=
                    w * prob[i] * ((i == j ? 1.0 : 0.0) - prob[j]) * (x * x.transpose());
    }
    // The prior is added only to the diagonal blocks.
    for (Index i = 0; i < m; ++i)
        H.block(i * d_aug, i * d_aug, d_aug, d_aug) += p.prior.middleRows(i * d_aug, d_aug);
    return H;
}

}  // namespace

TEST_CASE("the Hessian is its definition over several row chunks and column tiles") {
    // 2500 rows make chunks of 1024 + 1024 + 452. d_aug = 71 makes one full 64-column tile plus a
    // 7-column tail.
    const Problem p = problem(2500, 70, 3, 7);  // chunks of 1024 rows, tiles of 64 columns
    for (const bool weighted : {false, true}) {
        CAPTURE(weighted);
        const Matrix<double> expected = hessian_by_rows(p, weighted);
        const Matrix<double> joint = laplace_hessian(inputs(p, weighted), true);
        // The tolerance is relative to the largest entry of the reference Hessian.
        const double scale = expected.cwiseAbs().maxCoeff();
        CHECK((joint - expected).cwiseAbs().maxCoeff() <= 1e-12 * scale);
        // In the per-class form, the off-diagonal blocks must be exactly zero, not merely small.
        const Matrix<double> per_class = laplace_hessian(inputs(p, weighted), false);
        for (Index i = 0; i < 3; ++i)
            for (Index j = 0; j < 3; ++j) {
                const auto block = per_class.block(i * 71, j * 71, 71, 71);
                if (i == j)
                    CHECK((block - expected.block(i * 71, j * 71, 71, 71)).cwiseAbs().maxCoeff() <=
                          1e-12 * scale);
                else
                    CHECK(block.isZero(0));
            }
    }
}

TEST_CASE("bad inputs are refused") {
    Problem p = problem(20, 3, 2, 1);
    // Each fault is undone before the next one is set, so every check trips exactly one refusal.
    p.weights[4] = -1.0;
    CHECK_THROWS_AS(laplace_covariance_factors(inputs(p, true), true), std::invalid_argument);
    p.weights[4] = 1.0;
    p.X(2, 1) = std::nan("");
    CHECK_THROWS_AS(laplace_covariance_factors(inputs(p, true), false), std::invalid_argument);
    p.X(2, 1) = 0.0;
    // Multiplying the prior by -50 makes its blocks far from positive definite. The sum is then
    // refused by the factorisation in both the joint and the per-class form.
    p.prior *= -50.0;
    CHECK_THROWS_AS(laplace_covariance_factors(inputs(p, true), true), LinAlgError);
    CHECK_THROWS_AS(laplace_covariance_factors(inputs(p, true), false), LinAlgError);
}

TEST_CASE("factors from a Hessian summed over parts of the rows are the in-memory factors") {
    const Problem p = problem(300, 4, 3, 3);
    const Index m = 3, d_aug = 5;
    for (const bool joint : {true, false}) {
        CAPTURE(joint);
        const Matrix<double> want = laplace_covariance_factors(inputs(p, true), joint);
        // the whole Hessian (its parts are checked above) with the prior, as summed elsewhere
        const Matrix<double> H = laplace_hessian(inputs(p, true), joint);
        Matrix<double> summed = H;
        // The per-class form takes the m diagonal blocks stacked as (m d_aug, d_aug). resize drops
        // the contents, and the loop refills them from H. laplace_hessian_blocks must match that
        // stack bitwise.
        if (!joint) {
            summed.resize(m * d_aug, d_aug);
            for (Index i = 0; i < m; ++i)
                summed.middleRows(i * d_aug, d_aug) = H.block(i * d_aug, i * d_aug, d_aug, d_aug);
            CHECK(laplace_hessian_blocks(inputs(p, true)) == summed);
        }
        const Matrix<double> got = laplace_factors_from_hessian<double>(summed, m, d_aug, joint);
        CHECK((got - want).cwiseAbs().maxCoeff() <= 1e-13 * want.cwiseAbs().maxCoeff());
        // A stack of only d_aug rows is the wrong shape for m = 3 blocks.
        CHECK_THROWS_AS(laplace_factors_from_hessian<double>(summed.topRows(d_aug), m, d_aug,
                                                             joint),
                        std::invalid_argument);
        // A NaN is refused as a bad argument, while a finite -1e6 on the diagonal passes that
        // check and then fails the factorisation.
        summed(0, 0) = std::nan("");
        CHECK_THROWS_AS(laplace_factors_from_hessian<double>(summed, m, d_aug, joint),
                        std::invalid_argument);
        summed(0, 0) = -1e6;
        CHECK_THROWS_AS(laplace_factors_from_hessian<double>(summed, m, d_aug, joint),
                        LinAlgError);
    }
}
