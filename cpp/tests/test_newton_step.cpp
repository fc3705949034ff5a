// The safeguarded Newton mean step against the class objective it climbs: with
// the offsets and predictor variances held fixed, repeated steps climb f and
// reach its stationary point, where the gradient, computed directly, vanishes;
// and a candidate that f rates higher is kept.
#include <doctest/doctest.h>

#include <cmath>
#include <random>
#include <vector>

#include "newton_step.hpp"
#include "pg_statistics.hpp"
#include "row_blocks.hpp"

using namespace veltor;

namespace {

// One binary class's rows, with a per-row offset and predictor variance that the steps below hold
// fixed while only the mean moves.
struct Problem {
    Matrix<double> X;  // (n, d), the last column ones
    std::vector<std::int64_t> labels;
    std::vector<double> offset, psi_var;
};

// The fixed seed makes every run draw the same rows. Label 1 comes with probability 1 / (1 +
// exp(-(2 x_0 - x_1 + 0.5))), so a row with x_0 = x_1 = 0 is labelled 1 with probability about
// 0.62. Each variance lies in [0.05, 0.15), so c below is never zero.
Problem problem(Index n) {
    std::mt19937 generator(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Problem p{Matrix<double>(n, 3), std::vector<std::int64_t>(n), std::vector<double>(n),
              std::vector<double>(n)};
    for (Index r = 0; r < n; ++r) {
        p.X(r, 0) = normal(generator);
        p.X(r, 1) = normal(generator);
        p.X(r, 2) = 1.0;
        const double logit = 2.0 * p.X(r, 0) - p.X(r, 1) + 0.5;
        p.labels[r] = uniform(generator) < 1.0 / (1.0 + std::exp(-logit)) ? 1 : 0;
        p.offset[r] = 0.3 * normal(generator);
        p.psi_var[r] = 0.05 + 0.1 * uniform(generator);
    }
    return p;
}

// The gradient of f at m, straight from its formula.
Vector<double> gradient(const Problem& p, const ClassPrior<double>& prior,
                        const Vector<double>& m) {
    // The prior's pull, -P (m - mean), plus each row's x_r (kappa - omega psi), where omega =
    // tanh(c/2) / (2c) is the Pólya-Gamma mean at c = sqrt(psi^2 + var). This leaves out the eps
    // that the loops below add under the root, which is far too small to matter against var >=
    // 0.05.
    Vector<double> g = -prior.prec * (m - prior.mean);
    for (Index r = 0; r < p.X.rows(); ++r) {
        const double psi = p.X.row(r).dot(m) - p.offset[r];
        const double c = std::sqrt(psi * psi + p.psi_var[r]);
        const double omega = std::tanh(c / 2) / (2 * c);
        const double kappa = (p.labels[r] == 1 ? 1.0 : 0.0) - 0.5;
        g += p.X.row(r).transpose() * (kappa - omega * psi);
    }
    return g;
}

}  // namespace

TEST_CASE("Newton steps climb the class objective to its stationary point") {
    const Problem p = problem(300);
    // false, because X already carries its column of ones; the three columns match the three
    // entries of the mean.
    const RowBlocks<double> X_aug(ConstMatrixMap<double>(p.X.data(), p.X.rows(), 3), false);
    // The row arrays span whole blocks, the short last one included. Rows past n keep zero.
    const Index padded = X_aug.blocks() * RowBlocks<double>::block_rows;
    ClassPrior<double> prior{Vector<double>::Constant(3, 0.1), Matrix<double>::Identity(3, 3)};
    // A wider prior on the intercept than on the two slopes.
    prior.prec(2, 2) = 0.04;
    std::vector<double> psi_mean(padded, 0.0), offset(padded, 0.0), psi_var(padded, 0.0),
        omega(padded, 0.0);
    std::copy(p.offset.begin(), p.offset.end(), offset.begin());
    std::copy(p.psi_var.begin(), p.psi_var.end(), psi_var.begin());
    // PassRows holds pointers into these vectors, so rewriting psi_mean and omega inside the loop
    // changes what each call sees without building it again.
    const PassRows<double> rows{psi_mean.data(), psi_var.data(), offset.data(), omega.data()};

    Vector<double> m = Vector<double>::Zero(3);
    // Minus infinity lets the first check pass whatever f is.
    double f_before = -INFINITY;
    for (int step = 0; step < 8; ++step) {
        // the pass's row values at m (the offsets and variances fixed)
        for (Index r = 0; r < p.X.rows(); ++r) {
            psi_mean[r] = p.X.row(r).dot(m) - offset[r];
            // The eps under the root is added here as the pass adds it, so these row values match
            // the pass's own.
            const double c = std::sqrt(psi_mean[r] * psi_mean[r] + psi_var[r] +
                                       machine_eps<double>());
            pg_expected_omega<double>(&c, &omega[r], 1);
        }
        // class_objective takes the means one class per row, so m becomes a 1 x 3 matrix and
        // value[0] is this class's f.
        const Matrix<double> at_m = m.transpose();
        const double f = class_objective<double>(X_aug, p.labels.data(), 1, nullptr, rows, prior,
                                                 at_m, 1024)
                             .value[0];
        // Once the steps have converged, f may only waver by rounding, so the check allows a
        // relative 1e-12.
        CHECK(f >= f_before - 1e-12 * std::abs(f));
        f_before = f;
        const PgStatistics<double> sums =
            newton_sums<double>(X_aug, p.labels.data(), 1, nullptr, rows, false, 1024);
        // m is offered both as the start and as the candidate, so nothing competes with the step
        // that starts at m.
        m = newton_mean<double>(sums, X_aug, p.labels.data(), 1, nullptr, rows, prior, m, m, 1024);
    }
    // The gradient is computed by the formula above, outside the library, so its vanishing
    // confirms the stationary point independently.
    CHECK(gradient(p, prior, m).norm() < 1e-9);
    // Only the signs and rough sizes of the generating logit are checked, because the prior, the
    // offsets and the sampling noise move the exact values.
    CHECK(m[0] > 0.5);  // the signal: logit 2 x_0 - x_1 + 0.5
    CHECK(m[1] < -0.2);
}

TEST_CASE("a candidate the objective rates higher than the Newton step is kept") {
    const Problem p = problem(200);
    const RowBlocks<double> X_aug(ConstMatrixMap<double>(p.X.data(), p.X.rows(), 3), false);
    const Index padded = X_aug.blocks() * RowBlocks<double>::block_rows;
    const ClassPrior<double> prior{Vector<double>::Zero(3), Matrix<double>::Identity(3, 3)};
    std::vector<double> psi_mean(padded, 0.0), offset(padded, 0.0), psi_var(padded, 0.0),
        omega(padded, 0.0);
    std::copy(p.offset.begin(), p.offset.end(), offset.begin());
    std::copy(p.psi_var.begin(), p.psi_var.end(), psi_var.begin());
    const PassRows<double> rows{psi_mean.data(), psi_var.data(), offset.data(), omega.data()};
    // Recomputes the pass's row values at m, then takes one safeguarded step from m with
    // `candidate` offered as an alternative.
    const auto newton_from = [&](const Vector<double>& m, const Vector<double>& candidate) {
        for (Index r = 0; r < p.X.rows(); ++r) {
            psi_mean[r] = p.X.row(r).dot(m) - offset[r];
            const double c =
                std::sqrt(psi_mean[r] * psi_mean[r] + psi_var[r] + machine_eps<double>());
            pg_expected_omega<double>(&c, &omega[r], 1);
        }
        const PgStatistics<double> sums =
            newton_sums<double>(X_aug, p.labels.data(), 1, nullptr, rows, false, 1024);
        return newton_mean<double>(sums, X_aug, p.labels.data(), 1, nullptr, rows, prior, m,
                                   candidate, 1024);
    };
    // f's maximum, from the prior's mean
    Vector<double> optimum = Vector<double>::Zero(3);
    for (int step = 0; step < 30; ++step) optimum = newton_from(optimum, optimum);
    // REQUIRE, because the two checks below are only meaningful if this point really is f's
    // maximum.
    REQUIRE(gradient(p, prior, optimum).norm() < 1e-9);
    // from far out, one Newton step lands elsewhere; offered the maximum, the step keeps it
    const Vector<double> far = Vector<double>::Constant(3, 6.0);
    // A single step from (6, 6, 6) misses the maximum, so the next check cannot pass just because
    // the step reached it on its own.
    CHECK((newton_from(far, far) - optimum).norm() > 1e-3);
    // Exact equality: the kept candidate is returned bit for bit, not recomputed.
    CHECK((newton_from(far, optimum) - optimum).norm() == 0.0);
}
