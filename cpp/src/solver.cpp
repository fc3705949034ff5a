#include "veltor/solver.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "veltor/diagonal.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// argmin_x |A x - B| for A of a few columns (the history) and many rows (the
// state), from the normal equations A^T A x = A^T B given as `normal` and
// `right`: the small system is solved by its SVD with numpy.linalg.lstsq's
// cutoff (singular values up to eps * columns times the largest count as
// zero), which drops nearly dependent columns rather than amplifying them.
Eigen::MatrixXd normal_solve(const Eigen::MatrixXd& normal, const Eigen::MatrixXd& right) {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(normal, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(std::numeric_limits<double>::epsilon() * static_cast<double>(normal.cols()));
    return svd.solve(right);
}

// The largest modulus of a square matrix's eigenvalues.
double spectral_radius(const Matrix<double>& M) {
    const Eigen::EigenSolver<Eigen::MatrixXd> eigen(M, false);
    if (eigen.info() != Eigen::Success) return infinity;
    return eigen.eigenvalues().cwiseAbs().maxCoeff();
}

// The state as one vector: the means, then the covariances.
void flatten(const StateView& state, Vector<double>& out) {
    const Index means = state.means.size();
    out.resize(means + state.covs.size());
    Eigen::Map<Matrix<double>>(out.data(), state.means.rows(), state.means.cols()) = state.means;
    Eigen::Map<Matrix<double>>(out.data() + means, state.covs.rows(), state.covs.cols()) =
        state.covs;
}

// Whether every d x d covariance of a stack is positive definite (and finite);
// each class's factorisation (d^3 / 3 work) is an interruption_point.
bool positive_definite(const Matrix<double>& covs, Index d) {
    for (Index i = 0; i * d < covs.rows(); ++i) {
        interruption_point();
        const Matrix<double> cov = covs.middleRows(i * d, d);
        if (!cov.allFinite()) return false;
        const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(cov);
        if (llt.info() != Eigen::Success) return false;
    }
    return true;
}

}  // namespace

double relative_change(const Eigen::Ref<const Matrix<double>>& after,
                       const Eigen::Ref<const Matrix<double>>& before) {
    if (after.size() == 0) return 0.0;
    const double step = (after - before).cwiseAbs().maxCoeff();
    if (step == 0.0) return 0.0;
    const double scale = after.cwiseAbs().maxCoeff();
    return scale > 0 ? step / scale : infinity;
}

double geometric_tail(double change, double rate) {
    if (!(rate < 1.0)) return infinity;
    if (change == 0.0) return 0.0;
    return change * rate / (1.0 - rate);
}

double sweeps_left(double distance, double rate, double tol) {
    if (distance <= tol || tol <= 0) return 0.0;
    if (!(rate > 0 && rate < 1) || !std::isfinite(distance)) return infinity;
    return std::log(tol / distance) / std::log(rate);
}

double ChangeRate::add(double change) {
    changes_.push_back(change);
    if (changes_.size() <= static_cast<size_t>(window + 1)) return infinity;
    const double* recent = changes_.data() + changes_.size() - (window + 1);
    double rate;
    if (*std::min_element(recent, recent + window + 1) <= 0.0) {
        rate = recent[window] == 0.0 ? 0.0 : infinity;
    } else {
        double sum = 0.0, last = 0.0;
        for (int k = 0; k < window; ++k) {
            last = std::log(recent[k + 1] / recent[k]);
            sum += last;
        }
        rate = std::exp(std::max(sum / window, last));
    }
    return std::max(rate, floor_);
}

Convergence::Convergence(bool accelerated, double tol, double min_rate, Spread spread)
    : accelerated_(accelerated),
      tol_(tol),
      min_rate_(min_rate),
      spread_(spread),
      plain_rate_(min_rate),
      last_residual_(infinity),
      rate_(infinity),
      claimed_(0.0),
      distance_(infinity) {
    require(tol >= 0 && std::isfinite(tol), "tol must be a finite number >= 0");
}

SweepVerdict Convergence::after_sweep(const StateView& before, const StateView& after) {
    const Index m = before.means.rows(), d = before.means.cols();
    const Index spread_rows = spread_ == Spread::covariances ? checked_product(m, d) : m;
    for (const StateView* state : {&before, &after})
        require(state->means.rows() == m && state->means.cols() == d &&
                    state->covs.rows() == spread_rows && state->covs.cols() == d,
                "the states before and after a sweep differ in shape");
    const double change = relative_change(after.means, before.means);
    return accelerated_ ? accelerated_step(before, after, change) : plain_step(change);
}

