// The pieces of a stream's fold-in against their definitions summed row by
// row: the curvature pass (its H bit for bit the Laplace Hessian's), the
// Hessian's roots and Woodbury's update of its inverse, the class moments,
// the Gauss-Hermite rule, the past rows' terms where psi is constant, the
// carried class step where it must be the batch fit's, and a small batch's
// Newton fold-in against equation (2) and the definitions.
#include <doctest/doctest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/laplace.hpp"
#include "veltor/partitioned.hpp"

using namespace veltor;

namespace {

// A random problem: X holds n rows of d features with no bias column, beta holds m class rows of
// d_aug = d + 1 coefficients, and cov stacks one d_aug x d_aug covariance per class row in that
// class's order.
struct Rows {
    Matrix<double> X, beta, cov;  // cov: m stacked d_aug x d_aug covariances
    std::vector<double> weights;
};

// Draws from a generator seeded by seed, so the same arguments always give the same problem. Each
// call below with another seed gives an independent batch of the same shape.
Rows rows(Index n, Index d, Index m, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.0, 2.0);
    // Features are standard normal and coefficients half that scale, which keeps the logits
    // moderate enough for the direct exponentials of by_rows.
    const Index d_aug = d + 1;
    Rows r{Matrix<double>(n, d), Matrix<double>(m, d_aug), Matrix<double>(m * d_aug, d_aug),
           std::vector<double>(static_cast<size_t>(n))};
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < d; ++j) r.X(i, j) = normal(generator);
    for (Index i = 0; i < m; ++i)
        for (Index j = 0; j < d_aug; ++j) r.beta(i, j) = 0.5 * normal(generator);
    for (Index i = 0; i < m; ++i) {
        Matrix<double> A(d_aug, d_aug);
        for (Index a = 0; a < d_aug; ++a)
            for (Index b = 0; b < d_aug; ++b) A(a, b) = 0.2 * normal(generator);
        r.cov.middleRows(i * d_aug, d_aug) =
            A * A.transpose() + 0.1 * Matrix<double>::Identity(d_aug, d_aug);
    }
    // Weights are drawn from [0, 2), so none is negative; the tests below set zero or negative
    // weights by hand where they need them.
    for (double& w : r.weights) w = uniform(generator);
    return r;
}

// The definitions of carried.hpp, row by row.
struct Definitions {
    // J and H are (m d_aug) square, with block (i, k) for class rows i and k; G stacks m d_aug x
    // d_aug blocks, one per class row.
    Matrix<double> J, H, G;
};

// Sums every definition one row at a time with plain exponentials and no shift by the largest
// logit, the slow reference that the chunked passes are held to. z carries the reference class's
// exp(0) = 1.
Definitions by_rows(const Rows& r) {
    const Index n = r.X.rows(), d_aug = r.X.cols() + 1, m = r.beta.rows();
    Definitions out{Matrix<double>::Zero(m * d_aug, m * d_aug),
                    Matrix<double>::Zero(m * d_aug, m * d_aug),
                    Matrix<double>::Zero(m * d_aug, d_aug)};
    for (Index row = 0; row < n; ++row) {
        Vector<double> x(d_aug);
        x.head(d_aug - 1) = r.X.row(row).transpose();
        x[d_aug - 1] = 1.0;
        const double w = r.weights[static_cast<size_t>(row)];
        const Vector<double> l = r.beta * x;
        double z = 1.0;
        for (Index k = 0; k < m; ++k) z += std::exp(l[k]);
        const Matrix<double> xx = x * x.transpose();
        for (Index i = 0; i < m; ++i) {
            // o is the log of every other class's share, the reference's included, and psi = l_i -
            // o is class i's logit against them.
            const double o = std::log(z - std::exp(l[i]));
            const double psi = l[i] - o;
            const double v = x.dot(r.cov.middleRows(i * d_aug, d_aug) * x);
            const double c = std::sqrt(psi * psi + v);
            // The Polya-Gamma mean at c, tanh(c / 2) / (2 c).
            const double omega = std::tanh(c / 2) / (2 * c);
            const double sech = 1.0 / std::cosh(c / 2);
            // The same value as pg_slope in weighted_grams.hpp: v / c^2 = 1 - psi^2 / c^2, so
            // omega v / c^2 is its omega (1 - share), and sech^2(c / 2) is taken here from cosh
            // instead of exp(-c).
            const double a = omega * v / (c * c) + (psi / c) * (psi / c) * sech * sech / 4;
            out.G.middleRows(i * d_aug, d_aug) += w * omega * xx;
            const double p_i = std::exp(l[i]) / z;
            for (Index k = 0; k < m; ++k) {
                // q = exp(l_k - o) is d o / d l_k for k != i, so -a q is a times d psi_i / d l_k,
                // which fills the off-diagonal blocks of J. p_k is the softmax probability used by
                // H's w p_i (delta_ik - p_k).
                const double q = std::exp(l[k] - o), p_k = std::exp(l[k]) / z;
                out.J.block(i * d_aug, k * d_aug, d_aug, d_aug) +=
                    w * (i == k ? a : -a * q) * xx;
                out.H.block(i * d_aug, k * d_aug, d_aug, d_aug) +=
                    w * p_i * ((i == k ? 1.0 : 0.0) - p_k) * xx;
            }
        }
    }
    return out;
}

