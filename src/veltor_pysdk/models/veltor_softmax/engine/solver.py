"""The tolerance driver: running sweeps to a tolerance, with the stopping
rule, extrapolation and progress. The rule is the core's
(``_core.Convergence``, cpp/include/veltor/solver.hpp), its one
implementation; this module says why it is what it is. A sweeper of the
core (``sweeper.Sweeper`` over rows in memory or CSR rows,
``diagonal_sweeps.DiagonalSweeper``, whose state holds variances in place of
covariances) runs the whole loop in the core, without the GIL; any other
object with a sweeper's methods (beta_mean, beta_cov, sweep, set_state: rows
on Dask, ``distributed.sweeper.DistributedSweeper``) is driven here, sweep by
sweep, by the same rule.

A run moves the state of a sweeper until the means are within ``tol`` of
the sweeps' fixed point, measured relative to the largest mean:
``max |M - M*| / max |M|``.

Stopping rule. A sweep's change ``c_k = max |M_k - M_{k-1}| / max |M_k|``
shrinks by a nearly constant ratio r near the fixed point, so the distance
left is about the geometric tail ``c_k r / (1 - r)``. Stopping on
``c_k < tol`` instead would stop far too early when r is close to 1 (on
standardised digits, r = 0.994, it leaves the means 1.7e-2 from the fixed
point at tol = 1e-4; the corrected rule 1e-4). r is estimated on the safe
side, as the larger of the geometric mean of the last 4 ratios
c_k / c_{k-1} and the last ratio, leaving out the first sweep's change (the
step away from the start, not part of the tail: with it in the window a
run whose later changes hardly shrink looked fast and stopped 17% from the
fixed point). And r is at least 1 - alpha for sweeps damped by alpha: a
damped sweep's Jacobian is (1 - alpha) I + alpha J, whose eigenvalues are at
least 1 - alpha when J's are not negative. A tiny learning rate thus never
passes for convergence: its changes are tiny because the steps are, not
because the means are near the fixed point.

Acceleration (``solver="accelerated"``): Anderson extrapolation of the sweep
map x -> F(x) over the state x = (means, covariances) with the last 5
steps. Each step is one sweep from the extrapolated point; an extrapolated
point whose covariances are not positive definite (a diagonal posterior's:
whose variances are not all positive) is replaced by the plain sweep's
result, and when a step's residual (the change a plain sweep makes
from it) exceeds the previous one, the history is dropped and the run goes
on from the plain sweep's result. The covariances are 94% of the state on
digits, but extrapolating the means alone (the covariances of the plain
sweep kept) took more sweeps on every bundled data set (iris 14 -> 18, wine
8 -> 12, breast_cancer 9 -> 12, digits 16 -> 23): the covariances feed the
next sweep's Polya-Gamma weights, so they lag behind extrapolated means. The
residual of an extrapolated point no longer shrinks by the sweeps' own
ratio, so the distance left is estimated with the plain map's contraction
rate taken from the history: the largest Ritz value of the secant model of
F's Jacobian (J dX ~ dX + dG over the stored differences). Anderson's
least-squares problems are solved through their normal equations (a few
columns against the whole state), with numpy.linalg.lstsq's cutoff on the
small system. The state returned is always a plain sweep's result, whose
covariances come from a class step.

A diagonal posterior over wide data (text: tens of thousands of used
columns, K classes) has a state of 2 K c numbers, and a history of 5 steps
of it in double held about 12 copies, most of the fit's memory
(bench/wide/RESULTS.md). Its runs keep a cheaper history
(veltor::diagonal_history): the last 3 steps, their differences stored in
float, chosen by the sweeps, time and memory it costs on the package corpus
and synthetic sets and by the distance of its result from the fixed point
(bench/wide/history.py): fewer sweeps than 5 steps in double there, within
tol of the fixed point; Anderson over the means alone (the plain sweep's
variances kept) took fewer still but claimed convergence 3 to 15 times too
early. The full covariances' runs keep the history above.

The secant model sees only the few directions of its history and can take a
slow map for a fast one (on separable classes with a weak prior it claimed
2e-5 where the means were 2e-3 from the fixed point). So a claim of
convergence is checked by one more sweep, a plain one from the claimed
state: the ratio of its change to the claim's residual is the plain map's
own rate in the slowest direction the error still has, and the run stops
only when the distance estimated with the larger of the two rates is below
tol too.
"""

from __future__ import annotations

import math
import sys
from typing import NamedTuple

import numpy as np

from .. import _core


class SolveResult(NamedTuple):
    n_iter: int  # sweeps run
    converged: bool
    distance: float  # estimated distance left to the fixed point (relative), inf if unknown


