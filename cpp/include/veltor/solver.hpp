// Sweeps run to a tolerance: the stopping rule and Anderson acceleration.
//
// A run moves the state of a sweeper until the means are within `tol` of the
// sweeps' fixed point, measured relative to the largest mean:
// max |M - M*| / max |M|.
//
// Stopping rule. A sweep's change c_k = max |M_k - M_{k-1}| / max |M_k|
// shrinks by a nearly constant ratio r near the fixed point, so the distance
// left is about the geometric tail c_k r / (1 - r). r is estimated on the safe
// side (ChangeRate): the larger of the geometric mean of the last `window`
// ratios c_k / c_{k-1} and the last ratio, the first sweep's change left out
// (the step away from the start, not part of the tail), and at least
// 1 - alpha for sweeps damped by alpha (a damped sweep's Jacobian is
// (1 - alpha) I + alpha J, whose eigenvalues are at least 1 - alpha when J's
// are not negative), so that a tiny learning rate never passes for
// convergence.
//
// Acceleration: Anderson extrapolation of the sweep map x -> F(x) over the
// state x = (means, spreads) with the last `memory` steps, the spreads being
// full covariances or, for a diagonal posterior, variances. Each step is one
// sweep from the extrapolated point; an extrapolated point outside the
// spreads' constraint (covariances positive definite, variances all
// positive) is replaced by the plain sweep's result, and when a step's residual (the change a plain sweep makes from it)
// exceeds the previous one, the history is dropped and the run goes on from
// the plain sweep's result. The distance left is
// estimated with the plain map's contraction rate taken from the history (the
// largest Ritz value of the secant model of F's Jacobian, J dX ~ dX + dG over
// the stored differences), and a claim of convergence is checked by one more
// plain sweep from the claimed state: the ratio of its change to the claim's
// residual is the plain map's own rate in the slowest direction the error
// still has, and the run stops only when the distance estimated with the
// larger of the two rates is below tol too. The state a run ends with is
// always a plain sweep's result.
//
// engine/solver.py gives the measurements that chose the rule; this is its one
// implementation, run by solve() for the sweepers of the core (full
// covariances over rows in memory or CSR rows, diagonal posteriors over CSR
// rows) and step by step by the Python driver of sweepers it cannot reach
// (rows on Dask).
#pragma once

#include <functional>
#include <vector>

#include "veltor/sweeper.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
class DiagonalSweeper;

// max |after - before| / max |after| (0 when nothing moved, inf when the
// means are all zero but moved).
double relative_change(const Eigen::Ref<const Matrix<double>>& after,
                       const Eigen::Ref<const Matrix<double>>& before);

// Distance left after a step of `change` when every later step shrinks by
// `rate` (inf for a rate of 1 or more, even after no change).
double geometric_tail(double change, double rate);

// Sweeps until `distance` falls below tol at `rate` per sweep (inf when it
// cannot be told).
double sweeps_left(double distance, double rate, double tol);

// The rate of the sweeps' changes (see above), at least `floor`.
class ChangeRate {
public:
    static constexpr int window = 4;
    explicit ChangeRate(double floor = 0.0) : floor_(floor) {}
    // Records a sweep's change; returns the rate (inf until enough sweeps).
    double add(double change);

private:
    std::vector<double> changes_;
    double floor_;
};

// What the rule says after a sweep.
struct SweepVerdict {
    double change = 0;       // the sweep's relative change of the means
    double distance = 0;     // the estimated distance left to the fixed point
    double sweeps_left = 0;  // at the estimated rate, for progress reports
    bool converged = false;
    bool extrapolate = false;  // move the state to the extrapolated one before the next sweep
};

// What a state holds besides its means, and the constraint on it that an
// extrapolated state must meet.
enum class Spread {
    covariances,  // (m d_aug, d_aug) stacked, each symmetric positive definite
    variances,    // (m, d_aug), each positive
};

// What Anderson's history holds. The default, the whole state's last 5
// steps in double, is the full covariances' (engine/solver.py has why). A
// diagonal posterior over wide data has a state of 2 m c numbers (c the used
// columns: 4 million for 20 classes and 100,000 columns) and that history
// kept about 12 copies of it, most of a fit's memory; its runs keep the last
// 3 steps with the differences stored in float (diagonal_history, chosen by
// bench/wide/history.py: fewer sweeps on the package corpus and a synthetic
// set, to the same fixed point; the means alone, the plain sweep's variances
// kept, claimed convergence 3 to 15 times too early).
struct History {
    int memory = 5;           // the differences kept
    bool means_only = false;  // an extrapolated state keeps the plain sweep's spreads
    bool single = false;      // the differences and the last residual stored in float
};

// A sweeper's state as the rule sees it: the means (m, d_aug) and the
// spreads (covariances or variances, as the rule's Spread says; not read,
// and of any shape, when the history holds the means alone).
struct StateView {
    Eigen::Ref<const Matrix<double>> means;
    Eigen::Ref<const Matrix<double>> covs;
};