// The largest absolute entry, the scale that turns the tolerances below into relative ones.
double largest(const Matrix<double>& a) { return a.cwiseAbs().maxCoeff(); }

// The map borrows a's storage, so a must outlive it; a block passed here becomes a temporary
// Matrix that lives only until the end of the full expression holding the call.
ConstMatrixMap<double> map(const Matrix<double>& a) { return {a.data(), a.rows(), a.cols()}; }

}  // namespace

TEST_CASE("the curvature pass is its definition, and its H is the Laplace Hessian's bit for bit") {
    // 2500 rows: three chunks of the sums, the last short
    const Rows r = rows(2500, 4, 3, 7);
    const Index d_aug = 5, m = 3;
    const CurvatureInputs<double> in{map(r.X), r.weights.data(), map(r.beta), map(r.cov)};
    // With true the Jacobian and Hessian are whole (m d_aug) square matrices. With false, as the
    // checks below show, they hold only the m diagonal blocks stacked as m d_aug x d_aug, equal
    // bit for bit to the joint ones.
    const Curvature joint = curvature<double>(in, true);
    const Definitions want = by_rows(r);
    CHECK(largest(joint.jacobian - want.J) <= 1e-11 * largest(want.J));
    CHECK(largest(joint.hessian - want.H) <= 1e-11 * largest(want.H));
    CHECK(largest(joint.pg_precision - want.G) <= 1e-11 * largest(want.G));

    // Zero, shaped as the stack of covariances, as the fourth input of the Laplace Hessian.
    const Matrix<double> zero = Matrix<double>::Zero(m * d_aug, d_aug);
    const LaplaceInputs<double> lap{map(r.X), map(r.beta), r.weights.data(), zero.data()};
    // Exact equality, not a tolerance: both passes sum the same roots chunk by chunk in a fixed
    // order, so their sums must agree in every bit.
    CHECK((laplace_hessian<double>(lap, true).array() == joint.hessian.array()).all());

    const Curvature blocks = curvature<double>(in, false);
    for (Index i = 0; i < m; ++i) {
        const auto rows_i = Eigen::seqN(i * d_aug, d_aug);
        CHECK((blocks.jacobian(rows_i, Eigen::all).array() ==
               joint.jacobian.block(i * d_aug, i * d_aug, d_aug, d_aug).array())
                  .all());
        CHECK((blocks.hessian(rows_i, Eigen::all).array() ==
               joint.hessian.block(i * d_aug, i * d_aug, d_aug, d_aug).array())
                  .all());
    }
}

