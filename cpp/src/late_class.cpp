// The rows seen before a class row was added, through their per-class
// moments (veltor/carried.hpp): the terms of their likelihood against the
// added class, by Gauss-Hermite quadrature over the one-dimensional psi.
#include <algorithm>
#include <cmath>
#include <string>

#include "linalg.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// The nodes and weights of Gauss-Hermite quadrature for the weight
// exp(-x^2) by Newton's method on the normalised Hermite recurrence, from the
// usual asymptotic first guesses (Press et al., Numerical Recipes, gauher),
// then rescaled to the standard normal: node sqrt(2) x, weight w / sqrt(pi).
GaussHermite make_gauss_hermite() {
    // Hermite roots are symmetric about zero, so only the first (n + 1) / 2 roots are solved for,
    // from the largest downward, and each is mirrored into slot n - 1 - i.
    constexpr int n = GaussHermite::size;
    const double pi_quarter = 0.7511255444649425;  // pi^(-1/4)
    double x[n], w[n];
    double z = 0;
    // From the third root on, each guess is built from roots already found (x[0], x[1], x[i - 2]),
    // so the roots must be solved in this order.
    for (int i = 0; i < (n + 1) / 2; ++i) {
        if (i == 0)
            z = std::sqrt(2.0 * n + 1) - 1.85575 * std::pow(2.0 * n + 1, -0.16667);
        else if (i == 1)
            z -= 1.14 * std::pow(double(n), 0.426) / z;
        else if (i == 2)
            z = 1.86 * z - 0.86 * x[0];
        else if (i == 3)
            z = 1.91 * z - 0.91 * x[1];
        else
            z = 2.0 * z - x[i - 2];
        // derivative survives the Newton loop because the weight below is built from its last
        // value.
        double derivative = 0;
        // Newton stops after 100 passes or once the step is within 1e-15 relative to |z|, or
        // absolute when |z| < 1.
        for (int iteration = 0; iteration < 100; ++iteration) {
            // The recurrence starts from the normalised degree-0 polynomial with the degree -1
            // term at zero; after the j loop, p1 holds degree n and p2 degree n - 1 at z.
            double p1 = pi_quarter, p2 = 0.0;
            for (int j = 0; j < n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = z * std::sqrt(2.0 / (j + 1)) * p2 - std::sqrt(double(j) / (j + 1)) * p3;
            }
            // For the normalised polynomials the derivative of degree n is sqrt(2n) times degree n
            // - 1, which is why p2 is used here.
            derivative = std::sqrt(2.0 * n) * p2;
            const double previous = z;
            z = previous - p1 / derivative;
            if (std::abs(z - previous) <= 1e-15 * std::max(1.0, std::abs(z))) break;
        }
        x[i] = z;
        x[n - 1 - i] = -z;
        // For an odd n, the middle pass writes z and then -z to the same slot; both are near zero.
        w[i] = w[n - 1 - i] = 2.0 / (derivative * derivative);
    }
    GaussHermite rule;
    const double sqrt_pi = std::sqrt(3.14159265358979323846);
    // Reading x backwards puts the nodes in ascending order. After dividing by sqrt(pi), the
    // weights sum to 1 up to rounding, so sum w f(node) is E[f(t)] for t ~ N(0, 1).
    for (int q = 0; q < n; ++q) {
        rule.node[q] = std::sqrt(2.0) * x[n - 1 - q];
        rule.weight[q] = w[n - 1 - q] / sqrt_pi;
    }
    return rule;
}

// Each branch exponentiates only a non-positive number. With x = 800, the second form alone would
// give inf / inf.
double sigmoid(double x) {
    return x >= 0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x));
}

// Class k's rows as x ~ N(mu, Sigma), augmented: mean (mean, 1), covariance
// with a zero last row and column.
struct ClassRows {
    // The class's row count, used as the divisor for the moments and later as the weight of its
    // terms.
    double count;
    Vector<double> mu;
    Matrix<double> Sigma;
};

