// The sampler's pieces on their own: the scalar Philox stream, the softmax
// log posterior's gradient against finite differences, and NUTS with dual
// averaging on a Gaussian whose moments are known.
#include <doctest/doctest.h>

#include <cmath>
#include <type_traits>
#include <vector>

#include "nuts.hpp"
#include "softmax_density.hpp"
#include "veltor/random.hpp"

using namespace veltor;

TEST_CASE("a scalar stream is a pure function of its key and index") {
    const Key key{{7, 11}};
    ScalarStream a(key, 3), b(key, 3), c(key, 4);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const double u = a.uniform();
        CHECK(u >= 0.0);
        CHECK(u < 1.0);
        CHECK(u == b.uniform());
        differs |= u != c.uniform();
    }
    CHECK(differs);
}

namespace {
// log p and its gradient by their formulas, row by row (softmax_density.hpp).
double reference_density(const Matrix<double>& Xa, const std::vector<Index>& label_row,
                         const Vector<double>& w, const Matrix<double>& prior_mean,
                         const Matrix<double>& prior_prec, const Vector<double>& beta,
                         Vector<double>& grad) {
    const Index n = Xa.rows(), d_aug = Xa.cols(), m = prior_mean.rows();
    double value = 0;
    grad.setZero(m * d_aug);
    for (Index r = 0; r < n; ++r) {
        std::vector<double> logits(m + 1, 0.0);
        for (Index i = 0; i < m; ++i) logits[i + 1] = Xa.row(r).dot(beta.segment(i * d_aug, d_aug));
        double sum = 0;
        for (double l : logits) sum += std::exp(l);
        value += w[r] * (logits[label_row[r] + 1] - std::log(sum));
        for (Index i = 0; i < m; ++i) {
            const double residual = (label_row[r] == i ? 1.0 : 0.0) - std::exp(logits[i + 1]) / sum;
            grad.segment(i * d_aug, d_aug) += w[r] * residual * Xa.row(r).transpose();
        }
    }
    for (Index i = 0; i < m; ++i) {
        const Vector<double> diff = beta.segment(i * d_aug, d_aug) - prior_mean.row(i).transpose();
        const Vector<double> pulled = prior_prec.middleRows(i * d_aug, d_aug) * diff;
        value -= 0.5 * diff.dot(pulled);
        grad.segment(i * d_aug, d_aug) -= pulled;
    }
    return value;
}
}  // namespace

TEST_CASE_TEMPLATE("the softmax log posterior and its gradient match their formulas", T, double,
                   float) {
    // a block and less; chunks and a partial one, class and feature tiles
    // with remainders (one class; more classes than a tile holds, cut into
    // tiles of unequal sizes); a full and a diagonal prior. In float (the
    // rows, logits and softmax), to float's rounding of sums of up to 600 rows.
    const bool exact = std::is_same_v<T, double>;
    const double value_tolerance = exact ? 1e-12 : 1e-5, grad_tolerance = exact ? 1e-11 : 1e-4;
    struct Shape {
        Index n, d_aug, m;
        bool full_prior;
    };
    for (const Shape shape : {Shape{37, 4, 3, true}, Shape{300, 6, 5, false},
                              Shape{600, 11, 4, true}, Shape{530, 66, 9, false},
                              Shape{70, 5, 1, false}, Shape{200, 13, 12, true},
                              Shape{130, 9, 19, false}}) {
        const Index n = shape.n, d_aug = shape.d_aug, m = shape.m;
        CAPTURE(n);
        CAPTURE(d_aug);
        Matrix<double> Xa(n, d_aug);
        std::vector<Index> label_row(n);
        Vector<double> w(n);
        for (Index r = 0; r < n; ++r) {
            for (Index j = 0; j + 1 < d_aug; ++j) Xa(r, j) = std::sin(1.3 * r + 2.1 * j);
            Xa(r, d_aug - 1) = 1.0;
            label_row[r] = r % (m + 1) - 1;  // -1: the reference class
            w[r] = 0.5 * (r % 3);            // weight 0 on every third row
        }
        Matrix<double> prior_mean(m, d_aug), prior_prec = Matrix<double>::Zero(m * d_aug, d_aug);
        for (Index i = 0; i < m; ++i) {
            for (Index j = 0; j < d_aug; ++j) prior_mean(i, j) = 0.1 * (i - j);
            auto block = prior_prec.middleRows(i * d_aug, d_aug);
            block.setIdentity();
            block *= 1.0 + 0.5 * i;
            if (shape.full_prior) block(0, 1) = block(1, 0) = 0.3;
        }
        const Matrix<double> X = Xa.leftCols(d_aug - 1);
        const SoftmaxDensity<T> density(X, label_row, w, prior_mean, prior_prec);
        Vector<double> beta(m * d_aug), grad(m * d_aug), other(m * d_aug), expected_grad;
        for (Index k = 0; k < beta.size(); ++k) beta[k] = 0.7 * std::cos(3.0 * k);
        DensityWork<T> work;
        const double value = density.value_and_gradient(beta.data(), grad.data(), work);
        const double expected =
            reference_density(Xa, label_row, w, prior_mean, prior_prec, beta, expected_grad);
        CHECK(value == doctest::Approx(expected).epsilon(value_tolerance));
        for (Index k = 0; k < beta.size(); ++k)
            CHECK(grad[k] == doctest::Approx(expected_grad[k]).epsilon(grad_tolerance).scale(1.0));
        // the same call again gives the same bits
        CHECK(density.value_and_gradient(beta.data(), other.data(), work) == value);
        CHECK(other == grad);
        if (n != 37 || !exact) continue;
        const double h = 1e-6;  // and the gradient is the value's
        for (Index k = 0; k < beta.size(); ++k) {
            Vector<double> up = beta, down = beta;
            up[k] += h;
            down[k] -= h;
            const double slope = (density.value_and_gradient(up.data(), other.data(), work) -
                                  density.value_and_gradient(down.data(), other.data(), work)) /
                                 (2 * h);
            CHECK(grad[k] == doctest::Approx(slope).epsilon(1e-6));
        }
    }
}