SweepVerdict Convergence::plain_step(double change) {
    SweepVerdict v;
    v.change = change;
    const double rate = plain_rate_.add(change);
    v.distance = distance_ = geometric_tail(change, rate);
    v.sweeps_left = sweeps_left(v.distance, rate, tol_);
    v.converged = tol_ > 0 && v.distance < tol_;
    return v;
}

void Convergence::clear_history() {
    has_last_ = false;
    columns_ = 0;
    first_ = 0;
}

void Convergence::push_history() {
    if (!has_last_) {
        last_x_ = x_;
        last_g_ = g_;
        has_last_ = true;
        dX_.resize(x_.size(), memory);
        dG_.resize(x_.size(), memory);
        return;
    }
    if (columns_ == memory) {  // drop the oldest column and its inner products
        first_ = (first_ + 1) % memory;
        --columns_;
    }
    const Index slot = (first_ + columns_) % memory;
    dX_.col(slot) = x_ - last_x_;
    dG_.col(slot) = g_ - last_g_;
    last_x_ = x_;
    last_g_ = g_;
    ++columns_;
    // Inner products of the new column with every column in the ring.
    for (Index k = 0; k < columns_; ++k) {
        const Index other = (first_ + k) % memory;
        xx_(slot, other) = xx_(other, slot) = dX_.col(slot).dot(dX_.col(other));
        gg_(slot, other) = gg_(other, slot) = dG_.col(slot).dot(dG_.col(other));
        xg_(slot, other) = dX_.col(slot).dot(dG_.col(other));
        xg_(other, slot) = dX_.col(other).dot(dG_.col(slot));
    }
}

SweepVerdict Convergence::accelerated_step(const StateView& before, const StateView& after,
                                           double residual) {
    SweepVerdict v;
    v.change = residual;
    if (claimed_ > 0) {  // the checking sweep: its own rate counts too
        v.distance = geometric_tail(residual, std::max(rate_, residual / claimed_));
        v.converged = v.distance < tol_;
        claimed_ = 0.0;
    } else {
        v.distance = geometric_tail(residual, rate_);
        v.converged = v.distance == 0.0;  // a sweep that moved nothing: the fixed point
        claimed_ = v.distance < tol_ && !v.converged ? residual : 0.0;
    }
    distance_ = v.distance;
    v.sweeps_left = v.converged ? 0.0 : sweeps_left(v.distance, rate_, tol_);
    if (v.converged) return v;
    if (residual > last_residual_ && has_last_) {
        // the extrapolation did not help: go on from the plain sweep
        clear_history();
        last_residual_ = residual;
        return v;
    }
    last_residual_ = residual;
    flatten(before, x_);
    flatten(after, g_);
    g_ -= x_;
    push_history();
    if (columns_ < 1 || claimed_ > 0) return v;  // a claim is checked by a plain sweep
    // The ring's columns in order, oldest first, and their inner products.
    const Index k = columns_;
    std::vector<Index> order(static_cast<size_t>(k));
    for (Index j = 0; j < k; ++j) order[static_cast<size_t>(j)] = (first_ + j) % memory;
    Eigen::MatrixXd GG(k, k), XX(k, k), XG(k, k);
    Eigen::VectorXd Gg(k);
    for (Index a = 0; a < k; ++a) {
        const Index ca = order[static_cast<size_t>(a)];
        Gg[a] = dG_.col(ca).dot(g_);
        for (Index b = 0; b < k; ++b) {
            const Index cb = order[static_cast<size_t>(b)];
            GG(a, b) = gg_(ca, cb);
            XX(a, b) = xx_(ca, cb);
            XG(a, b) = xg_(ca, cb);
        }
    }
    // gamma = argmin |dG gamma - g|; the secant model dX S ~ dX + dG
    const Eigen::VectorXd gamma = normal_solve(GG, Gg);
    if (k >= 2) rate_ = std::max(spectral_radius(normal_solve(XX, XX + XG)), min_rate_);
    // next = x + g - (dX + dG) gamma
    Vector<double> next = x_ + g_;
    for (Index a = 0; a < k; ++a) {
        const Index ca = order[static_cast<size_t>(a)];
        next -= gamma[a] * (dX_.col(ca) + dG_.col(ca));
    }
    const Index m = before.means.rows(), d = before.means.cols();
    next_means_ = Eigen::Map<const Matrix<double>>(next.data(), m, d);
    next_covs_ = Eigen::Map<const Matrix<double>>(next.data() + m * d, before.covs.rows(), d);
    if (!next_means_.allFinite() || !admissible(next_covs_, d)) {
        clear_history();
        return v;
    }
    v.extrapolate = true;
    return v;
}