// Each call carries a single fault, and the weight is restored before the NaN is set, so each
// refusal is caused by that fault alone. short_cov has 3 rows where m d_aug = 6 are needed.
TEST_CASE("the curvature pass checks its inputs") {
    Rows r = rows(20, 2, 2, 1);
    const Matrix<double> short_cov = r.cov.topRows(3);
    const auto inputs = [&](const Matrix<double>& cov, const double* weights) {
        return CurvatureInputs<double>{map(r.X), weights, map(r.beta), map(cov)};
    };
    CHECK_THROWS_AS(curvature<double>(inputs(short_cov, nullptr), true), std::invalid_argument);
    r.weights[3] = -1.0;
    CHECK_THROWS_AS(curvature<double>(inputs(r.cov, r.weights.data()), true),
                    std::invalid_argument);
    r.weights[3] = 1.0;
    r.X(2, 1) = std::nan("");
    CHECK_THROWS_AS(curvature<double>(inputs(r.cov, r.weights.data()), true),
                    std::invalid_argument);
}

TEST_CASE("the Hessian's roots give H_b, and Woodbury's update its inverse after it") {
    Rows r = rows(7, 4, 3, 11);
    // With 7 rows and 3 class rows, V has 6 m = 18 columns, not 21: the zero-weight row gives no
    // roots.
    r.weights[2] = 0.0;  // left out of the roots
    const Index d_aug = 5, m = 3, size = m * d_aug;
    const Definitions want = by_rows(r);
    const Matrix<double> V = hessian_roots<double>(map(r.X), r.weights.data(), map(r.beta));
    REQUIRE(V.rows() == size);
    CHECK(V.cols() == 6 * m);
    CHECK(largest(V * V.transpose() - want.H) <= 1e-13 * largest(want.H));

    Matrix<double> H = want.H;
    H.diagonal().array() += 2.0;
    const Rows more = rows(2, 4, 3, 12);
    const Matrix<double> W = hessian_roots<double>(map(more.X), nullptr, map(r.beta));
    const Matrix<double> G = H.llt().solve(Matrix<double>::Identity(size, size));
    // G = H^{-1}, and the update must give (H + W W^T)^{-1}, compared with the direct inverse and
    // required to be exactly symmetric.
    const Matrix<double> after = inverse_after_low_rank(G, W);
    const Matrix<double> whole =
        (H + W * W.transpose()).llt().solve(Matrix<double>::Identity(size, size));
    CHECK((after.array() == after.transpose().array()).all());
    CHECK(largest(after - whole) <= 1e-13 * largest(whole));
    // W with one row fewer than G is refused.
    CHECK_THROWS_AS(inverse_after_low_rank(G, W.topRows(size - 1)), std::invalid_argument);
    r.weights[1] = -1.0;
    CHECK_THROWS_AS(hessian_roots<double>(map(r.X), r.weights.data(), map(r.beta)),
                    std::invalid_argument);
}

TEST_CASE("class moments are the weighted sums of each class's rows") {
    const Rows r = rows(700, 3, 1, 3);
    std::vector<std::int64_t> labels(700);
    // i * 7 % 4 cycles through 0, 3, 2, 1, so classes 0 to 3 each get 175 rows and class 4 of the
    // 5 gets none; its count, sum and square must come out zero.
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int64_t>(i * 7 % 4);
    const ClassMoments got = class_moments<double>(map(r.X), labels.data(), 700,
                                                   r.weights.data(), 700, 5);  // class 4: no rows
    for (Index k = 0; k < 5; ++k) {
        double count = 0;
        Vector<double> sum = Vector<double>::Zero(3);
        Matrix<double> square = Matrix<double>::Zero(3, 3);
        for (Index i = 0; i < 700; ++i) {
            if (labels[static_cast<size_t>(i)] != k) continue;
            const double w = r.weights[static_cast<size_t>(i)];
            count += w;
            sum += w * r.X.row(i).transpose();
            square += w * r.X.row(i).transpose() * r.X.row(i);
        }
        CHECK(got.count[k] == doctest::Approx(count).epsilon(1e-13));
        CHECK((got.sum.row(k).transpose() - sum).cwiseAbs().maxCoeff() <= 1e-11);
        CHECK((got.square.middleRows(k * 3, 3) - square).cwiseAbs().maxCoeff() <= 1e-10);
    }
    // A label of 5 is outside the 5 classes 0 to 4 and is refused.
    labels[9] = 5;
    CHECK_THROWS_AS(class_moments<double>(map(r.X), labels.data(), 700, nullptr, 0, 5),
                    std::invalid_argument);
}