def history_bytes(state_bytes: int, itemsize: int) -> int:
    """Bytes a run holds besides the sweeper, for a state (means and
    covariances) of state_bytes in elements of itemsize bytes: the core's
    rule keeps float64 copies, Anderson's differences of the last 5 points
    and of their residuals, the last point and residual, the current ones
    and the extrapolated state (15 states), and a run keeps the states
    before and after a sweep, the extrapolation in the working precision and
    the plain sweep's result (5 more, as many in a run driven from Python)."""
    return 20 * state_bytes * 8 // itemsize


# ---------------------------------------------------------------------------
# Progress
# ---------------------------------------------------------------------------


class Progress:
    """A line per sweep: sweeps, change, estimated sweeps left; or, through
    advance, a count of other steps (a sampler's iterations). Through tqdm
    when it is installed, plain lines on stderr otherwise (for advance, one
    at every tenth of the total); silent when verbose is 0 (``callback`` is
    then None, so that a run in the core never takes the GIL back to
    report)."""

    def __init__(self, verbose: int, total: int, what: str, unit: str = "sweep") -> None:
        self._bar = None
        self._plain = False
        self._what = what
        self._total = total
        self._unit = unit
        self._tenths = 0
        if verbose <= 0:
            return
        try:
            from tqdm.auto import tqdm
        except ImportError:
            self._plain = True
            return
        self._bar = tqdm(total=total, desc=what, unit=unit, leave=True)

    @property
    def callback(self):
        return self.update if self._bar is not None or self._plain else None

    def update(self, sweep: int, change: float, left: float) -> None:
        left_text = "?" if not math.isfinite(left) else str(int(math.ceil(left)))
        if self._bar is not None:
            self._bar.update(sweep - self._bar.n)
            self._bar.set_postfix(change=f"{change:.2e}", left=left_text, refresh=False)
        elif self._plain:
            print(
                f"{self._what}: sweep {sweep}, change {change:.3e}, about {left_text} sweeps left",
                file=sys.stderr,
                flush=True,
            )

    def advance(self, done: int) -> None:
        """`done` of the total steps are done."""
        if self._bar is not None:
            self._bar.update(done - self._bar.n)
        elif self._plain:
            tenths = 10 * done // max(self._total, 1)
            if tenths > self._tenths:
                self._tenths = tenths
                print(
                    f"{self._what}: {done}/{self._total} {self._unit}s",
                    file=sys.stderr,
                    flush=True,
                )

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


# ---------------------------------------------------------------------------
# Solvers
# ---------------------------------------------------------------------------


def solve(
    sweeper, *, solver: str, tol: float, max_iter: int, progress: Progress, alpha: float = 1.0
) -> SolveResult:
    """Sweeps until the estimated distance to the fixed point is below tol
    (tol = 0: exactly max_iter sweeps), at most max_iter; alpha is the
    sweeps' damping weight (the learning rate)."""
    accelerated = solver == "accelerated" and tol > 0
    try:
        if hasattr(sweeper, "solve"):  # rows in memory: the loop runs in the core
            return SolveResult(
                *sweeper.solve(accelerated, tol, max_iter, alpha, progress.callback)
            )
        rule = _core.Convergence(accelerated, tol, 1.0 - alpha)
        return _driven(sweeper, rule, max_iter, progress)
    finally:
        progress.close()


def _driven(sweeper, rule, max_iter: int, progress: Progress) -> SolveResult:
    """The core's run to a tolerance (veltor::solve) for a sweeper it cannot
    reach, sweep by sweep."""
    dtype = sweeper.beta_mean.dtype

    def state():
        return tuple(np.array(a, dtype=np.float64) for a in (sweeper.beta_mean, sweeper.beta_cov))

    plain = None  # the last sweep's state while the sweeper holds an extrapolation
    for sweep in range(1, max_iter + 1):
        before = state()
        sweeper.sweep()
        plain = None
        change, distance, left, converged, extrapolate = rule.after_sweep(*before, *state())
        progress.update(sweep, change, left)
        if converged:
            return SolveResult(sweep, True, distance)
        if extrapolate:
            with np.errstate(over="ignore"):
                means, covs = (a.astype(dtype) for a in rule.extrapolated())
            if not (np.all(np.isfinite(means)) and np.all(np.isfinite(covs))):
                continue  # beyond the working precision: go on from the plain sweep
            plain = (sweeper.beta_mean.copy(), sweeper.beta_cov.copy())
            sweeper.set_state(means, covs)
    if plain is not None:
        sweeper.set_state(*plain)  # the last sweep's result, not an extrapolation
    return SolveResult(max_iter, False, rule.distance)