bool Convergence::admissible(Matrix<double>& spreads, Index d) const {
    if (spread_ == Spread::variances) return spreads.allFinite() && (spreads.array() > 0).all();
    for (Index i = 0; i * d < spreads.rows(); ++i) {  // symmetrised: (C + C^T) / 2
        auto cov = spreads.middleRows(i * d, d);
        const Matrix<double> symmetric = 0.5 * (cov + cov.transpose());
        cov = symmetric;
    }
    return positive_definite(spreads, d);
}

namespace {

// What a run reads of a sweeper besides its means: the covariances of full
// posteriors, the variances of diagonal ones.
template <class T>
const Matrix<T>& spreads(const Sweeper<T>& sweeper) {
    return sweeper.beta_cov();
}
template <class T>
const Matrix<T>& spreads(const DiagonalSweeper<T>& sweeper) {
    return sweeper.beta_var();
}
template <class T>
constexpr Spread spread_of(const Sweeper<T>*) {
    return Spread::covariances;
}
template <class T>
constexpr Spread spread_of(const DiagonalSweeper<T>*) {
    return Spread::variances;
}

template <class T, class S>
SolveResult run_to_tolerance(S& sweeper, bool accelerated, double tol, Index max_iter,
                             double alpha, const SolveProgress& progress) {
    require(max_iter >= 1, "max_iter must be >= 1");
    require(alpha >= 0 && alpha <= 1, "learning_rate must be in (0, 1]");
    if (!(tol > 0)) accelerated = false;
    const auto map = [](const Matrix<T>& a) { return ConstMatrixMap<T>(a.data(), a.rows(), a.cols()); };
    Convergence rule(accelerated, tol, 1.0 - alpha, spread_of(&sweeper));
    // the last sweep's state while the sweeper holds an extrapolation
    Matrix<T> plain_means, plain_covs;
    bool extrapolated = false;
    for (Index sweep = 1; sweep <= max_iter; ++sweep) {
        const Matrix<double> mean_before = sweeper.beta_mean().template cast<double>();
        const Matrix<double> cov_before = spreads(sweeper).template cast<double>();
        sweeper.sweep();
        extrapolated = false;
        const Matrix<double> mean_after = sweeper.beta_mean().template cast<double>();
        const Matrix<double> cov_after = spreads(sweeper).template cast<double>();
        const SweepVerdict v =
            rule.after_sweep({mean_before, cov_before}, {mean_after, cov_after});
        if (progress) progress(sweep, v.change, v.sweeps_left);
        if (v.converged) return {sweep, true, v.distance};
        if (!v.extrapolate) continue;
        const Matrix<T> means = rule.extrapolated_means().template cast<T>();
        const Matrix<T> covs = rule.extrapolated_covs().template cast<T>();
        if (!means.allFinite() || !covs.allFinite()) continue;  // beyond T: go on from the sweep
        plain_means = sweeper.beta_mean();
        plain_covs = spreads(sweeper);
        sweeper.set_state(map(means), map(covs));
        extrapolated = true;
    }
    if (extrapolated) sweeper.set_state(map(plain_means), map(plain_covs));
    return {max_iter, false, rule.distance()};
}

}  // namespace

template <class T>
SolveResult solve(Sweeper<T>& sweeper, bool accelerated, double tol, Index max_iter,
                  double alpha, const SolveProgress& progress) {
    return run_to_tolerance<T>(sweeper, accelerated, tol, max_iter, alpha, progress);
}

template <class T>
SolveResult solve(DiagonalSweeper<T>& sweeper, bool accelerated, double tol, Index max_iter,
                  double alpha, const SolveProgress& progress) {
    return run_to_tolerance<T>(sweeper, accelerated, tol, max_iter, alpha, progress);
}

#define VELTOR_INSTANTIATE(T)                                                                    \
    template SolveResult solve<T>(Sweeper<T>&, bool, double, Index, double,                      \
                                  const SolveProgress&);                                         \
    template SolveResult solve<T>(DiagonalSweeper<T>&, bool, double, Index, double,              \
                                  const SolveProgress&);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