TEST_CASE("the Gauss-Hermite rule integrates the normal's moments") {
    const GaussHermite& rule = gauss_hermite();
    double moments[5] = {0, 0, 0, 0, 0};
    // With the standard normal's density as weight, the weights sum to 1 (p = 0) and the even
    // moments follow. The loop checks up to Z^8.
    for (int q = 0; q < GaussHermite::size; ++q)
        for (int p = 0; p < 5; ++p)
            moments[p] += rule.weight[q] * std::pow(rule.node[q], 2 * p);
    const double want[5] = {1, 1, 3, 15, 105};  // E[Z^(2p)] = (2p - 1)!!
    for (int p = 0; p < 5; ++p) CHECK(moments[p] == doctest::Approx(want[p]).epsilon(1e-13));
    // The nodes are symmetric about zero, node q mirroring node size - 1 - q.
    for (int q = 0; q < GaussHermite::size; ++q)
        CHECK(rule.node[q] == doctest::Approx(-rule.node[GaussHermite::size - 1 - q]));
}

TEST_CASE("the past rows' terms where every row of a class is the same row") {
    // Class 0 (the reference) and class 1 (row 0) seen, class 2 added as row 1;
    // identical rows per class: psi is constant and every expectation is f(psi).
    const Index d = 2, d_aug = 3;
    PastRows past;
    // Moments of three classes: class 0 with 4 copies of x0, class 1 with 6 copies of x1, class 2
    // with none.
    past.moments.count = Vector<double>::Zero(3);
    past.moments.sum = Matrix<double>::Zero(3, d);
    past.moments.square = Matrix<double>::Zero(3 * d, d);
    const Vector<double> x0 = (Vector<double>(2) << 0.5, -1.0).finished();
    const Vector<double> x1 = (Vector<double>(2) << -0.3, 2.0).finished();
    for (const auto& [k, x, n] : {std::make_tuple(0, x0, 4.0), std::make_tuple(1, x1, 6.0)}) {
        past.moments.count[k] = n;
        past.moments.sum.row(k) = n * x.transpose();
        past.moments.square.middleRows(k * d, d) = n * x * x.transpose();
    }
    // Class 1 keeps class row 0 and class 2 has row 1, marked as added; class 0 has no row.
    past.class_row = {-1, 0, -1};
    past.added = {false, true};
    Matrix<double> means(2, d_aug);
    means << 0.4, 0.2, -0.1, -0.5, 0.3, -1.0;
    Matrix<double> covs = Matrix<double>::Zero(2 * d_aug, d_aug);
    // Row 0's covariance is zero and row 1's is 0.3 I; only row 1's enters v below.
    covs.bottomRows(d_aug) = 0.3 * Matrix<double>::Identity(d_aug, d_aug);
    const PastTerms t = past_terms(past, means, covs, true, true);
    Matrix<double> gradient = Matrix<double>::Zero(2, d_aug);
    Matrix<double> J = Matrix<double>::Zero(2 * d_aug, 2 * d_aug);
    // Only the added row's psi is summed, over every past row, with target 0 because class 2 has
    // no past rows. Row 0's mean enters only through the offset o = log(1 + exp(l0)).
    for (const auto& [k, x, n] : {std::make_tuple(0, x0, 4.0), std::make_tuple(1, x1, 6.0)}) {
        Vector<double> xa(d_aug);
        xa << x, 1.0;
        // the offset over the kept row (row 0) and the reference, exactly at
        // the class's one row: the tangent is exact there
        const double l0 = means.row(0).dot(xa);
        const double o = std::log(1.0 + std::exp(l0));
        const double share = std::exp(l0) / (1.0 + std::exp(l0));
        const double psi = means.row(1).dot(xa) - o;
        const double v = xa.dot(covs.bottomRows(d_aug) * xa);
        const double c = std::sqrt(psi * psi + v);
        const double omega = std::tanh(c / 2) / (2 * c);
        const double sech = 1.0 / std::cosh(c / 2);
        const double a = omega * v / (c * c) + (psi / c) * (psi / c) * sech * sech / 4;
        // d psi / d(l0, l1): d o / d l0 is share, so psi moves by -share with l0 and by 1 with l1.
        // This makes the gradient n D_p (-1/2 - omega psi) x and the Jacobian n D_p D_q a x x^T.
        const Vector<double> D = (Vector<double>(2) << -share, 1.0).finished();
        for (Index p = 0; p < 2; ++p) {
            gradient.row(p) += n * D[p] * (-0.5 - omega * psi) * xa.transpose();
            for (Index q = 0; q < 2; ++q)
                J.block(p * d_aug, q * d_aug, d_aug, d_aug) +=
                    n * D[p] * D[q] * a * xa * xa.transpose();
        }
    }
    CHECK(largest(t.gradient - gradient) <= 1e-12 * largest(gradient));
    CHECK(largest(t.jacobian - J) <= 1e-12 * largest(J));
    // Class 1 has six past rows, so its row cannot be one that was added.
    past.added = {true, true};  // class 1's row named as added though it has rows
    CHECK_THROWS_AS(past_terms(past, means, covs, false, true), std::invalid_argument);
}