// The stopping rule, with Anderson acceleration when `accelerated`, step by
// step: after_sweep(before, after) is told every sweep's start and result.
class Convergence {
public:
    // tol > 0; min_rate = 1 - alpha, the damped sweeps' floor on the rate;
    // `spread` what the states hold besides the means; `history` what
    // Anderson keeps (memory >= 1).
    Convergence(bool accelerated, double tol, double min_rate,
                Spread spread = Spread::covariances, const History& history = {});

    // After a sweep from the state `before` to `after`.
    SweepVerdict after_sweep(const StateView& before, const StateView& after);
    // The extrapolated state of the last verdict that asked for it, its
    // covariances symmetric and positive definite (its variances positive);
    // with a history of the means alone, the spreads are empty (the plain
    // sweep's are kept).
    ConstMatrixMap<double> extrapolated_means() const;
    ConstMatrixMap<double> extrapolated_covs() const;
    // The last estimate of the distance to the fixed point (inf before any).
    double distance() const { return distance_; }
    Spread spread() const { return spread_; }
    const History& history() const { return history_; }

private:
    SweepVerdict plain_step(double change);
    SweepVerdict accelerated_step(const StateView& before, const StateView& after, double change);

    // Anderson's difference columns and the last residual, in double or
    // (History::single) float; their inner products are summed in double.
    template <class S>
    struct Ring {
        // N x memory, a column per difference (column-major: each contiguous)
        Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic> dX, dG;
        Vector<S> last_g;
    };

    void clear_history();
    // The state x a sweep started from and its residual g = F(x) - x join
    // the history: their differences from the previous ones become its
    // newest column, the oldest dropped beyond `memory`; last_x_ becomes x.
    template <class S>
    void push_history(Ring<S>& ring, Vector<double>& x, const Vector<double>& g);
    // The extrapolated state (next_) from the ring's columns, the state
    // last_x_ and its residual g; false when it is not finite or admissible.
    template <class S>
    bool extrapolate(const Ring<S>& ring, const Vector<double>& g, Index means, Index d);

    // Whether an extrapolated spread meets its constraint (covariances are
    // symmetrised first).
    bool admissible(Eigen::Map<Matrix<double>> spreads, Index d) const;

    bool accelerated_;
    double tol_, min_rate_;
    Spread spread_;
    History history_;
    ChangeRate plain_rate_;
    // Anderson's history over flattened states (means, then spreads; the
    // means alone with History::means_only): last_x_ the state the last
    // sweep started from; `columns_` differences in the ring of `memory`
    // columns from `first_`; their inner products (dX^T dX, dX^T dG,
    // dG^T dG), kept as columns come and go.
    Vector<double> last_x_;
    bool has_last_ = false;
    Ring<double> wide_;
    Ring<float> narrow_;
    Index first_ = 0, columns_ = 0;
    Eigen::MatrixXd xx_, xg_, gg_;
    double last_residual_;
    double rate_;     // the plain map's rate from the secant model
    double claimed_;  // the residual of a claim being checked, else 0
    double distance_;
    Vector<double> next_;  // the extrapolated state, flattened
    Index next_rows_ = 0, next_cols_ = 0, next_spread_rows_ = 0;
};

// How a run ends: the sweeps it ran, whether the estimated distance fell
// below tol, and that distance.
struct SolveResult {
    Index sweeps = 0;
    bool converged = false;
    double distance = 0;
};

// Called after every sweep with (sweep number from 1, change, sweeps left).
using SolveProgress = std::function<void(Index, double, double)>;

// The history of a diagonal posterior's runs (bench/wide/RESULTS.md).
constexpr History diagonal_history{3, false, true};

// Bytes a run to a tolerance holds besides its sweeper, for a state of
// `means` means and `spreads` spreads in elements of `item` bytes: the state
// before each sweep in double (its spreads only when the rule extrapolates
// them), the state after it in double when it cannot be read in place (item
// not 8); and with acceleration the rule's history (the state and residual
// of a sweep, the state before last and the extrapolated one in double; the
// last residual and 2 memory differences, in float when single), the
// extrapolation in the working precision when it is not double, and the
// sweeper's means while it replaces them. A double, so that no size
// overflows.
double solve_bytes(double means, double spreads, double item, bool accelerated,
                   const History& history);

// Sweeps `sweeper` until the estimated distance is below tol (tol = 0:
// exactly max_iter sweeps, no acceleration), at most max_iter; alpha is the
// sweeps' damping weight. The sweeper ends on a plain sweep's result. What a
// sweep throws (LinAlgError, Interrupted) leaves the state of the last sweep
// completed, possibly an extrapolated one (a diagonal sweeper's: with the
// class rows the failed sweep had stepped).
template <class T>
SolveResult solve(Sweeper<T>& sweeper, bool accelerated, double tol, Index max_iter,
                  double alpha, const SolveProgress& progress = {});
// The same for a diagonal posterior: its state is the means and variances,
// its history `history`.
template <class T>
SolveResult solve(DiagonalSweeper<T>& sweeper, bool accelerated, double tol, Index max_iter,
                  double alpha, const SolveProgress& progress = {},
                  const History& history = diagonal_history);

}  // namespace veltor
