#include "veltor/solver.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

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

// The state as one vector: the means, then the spreads (`means_only`: the
// means alone).
void flatten(const StateView& state, bool means_only, Vector<double>& out) {
    const Index means = state.means.size();
    out.resize(means + (means_only ? 0 : state.covs.size()));
    Eigen::Map<Matrix<double>>(out.data(), state.means.rows(), state.means.cols()) = state.means;
    if (!means_only)
        Eigen::Map<Matrix<double>>(out.data() + means, state.covs.rows(), state.covs.cols()) =
            state.covs;
}

// Whether every d x d covariance of a stack is positive definite (and finite);
// each class's factorisation (d^3 / 3 work) is an interruption_point.
bool positive_definite(const Eigen::Ref<const Matrix<double>>& covs, Index d) {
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

Convergence::Convergence(bool accelerated, double tol, double min_rate, Spread spread,
                         const History& history)
    : accelerated_(accelerated),
      tol_(tol),
      min_rate_(min_rate),
      spread_(spread),
      history_(history),
      plain_rate_(min_rate),
      last_residual_(infinity),
      rate_(infinity),
      claimed_(0.0),
      distance_(infinity) {
    require(tol >= 0 && std::isfinite(tol), "tol must be a finite number >= 0");
    require(history.memory >= 1, "Anderson's memory must be >= 1");
    const Index memory = history.memory;
    xx_.resize(memory, memory);
    xg_.resize(memory, memory);
    gg_.resize(memory, memory);
}

SweepVerdict Convergence::after_sweep(const StateView& before, const StateView& after) {
    const Index m = before.means.rows(), d = before.means.cols();
    const Index spread_rows = spread_ == Spread::covariances ? checked_product(m, d) : m;
    const bool spreads_read = accelerated_ && !history_.means_only;
    for (const StateView* state : {&before, &after})
        require(state->means.rows() == m && state->means.cols() == d &&
                    (!spreads_read ||
                     (state->covs.rows() == spread_rows && state->covs.cols() == d)),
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

template <class S>
void Convergence::push_history(Ring<S>& ring, Vector<double>& x, const Vector<double>& g) {
    const Index memory = history_.memory;
    if (!has_last_) {
        last_x_.swap(x);
        ring.last_g = g.template cast<S>();
        has_last_ = true;
        ring.dX.resize(last_x_.size(), memory);
        ring.dG.resize(last_x_.size(), memory);
        return;
    }
    if (columns_ == memory) {  // drop the oldest column and its inner products
        first_ = (first_ + 1) % memory;
        --columns_;
    }
    const Index slot = (first_ + columns_) % memory;
    ring.dX.col(slot) = (x - last_x_).template cast<S>();
    ring.dG.col(slot) = (g - ring.last_g.template cast<double>()).template cast<S>();
    last_x_.swap(x);
    ring.last_g = g.template cast<S>();
    ++columns_;
    // Inner products of the new column with every column in the ring.
    const auto dx = [&](Index k) { return ring.dX.col(k).template cast<double>(); };
    const auto dg = [&](Index k) { return ring.dG.col(k).template cast<double>(); };
    for (Index k = 0; k < columns_; ++k) {
        const Index other = (first_ + k) % memory;
        xx_(slot, other) = xx_(other, slot) = dx(slot).dot(dx(other));
        gg_(slot, other) = gg_(other, slot) = dg(slot).dot(dg(other));
        xg_(slot, other) = dx(slot).dot(dg(other));
        xg_(other, slot) = dx(other).dot(dg(slot));
    }
}

template <class S>
bool Convergence::extrapolate(const Ring<S>& ring, const Vector<double>& g, Index means,
                              Index d) {
    const Index memory = history_.memory;
    // The ring's columns in order, oldest first, and their inner products.
    const Index k = columns_;
    std::vector<Index> order(static_cast<size_t>(k));
    for (Index j = 0; j < k; ++j) order[static_cast<size_t>(j)] = (first_ + j) % memory;
    Eigen::MatrixXd GG(k, k), XX(k, k), XG(k, k);
    Eigen::VectorXd Gg(k);
    for (Index a = 0; a < k; ++a) {
        const Index ca = order[static_cast<size_t>(a)];
        Gg[a] = ring.dG.col(ca).template cast<double>().dot(g);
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
    next_ = last_x_ + g;
    for (Index a = 0; a < k; ++a) {
        const Index ca = order[static_cast<size_t>(a)];
        next_ -= gamma[a] * (ring.dX.col(ca).template cast<double>() +
                             ring.dG.col(ca).template cast<double>());
    }
    if (!next_.head(means).allFinite()) return false;
    if (history_.means_only) return true;  // the plain sweep's spreads, admissible
    Eigen::Map<Matrix<double>> spreads(next_.data() + means, (next_.size() - means) / d, d);
    return admissible(spreads, d);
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
    Vector<double> x, g;
    flatten(before, history_.means_only, x);
    flatten(after, history_.means_only, g);
    g -= x;
    if (history_.single)
        push_history(narrow_, x, g);
    else
        push_history(wide_, x, g);
    x.resize(0);  // the state before last, swapped out
    if (columns_ < 1 || claimed_ > 0) return v;  // a claim is checked by a plain sweep
    const Index m = before.means.rows(), d = before.means.cols();
    next_rows_ = m;
    next_cols_ = d;
    next_spread_rows_ = history_.means_only ? 0 : before.covs.rows();
    const bool taken = history_.single ? extrapolate(narrow_, g, m * d, d)
                                       : extrapolate(wide_, g, m * d, d);
    if (!taken) {
        clear_history();
        return v;
    }
    v.extrapolate = true;
    return v;
}

ConstMatrixMap<double> Convergence::extrapolated_means() const {
    return ConstMatrixMap<double>(next_.data(), next_rows_, next_cols_);
}

ConstMatrixMap<double> Convergence::extrapolated_covs() const {
    return ConstMatrixMap<double>(next_.data() + next_rows_ * next_cols_, next_spread_rows_,
                                  next_cols_);
}

bool Convergence::admissible(Eigen::Map<Matrix<double>> spreads, Index d) const {
    if (spread_ == Spread::variances) return spreads.allFinite() && (spreads.array() > 0).all();
    for (Index i = 0; i * d < spreads.rows(); ++i) {  // symmetrised: (C + C^T) / 2
        auto cov = spreads.middleRows(i * d, d);
        const Matrix<double> symmetric = 0.5 * (cov + cov.transpose());
        cov = symmetric;
    }
    return positive_definite(spreads, d);
}

double solve_bytes(double means, double spreads, double item, bool accelerated,
                   const History& history) {
    const bool spreads_read = accelerated && !history.means_only;
    const double read = spreads_read ? means + spreads : means;
    double bytes = 8.0 * read * (item == 8.0 ? 1.0 : 2.0);
    if (!accelerated) return bytes;
    const double kept = history.means_only ? means : means + spreads;
    const double stored = history.single ? 4.0 : 8.0;
    bytes += 8.0 * kept * 4.0 + stored * kept * (2.0 * history.memory + 1.0);
    if (item != 8.0) bytes += item * kept;
    return bytes + item * means;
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

template <class T>
ConstMatrixMap<T> map(const Matrix<T>& a) {
    return ConstMatrixMap<T>(a.data(), a.rows(), a.cols());
}

// The rule's verdict on a sweep from `before` to the sweeper's state, read
// in place when T is double; the spreads only when the rule reads them.
template <class S>
SweepVerdict judged(Convergence& rule, const StateView& before, const S& sweeper,
                    bool spreads_read) {
    const Eigen::Ref<const Matrix<double>> means(sweeper.beta_mean().template cast<double>());
    if (!spreads_read) return rule.after_sweep(before, {means, Matrix<double>()});
    const Eigen::Ref<const Matrix<double>> covs(spreads(sweeper).template cast<double>());
    return rule.after_sweep(before, {means, covs});
}

// Moves the sweeper to the rule's extrapolated state (with a history of the
// means alone, the plain sweep's spreads kept); false, the sweeper left as
// it is, when that state is beyond T.
template <class T, class S>
bool take_extrapolation(S& sweeper, const Convergence& rule) {
    const bool own_spreads = rule.history().means_only;
    if constexpr (std::is_same_v<T, double>) {
        sweeper.set_state(rule.extrapolated_means(),
                          own_spreads ? map(spreads(sweeper)) : rule.extrapolated_covs());
    } else {
        const Matrix<T> means = rule.extrapolated_means().template cast<T>();
        const Matrix<T> covs =
            own_spreads ? Matrix<T>() : Matrix<T>(rule.extrapolated_covs().template cast<T>());
        if (!means.allFinite() || !covs.allFinite()) return false;
        sweeper.set_state(map(means), own_spreads ? map(spreads(sweeper)) : map(covs));
    }
    return true;
}

// The run: the state before each sweep is copied for the rule (the spreads
// too when it extrapolates them), and no extrapolation is taken after the
// last sweep allowed, so that the run ends on a plain sweep's result.
template <class T, class S>
SolveResult run_to_tolerance(S& sweeper, bool accelerated, double tol, Index max_iter,
                             double alpha, const SolveProgress& progress,
                             const History& history) {
    require(max_iter >= 1, "max_iter must be >= 1");
    require(alpha >= 0 && alpha <= 1, "learning_rate must be in (0, 1]");
    if (!(tol > 0)) accelerated = false;
    Convergence rule(accelerated, tol, 1.0 - alpha, spread_of(&sweeper), history);
    const bool spreads_read = accelerated && !history.means_only;
    for (Index sweep = 1; sweep <= max_iter; ++sweep) {
        const Matrix<double> mean_before = sweeper.beta_mean().template cast<double>();
        const Matrix<double> cov_before =
            spreads_read ? Matrix<double>(spreads(sweeper).template cast<double>())
                         : Matrix<double>();
        sweeper.sweep();
        const SweepVerdict v = judged(rule, {mean_before, cov_before}, sweeper, spreads_read);
        if (progress) progress(sweep, v.change, v.sweeps_left);
        if (v.converged) return {sweep, true, v.distance};
        if (v.extrapolate && sweep < max_iter) take_extrapolation<T>(sweeper, rule);
    }
    return {max_iter, false, rule.distance()};
}

}  // namespace

template <class T>
SolveResult solve(Sweeper<T>& sweeper, bool accelerated, double tol, Index max_iter,
                  double alpha, const SolveProgress& progress) {
    return run_to_tolerance<T>(sweeper, accelerated, tol, max_iter, alpha, progress, History{});
}

template <class T>
SolveResult solve(DiagonalSweeper<T>& sweeper, bool accelerated, double tol, Index max_iter,
                  double alpha, const SolveProgress& progress, const History& history) {
    return run_to_tolerance<T>(sweeper, accelerated, tol, max_iter, alpha, progress, history);
}

#define VELTOR_INSTANTIATE(T)                                                                    \
    template SolveResult solve<T>(Sweeper<T>&, bool, double, Index, double,                      \
                                  const SolveProgress&);                                         \
    template SolveResult solve<T>(DiagonalSweeper<T>&, bool, double, Index, double,              \
                                  const SolveProgress&, const History&);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