TEST_CASE("a carried prior of independent classes steps as the batch fit's class step") {
    const Index d_aug = 4, m = 2;
    // Each class row's prior is the same Gaussian with precision P0 and mean m0, and the joint
    // precision has no cross blocks.
    Matrix<double> P0 = Matrix<double>::Zero(d_aug, d_aug);
    P0.diagonal() << 1.0, 1.0, 1.0, 0.04;
    const Vector<double> m0 = (Vector<double>(4) << 0.1, -0.2, 0.0, 0.5).finished();
    Matrix<double> joint = Matrix<double>::Zero(m * d_aug, m * d_aug);
    Matrix<double> A(m * d_aug, d_aug), balance(m, d_aug);
    for (Index i = 0; i < m; ++i) {
        joint.block(i * d_aug, i * d_aug, d_aug, d_aug) = P0;
        A.middleRows(i * d_aug, d_aug) = P0;
        // Balance row i is P0 m0, so with no cross blocks conditioning on the other row's mean
        // changes nothing and the prior mean stays m0.
        balance.row(i) = (P0 * m0).transpose();
    }
    const CarriedPrior<double> prior(joint, balance, A, nullptr);
    const Rows r = rows(1, 3, m, 5);
    ClassSums<double> sums{Matrix<double>::Zero(d_aug, d_aug), Vector<double>(d_aug)};
    sums.gram = r.cov.topRows(d_aug);  // any positive semi-definite statistics
    sums.rhs << 0.3, -1.0, 0.2, 0.7;
    const Matrix<double> means = r.beta, covs = r.cov;
    // Must equal the single-class step under prior (m0, P0) for the same sums, mean and covariance
    // of row 1.
    const Gaussian<double> got = carried_class_step<double>(prior, 1, means, covs, sums, 0.6);
    const Vector<double> mean = means.row(1).transpose();
    const Matrix<double> prior_mean = m0;
    const Gaussian<double> want = class_step_with_prior<double>(
        ConstMatrixMap<double>(prior_mean.data(), d_aug, 1), map(P0), sums,
        ConstMatrixMap<double>(mean.data(), d_aug, 1), map(covs.middleRows(d_aug, d_aug)), 0.6);
    CHECK((got.mean - want.mean).cwiseAbs().maxCoeff() <= 1e-13);
    CHECK(largest(got.cov - want.cov) <= 1e-13 * largest(want.cov));
    // Row 2 does not exist when m = 2.
    CHECK_THROWS_AS(carried_class_step<double>(prior, 2, means, covs, sums, 0.6),
                    std::out_of_range);
    Matrix<double> bad = joint;
    // A negative diagonal entry means the joint precision is not positive definite, and it is
    // refused at construction.
    bad(0, 0) = -1.0;
    CHECK_THROWS_AS(CarriedPrior<double>(bad, balance, A, nullptr), LinAlgError);
}