ClassRows class_rows(const ClassMoments& moments, Index k) {
    const Index d = moments.sum.cols();
    const double n = moments.count[k];
    // Sigma starts at zero, so its last row and column stay zero because the bias coordinate does
    // not vary.
    ClassRows out{n, Vector<double>(d + 1), Matrix<double>::Zero(d + 1, d + 1)};
    // count[k] must be positive. past_terms calls this only for classes with count > 0.
    const Vector<double> mean = moments.sum.row(k).transpose() / n;
    out.mu.head(d) = mean;
    out.mu[d] = 1.0;
    // The covariance is E[x x^T] - mean mean^T, taken from class k's d rows of the stacked square.
    // For d = 1, rows 1 and 3 give sum 4 and square 10, so the mean is 2 and the covariance is 5 -
    // 4 = 1.
    const Matrix<double> second = moments.square.middleRows(k * d, d) / n - mean * mean.transpose();
    // Averaging with the transpose removes rounding asymmetry from the subtraction.
    out.Sigma.topLeftCorner(d, d) = 0.5 * (second + second.transpose());
    return out;
}

// E[f(psi)], E[f t] and E[f t^2] over t ~ N(0, 1), psi = a + s t - c0, for
// the four functions of the terms: g = -1/2 - omega psi, the slope
// d(omega psi) / d psi, omega, and sigmoid'(psi); v is the predictor
// variance in c = sqrt(psi^2 + v).
struct Expectations {
    // Index 0 holds g, 1 the slope, 2 omega and 3 sigmoid'(psi), in the order of values below.
    double f[4], ft[4], ftt[4];
};

Expectations expectations(double a, double s, double c0, double v) {
    const GaussHermite& rule = gauss_hermite();
    const double eps = machine_eps<double>();
    // e{} zero-fills the sums that the node loop adds into.
    Expectations e{};
    double c[GaussHermite::size], omega[GaussHermite::size];
    for (int q = 0; q < GaussHermite::size; ++q) {
        const double psi = a + s * rule.node[q] - c0;
        // eps keeps c above zero when psi and v are both zero.
        c[q] = std::sqrt(psi * psi + v + eps);
    }
    // All nodes' omega values are filled in one call from the c array, so c must be complete
    // before the second loop.
    pg_expected_omega<double>(c, omega, GaussHermite::size);
    for (int q = 0; q < GaussHermite::size; ++q) {
        const double t = rule.node[q];
        const double psi = a + s * t - c0;
        // share is the part of c^2 taken by psi^2, in [0, 1). It weights the sech^2 term against
        // omega in the slope.
        const double share = psi * psi / (c[q] * c[q]);
        const double ex = std::exp(-c[q]);
        // This is sech^2(c / 2), written with exp(-c) so that a large c cannot overflow. At c = 0
        // it is 4 / 4 = 1.
        const double sech2 = 4.0 * ex / ((1.0 + ex) * (1.0 + ex));
        const double p = sigmoid(psi);
        const double values[4] = {-0.5 - omega[q] * psi,
                                  omega[q] * (1.0 - share) + share * sech2 / 4.0, omega[q],
                                  p * (1.0 - p)};
        // With s = 0 every node has the same psi, so f is the value itself, ft is about 0 and ftt
        // is about 1.
        for (int f = 0; f < 4; ++f) {
            const double wf = rule.weight[q] * values[f];
            e.f[f] += wf;
            e.ft[f] += wf * t;
            e.ftt[f] += wf * t * t;
        }
    }
    return e;
}

}  // namespace

const GaussHermite& gauss_hermite() {
    // The local static is built on the first call only; later calls return the same rule.
    static const GaussHermite rule = make_gauss_hermite();
    return rule;
}

