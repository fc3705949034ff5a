// The two halves of a class step against their formulas, computed directly:
// the Polya-Gamma statistics of one class over a set of rows (and over two
// halves of the rows, which add up to the whole), the Newton step's sums
// taken from the same pass, and the damped step.
#include <doctest/doctest.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/LU>

#include "class_step.hpp"

using namespace veltor;

namespace {

struct Data {
    Matrix<double> X;          // (n, d)
    std::vector<std::int64_t> labels;
    Matrix<double> beta_mean;  // (m, d + 1)
    Matrix<double> S;          // (d + 1, d + 1)
};

Data data(Index n, Index d, Index m) {
    std::mt19937 generator(3);
    std::normal_distribution<double> normal;
    Data e{Matrix<double>(n, d), std::vector<std::int64_t>(n), Matrix<double>(m, d + 1),
           Matrix<double>(d + 1, d + 1)};
    for (Index r = 0; r < n; ++r) {
        for (Index j = 0; j < d; ++j) e.X(r, j) = normal(generator);
        e.labels[r] = r % (m + 1);
    }
    for (Index k = 0; k < m; ++k)
        for (Index j = 0; j <= d; ++j) e.beta_mean(k, j) = normal(generator);
    Matrix<double> A(d + 1, d + 1);
    for (Index i = 0; i <= d; ++i)
        for (Index j = 0; j <= d; ++j) A(i, j) = 0.3 * normal(generator);
    e.S = A * A.transpose();
    e.S.diagonal().array() += 0.1;
    return e;
}

// gram (lower triangle) and rhs of class row i (class index i + 1, the
// reference class being 0) over rows r0 .. r1-1, straight from the formulas.
PgStatistics<double> direct(const Data& e, Index i, Index r0, Index r1) {
    const Index d_aug = e.beta_mean.cols(), m = e.beta_mean.rows();
    PgStatistics<double> s{Matrix<double>::Zero(d_aug, d_aug), Vector<double>::Zero(d_aug)};
    for (Index r = r0; r < r1; ++r) {
        Vector<double> x(d_aug);
        x << e.X.row(r).transpose(), 1.0;
        long double others = 1;  // the reference class
        for (Index k = 0; k < m; ++k)
            if (k != i) others += std::exp((long double)e.beta_mean.row(k).dot(x));
        const double offset = static_cast<double>(std::log(others));
        const double psi_mean = e.beta_mean.row(i).dot(x) - offset;
        const double psi_var = x.dot(e.S * x);
        const double c = std::sqrt(psi_mean * psi_mean + psi_var + machine_eps<double>());
        const double omega = std::tanh(c / 2) / (2 * c);
        const double kappa = (e.labels[r] == i + 1 ? 1.0 : 0.0) - 0.5;
        s.gram.triangularView<Eigen::Lower>() += omega * x * x.transpose();
        s.rhs += x * (kappa + omega * offset);
    }
    return s;
}

// The Newton step's sums of class row i over every row, straight from their
// formulas (newton_step.hpp): curvature omega (1 - s) + s sech^2(c / 2) / 4
// with s = psi^2 / c^2, slope kappa - omega psi.
PgStatistics<double> direct_newton(const Data& e, Index i) {
    const Index d_aug = e.beta_mean.cols(), m = e.beta_mean.rows();
    PgStatistics<double> s{Matrix<double>::Zero(d_aug, d_aug), Vector<double>::Zero(d_aug)};
    for (Index r = 0; r < e.X.rows(); ++r) {
        Vector<double> x(d_aug);
        x << e.X.row(r).transpose(), 1.0;
        long double others = 1;
        for (Index k = 0; k < m; ++k)
            if (k != i) others += std::exp((long double)e.beta_mean.row(k).dot(x));
        const double psi = e.beta_mean.row(i).dot(x) - static_cast<double>(std::log(others));
        const double c2 = psi * psi + x.dot(e.S * x) + machine_eps<double>();
        const double c = std::sqrt(c2);
        const double omega = std::tanh(c / 2) / (2 * c);
        const double sech = 1 / std::cosh(c / 2);
        const double share = psi * psi / c2;
        const double kappa = (e.labels[r] == i + 1 ? 1.0 : 0.0) - 0.5;
        s.gram.triangularView<Eigen::Lower>() +=
            (omega * (1 - share) + share * sech * sech / 4) * x * x.transpose();
        s.rhs += x * (kappa - omega * psi);
    }
    return s;
}

PgStatistics<double> computed(const Data& e, Index i, Index r0, Index r1) {
    const Matrix<double> rows = e.X.middleRows(r0, r1 - r0);
    const RowBlocks<double> X_aug(ConstMatrixMap<double>(rows.data(), rows.rows(), rows.cols()), true);
    LogSumExpCache<double> cache(X_aug, e.beta_mean);
    return class_statistics<double>(X_aug, e.labels.data() + r0, i + 1, cache, i, e.S);
}

double distance(const PgStatistics<double>& a, const PgStatistics<double>& b) {
    const Matrix<double> gram = (a.gram - b.gram).triangularView<Eigen::Lower>();
    return std::max(gram.cwiseAbs().maxCoeff(), (a.rhs - b.rhs).cwiseAbs().maxCoeff());
}

}  // namespace