TEST_CASE("the carried step's prior mean is conditioned on the other class rows' means") {
    const Index d_aug = 2, m = 2;
    Matrix<double> Pi(4, 4);
    Pi << 4.0, 0.5, -1.0, 0.2,  //
        0.5, 3.0, 0.3, -0.4,    //
        -0.8, 0.1, 5.0, 1.0,    //
        0.4, -0.6, 1.0, 2.0;
    const Matrix<double> A = (Matrix<double>(4, 2) << 2, 0, 0, 2, 3, 0, 0, 3).finished();
    const Matrix<double> centre = (Matrix<double>(2, 2) << 0.3, -0.1, 0.7, 0.2).finished();
    Matrix<double> balance(m, d_aug);
    // balance = Pi times the flattened centre, so centre is the point at which balance is Pi's.
    const Vector<double> h = Pi * Eigen::Map<const Vector<double>>(centre.data(), 4);
    balance << h[0], h[1], h[2], h[3];
    const CarriedPrior<double> prior(Pi, balance, A, nullptr);
    const Matrix<double> means = (Matrix<double>(2, 2) << 1.0, 2.0, -1.5, 0.5).finished();
    // b_0 = Pi_00 M_0 - Pi_01 (m_1 - M_1): [Pi (M' - M)]_0 = Pi_00 (m_0 - mean_0) with the rest moved
    const Vector<double> want = Pi.block(0, 0, 2, 2) * centre.row(0).transpose() -
                                Pi.block(0, 2, 2, 2) * (means.row(1) - centre.row(1)).transpose();
    // balance_0 = Pi_00 c_0 + Pi_01 c_1, so subtracting Pi_01 times the other row's mean m_1 gives
    // Pi_00 c_0 - Pi_01 (m_1 - c_1). means row 0 plays no part.
    CHECK((prior.conditional_balance(0, means) - want).cwiseAbs().maxCoeff() <= 1e-14);
}