void PastRows::check(Index m, Index d_aug) const {
    // square stacks one d-by-d block per class, class k at rows k d to k d + d - 1.
    const Index K = moments.count.size(), d = d_aug - 1;
    require(moments.sum.rows() == K && moments.sum.cols() == d &&
                moments.square.rows() == checked_product(K, d) && moments.square.cols() == d,
            [&] {
                return "the moments of " + std::to_string(K) + " classes must have shapes (" +
                       std::to_string(K) + ", " + std::to_string(d) + ") and (" +
                       std::to_string(K) + ", " + std::to_string(d) + ", " + std::to_string(d) +
                       ")";
            });
    require(static_cast<Index>(class_row.size()) == K,
            "the moments and the class rows disagree in their number of classes");
    require(static_cast<Index>(added.size()) == m,
            "the added rows must be flagged once per class row");
    require(moments.count.allFinite() && moments.sum.allFinite() && moments.square.allFinite(),
            "the moments must be finite");
    // taken marks the class rows already claimed, so that two classes cannot share one.
    std::vector<bool> taken(static_cast<size_t>(m), false);
    for (Index k = 0; k < K; ++k) {
        require(moments.count[k] >= 0.0, "the moments' counts must be >= 0");
        const Index row = class_row[static_cast<size_t>(k)];
        require(row >= -1 && row < m, [&] {
            return "class " + std::to_string(k) + " has class row " + std::to_string(row) +
                   ", outside [-1, " + std::to_string(m) + ")";
        });
        // Row -1 means the class has no class row. Any number of classes may have it.
        if (row < 0) continue;
        require(!taken[static_cast<size_t>(row)], [&] {
            return "class row " + std::to_string(row) + " is named twice";
        });
        taken[static_cast<size_t>(row)] = true;
        // A class whose row was added must have no past rows: count 0 passes, while count 3 on an
        // added row fails.
        require(!(added[static_cast<size_t>(row)] && moments.count[k] > 0), [&] {
            return "class row " + std::to_string(row) + " is added but its class has rows";
        });
    }
}

