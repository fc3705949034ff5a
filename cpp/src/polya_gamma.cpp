#include "polya_gamma.hpp"

#include <cmath>
#include <limits>

#include "veltor/interrupt.hpp"
#include "veltor/sampling.hpp"

namespace veltor {

namespace {

constexpr double pi = 3.14159265358979323846;
// Where the two series of the density meet (Devroye's t, which makes the
// proposal's rejection rate nearly the smallest for every h).
constexpr double switch_point = 0.64;

// log P(N(0, 1) < x); -inf where that underflows.
double log_normal_cdf(double x) { return std::log(0.5 * std::erfc(-x / std::sqrt(2.0))); }

// log(exp(a) + exp(b)) without overflow.
double log_add(double a, double b) {
    const double top = a > b ? a : b;
    if (top == -std::numeric_limits<double>::infinity()) return top;
    return top + std::log(std::exp(a - top) + std::exp(b - top));
}

// a_n(x) of the header, in logs on the left side so that a tiny x (whose
// terms vanish) does not make inf * 0.
double series_term(int n, double x) {
    const double k = n + 0.5;
    if (x > switch_point) return pi * k * std::exp(-0.5 * k * k * pi * pi * x);
    return std::exp(std::log(pi * k) + 1.5 * std::log(2.0 / (pi * x)) - 2.0 * k * k / x);
}

// IG(1/h, 1) truncated to (0, t).
double truncated_inverse_gaussian(double h, ScalarStream& stream) {
    const double mu = 1.0 / h;  // infinite for h = 0: the Levy distribution
    if (mu > switch_point) {
        // The Levy distribution truncated to (0, t) is 1 / Y^2 with Y a
        // normal beyond 1/sqrt(t): Y = 1/sqrt(t) + sqrt(t) E1 (E1 ~ Exp(1)),
        // kept with probability exp(-t E1^2 / 2) (a normal tail by an
        // exponential proposal); then the tilt exp(-h^2 x / 2) by rejection.
        for (;;) {
            double e1, e2;
            do {
                e1 = stream.exponential();
                e2 = stream.exponential();
            } while (e1 * e1 > 2.0 * e2 / switch_point);
            const double root = 1.0 + switch_point * e1;
            const double x = switch_point / (root * root);
            if (stream.uniform() < std::exp(-0.5 * h * h * x)) return x;
        }
    }
    // Michael, Schucany and Haas's transformation of a chi-square(1) draw,
    // repeated until it falls below t (at least half the time, as mu <= t).
    for (;;) {
        const double n = stream.normal();
        const double y = n * n;
        double x = mu + 0.5 * mu * mu * y - 0.5 * mu * std::sqrt(4.0 * mu * y + mu * mu * y * y);
        if (stream.uniform() > mu / (mu + x)) x = mu * mu / x;
        if (x < switch_point) return x;
    }
}

}  // namespace

double polya_gamma_draw(double z, ScalarStream& stream) {
    const double h = 0.5 * std::fabs(z);
    if (std::isnan(h)) return h;
    if (std::isinf(h)) return 0.0;
    const double t = switch_point;
    const double K = pi * pi / 8.0 + 0.5 * h * h;
    // log p and log q of the header; P(IG(mu, 1) < t) = Phi((t/mu - 1)/sqrt(t))
    // + exp(2/mu) Phi(-(t/mu + 1)/sqrt(t)), with exp(-h) taken inside.
    const double log_p = std::log(pi / (2.0 * K)) - K * t;
    const double root_t = std::sqrt(t);
    const double log_q = std::log(2.0) + log_add(-h + log_normal_cdf((t * h - 1.0) / root_t),
                                                 h + log_normal_cdf(-(t * h + 1.0) / root_t));
    const double right_share = 1.0 / (1.0 + std::exp(log_q - log_p));
    for (;;) {
        const double x = stream.uniform() < right_share ? t + stream.exponential() / K
                                                        : truncated_inverse_gaussian(h, stream);
        double partial = series_term(0, x);
        const double y = stream.uniform() * partial;
        // Odd partial sums lie below f, even ones above; 200 terms are far
        // beyond any that decide (the terms fall like exp(-n^2)).
        for (int n = 1; n < 200; ++n) {
            if (n % 2 == 1) {
                partial -= series_term(n, x);
                if (y <= partial) return 0.25 * x;
            } else {
                partial += series_term(n, x);
                if (y > partial) break;
            }
        }
    }
}

double polya_gamma_draw(double b, double z, ScalarStream& stream) {
    double sum = 0.0;
    for (double k = 0; k < b; k += 1.0) sum += polya_gamma_draw(z, stream);
    return sum;
}

void polya_gamma(Key key, double b, const double* z, Index count, double* out) {
    for (Index j = 0; j < count; ++j) {
        if (j % 1024 == 0) interruption_point();
        ScalarStream stream(key, static_cast<std::uint64_t>(j));
        out[j] = polya_gamma_draw(b, z[j], stream);
    }
}

}  // namespace veltor