TEST_CASE("a small batch's Newton fold-in solves (2) and adds the batch's curvature") {
    const Index d = 3, d_aug = 4, m = 2, n = 3;
    // a carried state: P0 plus an earlier batch's curvature, at means M
    const Rows past = rows(30, d, m, 11);
    const Definitions earlier = by_rows(past);
    Matrix<double> P0 = Matrix<double>::Zero(d_aug, d_aug);
    P0.diagonal() << 1.0, 1.0, 1.0, 0.04;
    // The carried state: the earlier batch's Jacobian, Hessian and PG precisions, each with P0
    // added once per class row.
    Matrix<double> Pi = earlier.J, H = earlier.H, A = earlier.G;
    for (Index i = 0; i < m; ++i) {
        Pi.block(i * d_aug, i * d_aug, d_aug, d_aug) += P0;
        H.block(i * d_aug, i * d_aug, d_aug, d_aug) += P0;
        A.middleRows(i * d_aug, d_aug) += P0;
    }
    const Matrix<double> M = past.beta;
    Matrix<double> balance(m, d_aug);
    // Balance is Pi times the flattened M, so equation (2) measures the move away from M.
    const Vector<double> flat = Pi * Eigen::Map<const Vector<double>>(M.data(), m * d_aug);
    for (Index i = 0; i < m; ++i) balance.row(i) = flat.segment(i * d_aug, d_aug).transpose();
    Rows batch = rows(n, d, m, 12);
    const std::int64_t labels[n] = {3, 1, 7};  // class rows are classes 3 and 7; 1 the reference
    const std::int64_t classes[m] = {3, 7};
    const BatchRows<double> in{map(batch.X), labels, classes, m, batch.weights.data()};
    const FoldedBatch out = fold_in_batch<double>(in, Pi, balance, A, H, Matrix<double>(),
                                                  Matrix<double>(), true, 1e-13, 50);
    // REQUIRE stops the case here, so nothing below is checked on an unconverged result.
    REQUIRE(out.converged);
    CHECK(out.steps <= 10);
    // (2) at the result: [Pi (M' - M)]_i = sum_r w_r x_r (z_ri - 1/2 - omega_ri psi_ri)
    Vector<double> left = Pi * Eigen::Map<const Vector<double>>(
                                   Matrix<double>(out.means - M).data(), m * d_aug);
    Vector<double> right = Vector<double>::Zero(m * d_aug);
    for (Index r = 0; r < n; ++r) {
        Vector<double> x(d_aug);
        x << batch.X.row(r).transpose(), 1.0;
        const Vector<double> l = out.means * x;
        const double z = 1.0 + l.array().exp().sum();
        for (Index i = 0; i < m; ++i) {
            // The target is 1 for the class the row is labelled with; the reference-labelled row
            // counts against both class rows.
            const double psi = l[i] - std::log(z - std::exp(l[i]));
            const double v = x.dot(out.covs.middleRows(i * d_aug, d_aug) * x);
            const double c = std::sqrt(psi * psi + v);
            const double omega = std::tanh(c / 2) / (2 * c);
            const double target = labels[r] == classes[i] ? 1.0 : 0.0;
            right.segment(i * d_aug, d_aug) +=
                batch.weights[static_cast<size_t>(r)] * (target - 0.5 - omega * psi) * x;
        }
    }
    CHECK(largest(left - right) <= 1e-10 * largest(right));
    // the precisions gain the batch's definitions at the result
    batch.beta = out.means;
    batch.cov = out.covs;
    const Definitions added = by_rows(batch);
    CHECK(largest(out.precision - Pi - added.J) <= 1e-12 * largest(added.J));
    CHECK(largest(out.hessian - H - added.H) <= 1e-12 * largest(added.H));
    CHECK(largest(out.pg_precision - A - added.G) <= 1e-12 * largest(added.G));
    // Pi^{-1} (computed whole, then followed) is the inverse of Pi after the batch, and
    // the same fold-in from it gives the same means
    const Matrix<double> eye = Matrix<double>::Identity(m * d_aug, m * d_aug);
    // Kept because the call asked for it; it must invert the precision after the batch, not
    // before.
    CHECK(largest(out.precision * out.precision_inverse - eye) <= 1e-12);
    // Given Pi^{-1} and not asked to keep it, the fold-in must still reach the same means and the
    // same inverse after the batch.
    const FoldedBatch given = fold_in_batch<double>(in, Pi, balance, A, H, Matrix<double>(),
                                                    Pi.inverse(), false, 1e-13, 50);
    CHECK(largest(given.means - out.means) <= 1e-12 * largest(out.means));
    CHECK(largest(given.precision_inverse - out.precision_inverse) <=
          1e-12 * largest(out.precision_inverse));
    // neither given nor kept: Pi's LU factors solve, the same means, no Pi^{-1}
    const FoldedBatch solved = fold_in_batch<double>(in, Pi, balance, A, H, Matrix<double>(),
                                                     Matrix<double>(), false, 1e-13, 50);
    CHECK(largest(solved.means - out.means) <= 1e-12 * largest(out.means));
    // Without a given inverse and with keeping off, no inverse is returned.
    CHECK(solved.precision_inverse.size() == 0);
    // S_i = (A_i + G_i)^{-1}
    for (Index i = 0; i < m; ++i) {
        // Each covariance times its stacked PG precision block must be the identity.
        const Matrix<double> product =
            out.covs.middleRows(i * d_aug, d_aug) * out.pg_precision.middleRows(i * d_aug, d_aug);
        CHECK(largest(product - Matrix<double>::Identity(d_aug, d_aug)) <= 1e-10);
    }
    // refusals: shapes that disagree, negative weights
    CHECK_THROWS_AS(fold_in_batch<double>(in, Pi.topRows(4), balance, A, H, Matrix<double>(),
                                          Matrix<double>(), false, 1e-8, 50),
                    std::invalid_argument);
    CHECK_THROWS_AS(fold_in_batch<double>(in, Pi, balance, A, H.leftCols(4), Matrix<double>(),
                                          Matrix<double>(), false, 1e-8, 50),
                    std::invalid_argument);
    CHECK_THROWS_AS(fold_in_batch<double>(in, Pi, balance, A, H, Matrix<double>(),
                                          Pi.topRows(4), false, 1e-8, 50),
                    std::invalid_argument);
    // The same rows with one negative weight must be refused.
    batch.weights[0] = -1.0;
    const BatchRows<double> negative{map(batch.X), labels, classes, m, batch.weights.data()};
    CHECK_THROWS_AS(
        fold_in_batch<double>(negative, Pi, balance, A, H, Matrix<double>(), Matrix<double>(),
                              false, 1e-8, 50),
        std::invalid_argument);
}