TEST_CASE("class statistics agree with their formulas and add up over parts of the rows") {
    // n = 1000: several row blocks and pieces; d_aug = 6: a narrow last tile
    const Data e = data(1000, 5, 3);
    for (Index i = 0; i < 3; ++i) {
        CAPTURE(i);
        const PgStatistics<double> whole = computed(e, i, 0, 1000);
        CHECK(distance(whole, direct(e, i, 0, 1000)) <= 1e-10);
        // rows split at 448 (not a block boundary): each part's statistics,
        // from its own cache of the same means, add up to the whole's
        PgStatistics<double> parts = computed(e, i, 0, 448);
        const PgStatistics<double> second = computed(e, i, 448, 1000);
        parts.gram += second.gram;
        parts.rhs += second.rhs;
        CHECK(distance(parts, whole) <= 1e-10);
    }
}

TEST_CASE("the statistics pass gives the Newton step's sums beside its own") {
    const Data e = data(1000, 5, 3);
    const RowBlocks<double> X_aug(ConstMatrixMap<double>(e.X.data(), e.X.rows(), e.X.cols()), true);
    for (Index i = 0; i < 3; ++i) {
        CAPTURE(i);
        LogSumExpCache<double> cache(X_aug, e.beta_mean);
        const std::array<PgStatistics<double>, 2> both = class_statistics_with_curvature<double>(
            X_aug, e.labels.data(), i + 1, cache, i, e.S);
        CHECK(distance(both[0], computed(e, i, 0, 1000)) <= 1e-12);
        CHECK(distance(both[1], direct_newton(e, i)) <= 1e-10);
    }
}

TEST_CASE_TEMPLATE("the damped step is the convex combination of the old and the new Gaussian", T,
                   float, double) {
    const Index d = 4;
    ClassPrior<T> prior{Vector<T>::LinSpaced(d, T(-1), T(1)), Matrix<T>::Identity(d, d) * T(2)};
    PgStatistics<T> stats{Matrix<T>::Identity(d, d) * T(0.5), Vector<T>::Constant(d, T(0.25))};
    stats.gram(2, 1) = T(0.125);  // the lower triangle alone is read
    const Vector<T> mean = Vector<T>::Constant(d, T(3));
    const Matrix<T> S = Matrix<T>::Identity(d, d) * T(4);
    const T alpha = T(0.25);
    const Gaussian<T> step = damped_step<T>(prior, stats, mean, S, alpha);

    Matrix<double> lower = prior.prec.template cast<double>();
    lower.template triangularView<Eigen::Lower>() += stats.gram.template cast<double>();
    const Matrix<double> prec = lower.selfadjointView<Eigen::Lower>();
    const Matrix<double> cov = prec.inverse();
    const Vector<double> m_new =
        cov * (prior.prec.template cast<double>() * prior.mean.template cast<double>() +
               stats.rhs.template cast<double>());
    const double tol = 50 * machine_eps<T>();
    CHECK((step.mean.template cast<double>() - (0.75 * mean.template cast<double>() + 0.25 * m_new))
              .cwiseAbs()
              .maxCoeff() <= tol);
    CHECK((step.cov.template cast<double>() - (0.75 * S.template cast<double>() + 0.25 * cov))
              .cwiseAbs()
              .maxCoeff() <= tol);
}