PastTerms past_terms(const PastRows& past, const Matrix<double>& means, const Matrix<double>& covs,
                     bool carried, bool joint) {
    const Index m = means.rows(), d_aug = means.cols();
    // Checks the shapes before anything is read. covs holds one d_aug-by-d_aug block per class
    // row.
    past.check(m, d_aug);
    require(covs.rows() == checked_product(m, d_aug) && covs.cols() == d_aug,
            "the covariances must be (m d_aug, d_aug)");
    require(means.allFinite() && covs.allFinite(), "the means and covariances must be finite");
    const Index size = m * d_aug;
    PastTerms out{Matrix<double>::Zero(m, d_aug), Matrix<double>::Zero(size, d_aug),
                  Matrix<double>(), Matrix<double>()};
    // The jacobian and hessian exist only when carried. joint makes them square over all rows,
    // with block (p, q); otherwise each row has a single diagonal block in column block 0.
    if (carried) {
        out.jacobian.setZero(size, joint ? size : d_aug);
        out.hessian.setZero(size, joint ? size : d_aug);
    }
    // Only kept rows enter the softmax. Other added rows get D = 0 and take nothing from this
    // pair.
    std::vector<Index> kept;  // the class rows kept from before
    for (Index l = 0; l < m; ++l)
        if (!past.added[static_cast<size_t>(l)]) kept.push_back(l);
    const Index K = past.moments.count.size();
    Vector<double> D(m), logits, share;
    for (Index j = 0; j < m; ++j) {
        if (!past.added[static_cast<size_t>(j)]) continue;
        const auto S = covs.middleRows(j * d_aug, d_aug);
        for (Index k = 0; k < K; ++k) {
            // Classes with zero count, including those of added rows, are skipped, which also
            // keeps class_rows from dividing by zero.
            if (!(past.moments.count[k] > 0)) continue;
            interruption_point();
            const ClassRows rows = class_rows(past.moments, k);
            // The offset over the kept rows (the reference's 0 among them) as
            // its tangent at mu: x . sum_l pi_l m_l + c0.
            logits.resize(static_cast<Index>(kept.size()));
            // top starts at 0 because the reference's logit 0 belongs to the log-sum-exp.
            // exp(-top) is its term. With one kept logit of 2: top = 2, total = e^-2 + 1 ≈ 1.1353,
            // share ≈ 0.8808 and o_mu ≈ 2.1269 = log(1 + e^2).
            double top = 0.0;
            for (size_t l = 0; l < kept.size(); ++l) {
                logits[static_cast<Index>(l)] = means.row(kept[l]).dot(rows.mu);
                top = std::max(top, logits[static_cast<Index>(l)]);
            }
            share = (logits.array() - top).exp();
            const double total = std::exp(-top) + share.sum();
            share /= total;
            const double o_mu = top + std::log(total);
            // D is +1 at the added row j, -share_l at each kept row and 0 elsewhere, so delta =
            // m_j - sum_l share_l m_l.
            D.setZero();
            D[j] = 1.0;
            for (size_t l = 0; l < kept.size(); ++l) D[kept[l]] = -share[static_cast<Index>(l)];
            // D - e_j is -share on the kept rows and 0 at j, so tangent = sum_l share_l m_l.
            const Vector<double> tangent = -(means.transpose() * (D - Vector<double>::Unit(m, j)));
            const double c0 = o_mu - rows.mu.dot(tangent);
            const Vector<double> delta = means.transpose() * D;
            // psi + c0 = x . delta ~ N(a, s^2); x given it is Gaussian, mean
            // mu + Sd t / s (t standardised), covariance Sigma - Sd Sd^T / s^2.
            const Vector<double> Sd = rows.Sigma * delta;
            const double a = rows.mu.dot(delta), s2 = delta.dot(Sd);
            // v = tr(S Sigma) + mu^T S mu, which is E[x^T S x] over the class's rows, with S the
            // added row's covariance block.
            const double v = (S.cwiseProduct(rows.Sigma)).sum() + rows.mu.dot(S * rows.mu);
            // Below 1e-14, delta has no usable spread and s is taken as 0; first and moment then
            // drop the t terms so that nothing is divided by s. A one-row class has Sigma = 0 and
            // always lands here.
            const bool spread = s2 >= 1e-14;
            const double s = spread ? std::sqrt(s2) : 0.0;
            const Expectations e = expectations(a, s, c0, v);
            // second is E[x x^T]. cross and outer carry the corrections scaled by E[f t] / s and
            // by (E[f t^2] - E[f]) / s^2.
            const Matrix<double> second = rows.Sigma + rows.mu * rows.mu.transpose();
            const Matrix<double> cross = rows.mu * Sd.transpose() + Sd * rows.mu.transpose();
            const Matrix<double> outer = Sd * Sd.transpose();
            // E[f x] and E[f x x^T] of function f (the formulas of the header)
            const auto first = [&](int f) -> Vector<double> {
                return spread ? Vector<double>(e.f[f] * rows.mu + Sd * (e.ft[f] / s))
                              : Vector<double>(e.f[f] * rows.mu);
            };
            const auto moment = [&](int f) -> Matrix<double> {
                if (!spread) return e.f[f] * second;
                return e.f[f] * second + (e.ft[f] / s) * cross + ((e.ftt[f] - e.f[f]) / s2) * outer;
            };
            // Each class's terms are scaled by its row count n.
            const double n = rows.count;
            const Vector<double> Eg = first(0);
            const Matrix<double> Eomega = moment(2);
            Matrix<double> Eslope, Elaplace;
            // The slope and sigmoid' moments are needed only for the carried jacobian and hessian.
            if (carried) {
                Eslope = moment(1);
                Elaplace = moment(3);
            }
            for (Index p = 0; p < m; ++p) {
                if (D[p] == 0.0) continue;
                out.gradient.row(p) += n * D[p] * Eg.transpose();
                // The bound block of row p takes D_p^2, so kept rows add share_l^2 times E[omega x
                // x^T].
                out.bound.middleRows(p * d_aug, d_aug) += n * D[p] * D[p] * Eomega;
                if (!carried) continue;
                // When not joint, only q = p is visited and it writes to column 0.
                for (Index q = joint ? 0 : p; q < (joint ? m : p + 1); ++q) {
                    if (D[q] == 0.0) continue;
                    const Index col = joint ? q * d_aug : 0;
                    out.jacobian.block(p * d_aug, col, d_aug, d_aug) += n * D[p] * D[q] * Eslope;
                    out.hessian.block(p * d_aug, col, d_aug, d_aug) += n * D[p] * D[q] * Elaplace;
                }
            }
        }
    }
    return out;
}