TEST_CASE_TEMPLATE("non-finite logits give a non-finite log posterior", T, double, float) {
    Matrix<double> X(5, 1);
    X << 1, 2, 3, 4, 5;
    const SoftmaxDensity<T> density(X, {0, -1, 0, -1, 0}, Vector<double>::Ones(5),
                                 Matrix<double>(Matrix<double>::Zero(1, 2)),
                                 Matrix<double>(Matrix<double>::Identity(2, 2)));
    DensityWork<T> work;
    Vector<double> grad(2);
    for (const double bad : {std::nan(""), 1e308, -1e308}) {
        const double beta[2] = {bad, 0.0};
        CHECK_FALSE(std::isfinite(density.value_and_gradient(beta, grad.data(), work)));
    }
}

namespace {
// N(1, diag(sd^2)) in 10 dimensions, sds from 0.5 to 2, with the metric M =
// diag(sd^-2) (`matched`: the covariance's inverse) or M = I.
class Gaussian : public SamplingTarget {
public:
    explicit Gaussian(bool matched) : matched_(matched) {}

    static double sd(Index k) { return 0.5 + 1.5 * k / 9.0; }

    void evaluate(PhasePoint& point) override {
        const Vector<double>& x = point.x;
        point.grad.resize(x.size());
        point.pulled.resize(x.size());
        point.log_density = 0;
        for (Index k = 0; k < x.size(); ++k) {
            const double z = (x[k] - 1.0) / sd(k);
            point.log_density -= 0.5 * z * z;
            point.grad[k] = -z / sd(k);
            point.pulled[k] = point.grad[k] * inverse_metric(k);
        }
    }

    void momentum(const Vector<double>& z, PhasePoint& point) override {
        point.p.resize(z.size());
        point.v.resize(z.size());
        for (Index k = 0; k < z.size(); ++k) {
            point.p[k] = z[k] / std::sqrt(inverse_metric(k));
            point.v[k] = z[k] * std::sqrt(inverse_metric(k));
        }
    }

private:
    double inverse_metric(Index k) const { return matched_ ? sd(k) * sd(k) : 1.0; }
    bool matched_;
};
}  // namespace

TEST_CASE("NUTS with dual averaging draws a Gaussian's moments, with and without a metric") {
    for (const bool matched : {false, true}) {
        CAPTURE(matched);
        Gaussian target(matched);
        PhasePoint point;
        point.x = Vector<double>::Zero(10);
        target.evaluate(point);
        const Key key{{1, 2}};
        double step = initial_step_size(target, point, 1.0, split_key(key, 0));
        DualAveraging adaptation(step, 0.8);
        const int warmup = 300, draws = 4000;
        Vector<double> sum = Vector<double>::Zero(10), sum_sq = Vector<double>::Zero(10);
        double accept = 0;
        for (int t = 0; t < warmup + draws; ++t) {
            const NutsStep s = nuts_transition(target, point, step, 10, split_key(key, t + 1));
            if (t < warmup) {  // the first steps, too long, may diverge
                step = adaptation.update(s.accept_stat);
                if (t + 1 == warmup) step = adaptation.final_step();
                continue;
            }
            CHECK_FALSE(s.divergent);
            accept += s.accept_stat;
            sum += point.x;
            sum_sq += point.x.cwiseProduct(point.x);
        }
        CHECK(accept / draws == doctest::Approx(0.8).epsilon(0.08));
        // the matched metric makes every coordinate a standard normal: one
        // step size fits all, larger than the narrowest coordinate allows
        if (matched) CHECK(step > 0.5);
        for (Index k = 0; k < 10; ++k) {
            const double sd = Gaussian::sd(k);
            const double mean = sum[k] / draws, var = sum_sq[k] / draws - mean * mean;
            CAPTURE(k);
            // NUTS's draws of a Gaussian are nearly independent: 5 standard errors
            CHECK(std::fabs(mean - 1.0) < 5 * sd / std::sqrt(double(draws)));
            CHECK(std::fabs(var / (sd * sd) - 1) < 5 * std::sqrt(2.0 / draws));
        }
    }
}