Gaussian<double> lone_class(const PastRows& past, const Matrix<double>& means,
                            const Vector<double>& prior_mean, const Matrix<double>& prior_prec,
                            double tol, Index max_iter) {
    const Index d_aug = prior_mean.size();
    // m counts the stored rows plus the lone class, which must be the last row.
    const Index m = means.rows() + 1;
    require(means.cols() == d_aug && prior_prec.rows() == d_aug && prior_prec.cols() == d_aug,
            "the means and the prior disagree in their number of coordinates");
    require(static_cast<Index>(past.added.size()) == m && past.added.back(),
            "the lone class must be the last class row, added");
    require(prior_mean.allFinite() && prior_prec.allFinite(), "the prior must be finite");
    require(tol >= 0.0 && max_iter >= 1, "tol must be >= 0 and max_iter >= 1");
    Matrix<double> all(m, d_aug);
    all.topRows(m - 1) = means;
    // The lone class starts at the prior mean, with the prior's inverse precision as its
    // covariance. The other rows' covariance blocks stay zero.
    all.row(m - 1) = prior_mean.transpose();
    const Index j = m - 1;
    const Cholesky<double> prior_factor = cholesky<double>(prior_prec, "the prior precision");
    Matrix<double> covs = Matrix<double>::Zero(m * d_aug, d_aug);
    covs.bottomRows(d_aug) = inverse_from_factor<double>(prior_factor.L);
    // The prior's linear term prec mean stays fixed across the iterations.
    const Vector<double> prior_balance = prior_prec * prior_mean;
    for (Index iteration = 0; iteration < max_iter; ++iteration) {
        interruption_point();
        // Each pass recomputes the terms at the current mean and covariance of row j, without the
        // carried terms.
        const PastTerms terms = past_terms(past, all, covs, false, false);
        const auto C = terms.bound.middleRows(j * d_aug, d_aug);
        const Vector<double> mean_before = all.row(j).transpose();
        const Matrix<double> precision = prior_prec + C;
        const Cholesky<double> factor = cholesky<double>(precision, "the lone class's precision");
        // The new mean solves (prior_prec + C) mean = prior_prec prior_mean + gradient_j + C
        // mean_before.
        const Vector<double> mean =
            factor.solve(prior_balance + terms.gradient.row(j).transpose() + C * mean_before);
        all.row(j) = mean.transpose();
        covs.bottomRows(d_aug) = inverse_from_factor<double>(factor.L);
        const double scale = mean.cwiseAbs().maxCoeff();
        const double change = (mean - mean_before).cwiseAbs().maxCoeff();
        // Stops once the largest coordinate change is at most tol times the largest |mean|: with
        // tol = 1e-6 and max |mean| = 2, a change of 2e-6 stops it. Otherwise it returns the last
        // iterate after max_iter passes.
        if (change <= tol * scale) break;
    }
    return {all.row(j).transpose(), covs.bottomRows(d_aug)};
}

}  // namespace veltor
