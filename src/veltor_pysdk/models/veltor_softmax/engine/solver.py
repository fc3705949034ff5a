"""The tolerance driver: running sweeps to a tolerance, with the stopping
rule, extrapolation and progress. It imports nothing of the package and
drives any object with a sweeper's methods (beta_mean, beta_cov, sweep,
set_state): rows in memory (``sweeper.Sweeper``) or on Dask
(``distributed.sweeper.DistributedSweeper``).

A run moves the state of a sweeper until the means are within ``tol`` of
the sweeps' fixed point, measured relative to the largest mean:
``max |M - M*| / max |M|``.

Stopping rule. A sweep's change ``c_k = max |M_k - M_{k-1}| / max |M_k|``
shrinks by a nearly constant ratio r near the fixed point, so the distance
left is about the geometric tail ``c_k r / (1 - r)``. Stopping on
``c_k < tol`` instead would stop far too early when r is close to 1 (on
standardised digits, r = 0.994, it leaves the means 1.7e-2 from the fixed
point at tol = 1e-4; the corrected rule 1e-4). r is estimated on the safe
side, as the larger of the geometric mean of the last ``RATE_WINDOW`` ratios
c_k / c_{k-1} and the last ratio, leaving out the first sweep's change (the
step away from the start, not part of the tail: with it in the window a
run whose later changes hardly shrink looked fast and stopped 17% from the
fixed point). And r is at least 1 - alpha for sweeps damped by alpha: a
damped sweep's Jacobian is (1 - alpha) I + alpha J, whose eigenvalues are at
least 1 - alpha when J's are not negative. A tiny learning rate thus never
passes for convergence: its changes are tiny because the steps are, not
because the means are near the fixed point.

Acceleration (``solver="accelerated"``): Anderson extrapolation of the sweep
map x -> F(x) over the state x = (means, covariances) with the last
``ANDERSON_MEMORY`` steps. Each step is one sweep from the extrapolated
point; an extrapolated point whose covariances are not positive definite is
replaced by the plain sweep's result, and when a step's residual (the change
a plain sweep makes from it) exceeds the previous one, the history is
dropped and the run goes on from the plain sweep's result. The residual of
an extrapolated point no longer shrinks by the sweeps' own ratio, so the
distance left is estimated with the plain map's contraction rate taken from
the history: the largest Ritz value of the secant model of F's Jacobian
(J dX ~ dX + dG over the stored differences). The state returned is always
a plain sweep's result, whose covariances come from a class step.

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
from collections.abc import Callable
from typing import NamedTuple

import numpy as np

RATE_WINDOW = 4
ANDERSON_MEMORY = 5


class SolveResult(NamedTuple):
    n_iter: int  # sweeps run
    converged: bool
    distance: float  # estimated distance left to the fixed point (relative), inf if unknown


def history_bytes(state_bytes: int) -> int:
    """Bytes a run holds besides the sweeper, for a state (means and
    covariances) of state_bytes: the extrapolation's history of points and
    residuals and the differences and products made from them, at most
    ANDERSON_MEMORY + 1 of each, and a few states of the step."""
    return (4 * (ANDERSON_MEMORY + 1) + 8) * state_bytes


def relative_change(new: np.ndarray, old: np.ndarray) -> float:
    """max |new - old| / max |new| (0 when both are all zero)."""
    scale = float(np.max(np.abs(new))) if new.size else 0.0
    step = float(np.max(np.abs(new - old))) if new.size else 0.0
    if step == 0.0:
        return 0.0
    return step / scale if scale > 0 else math.inf


def geometric_tail(change: float, rate: float) -> float:
    """Distance left after a step of `change` when every later step shrinks
    by `rate` (inf for a rate of 1 or more, even after no change)."""
    if not rate < 1.0:
        return math.inf
    if change == 0.0:
        return 0.0
    return change * rate / (1.0 - rate)


class ChangeRate:
    """The rate of the sweeps' changes (stopping rule above): the larger of
    the geometric mean of the last RATE_WINDOW ratios and the last one, the
    first sweep's change left out, at least `floor`."""

    def __init__(self, floor: float = 0.0) -> None:
        self._changes: list[float] = []
        self._floor = floor

    def add(self, change: float) -> float:
        """Record a sweep's change; return the rate (inf until enough sweeps)."""
        self._changes.append(change)
        if len(self._changes) <= RATE_WINDOW + 1:
            return math.inf
        recent = self._changes[-RATE_WINDOW - 1 :]
        if min(recent) <= 0.0:
            rate = 0.0 if recent[-1] == 0.0 else math.inf
        else:
            logs = [math.log(b / a) for a, b in zip(recent[:-1], recent[1:])]
            rate = math.exp(max(sum(logs) / len(logs), logs[-1]))
        return max(rate, self._floor)


def sweeps_left(distance: float, rate: float, tol: float) -> float:
    """Sweeps until `distance` falls below tol at `rate` per sweep."""
    if distance <= tol or tol <= 0:
        return 0.0
    if not 0 < rate < 1 or not math.isfinite(distance):
        return math.inf
    return math.log(tol / distance) / math.log(rate)


# ---------------------------------------------------------------------------
# Progress
# ---------------------------------------------------------------------------


class Progress:
    """A line per sweep: sweeps, change, estimated sweeps left; or, through
    advance, a count of other steps (a sampler's iterations). Through tqdm
    when it is installed, plain lines on stderr otherwise (for advance, one
    at every tenth of the total); silent when verbose is 0."""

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
    sweeper,
    *,
    solver: str,
    tol: float,
    max_iter: int,
    progress: Progress,
    positive_definite: Callable[[np.ndarray], bool],
    alpha: float = 1.0,
) -> SolveResult:
    """Sweeps until the estimated distance to the fixed point is below tol
    (tol = 0: exactly max_iter sweeps), at most max_iter; alpha is the
    sweeps' damping weight (the learning rate). positive_definite(covs)
    says whether a stack of covariances (m, d_aug, d_aug) are all finite and
    positive definite (an extrapolated state whose are not is not taken)."""
    run = _accelerated if solver == "accelerated" and tol > 0 else _plain
    try:
        return run(sweeper, tol, max_iter, progress, 1.0 - alpha, positive_definite)
    finally:
        progress.close()


def _plain(
    sweeper, tol: float, max_iter: int, progress: Progress, min_rate: float, positive_definite
) -> SolveResult:
    rate_of = ChangeRate(min_rate)
    distance = math.inf
    for sweep in range(1, max_iter + 1):
        before = sweeper.beta_mean.copy()
        sweeper.sweep()
        change = relative_change(sweeper.beta_mean, before)
        rate = rate_of.add(change)
        distance = geometric_tail(change, rate)
        progress.update(sweep, change, sweeps_left(distance, rate, tol))
        if tol > 0 and distance < tol:
            return SolveResult(sweep, True, distance)
    return SolveResult(max_iter, False, distance)


def _least_squares(A: np.ndarray, B: np.ndarray) -> np.ndarray:
    """argmin_x |A x - B| for A of a few columns (the history) and many rows
    (the state: 38,610 on digits), through the normal equations: forming
    A^T A and A^T B costs a quarter of lstsq's factorisation of A (digits: 1.7
    against 7.4 ms a call, a fifth of the fit's time), and lstsq's cutoff on
    the small system drops nearly dependent columns rather than amplifying
    them. On the bundled data sets the sweeps and the distances to the fixed
    point came out the same as with lstsq on A."""
    return np.linalg.lstsq(A.T @ A, A.T @ B, rcond=None)[0]


def _accelerated(
    sweeper, tol: float, max_iter: int, progress: Progress, min_rate: float, positive_definite
) -> SolveResult:
    m, d_aug = sweeper.beta_mean.shape
    n_mean = m * d_aug

    def pack(mean: np.ndarray, cov: np.ndarray) -> np.ndarray:
        return np.concatenate([mean.ravel(), cov.ravel()])

    x = pack(sweeper.beta_mean, sweeper.beta_cov)
    history_x: list[np.ndarray] = []
    history_g: list[np.ndarray] = []
    last_residual = math.inf
    rate = math.inf
    distance = math.inf
    plain = None  # the last sweep's result when the state was extrapolated from it
    claimed = 0.0  # the residual of a sweep whose estimate was below tol, while it is checked
    for sweep in range(1, max_iter + 1):
        mean_x = sweeper.beta_mean.copy()
        sweeper.sweep()
        plain = None
        fx = pack(sweeper.beta_mean, sweeper.beta_cov)
        residual = relative_change(sweeper.beta_mean, mean_x)
        if claimed:  # the checking sweep: its own rate counts too
            distance = geometric_tail(residual, max(rate, residual / claimed))
            converged, claimed = distance < tol, 0.0
        else:
            distance = geometric_tail(residual, rate)
            converged = distance == 0.0  # a sweep that moved nothing: the fixed point
            claimed = residual if distance < tol and not converged else 0.0
        if converged:
            progress.update(sweep, residual, 0.0)
            return SolveResult(sweep, True, distance)
        progress.update(sweep, residual, sweeps_left(distance, rate, tol))
        if residual > last_residual and history_x:
            # the extrapolation did not help: go on from the plain sweep
            history_x.clear()
            history_g.clear()
            x = fx
            last_residual = residual
            continue
        last_residual = residual
        g = fx - x
        history_x.append(x)
        history_g.append(g)
        if len(history_x) > ANDERSON_MEMORY + 1:
            history_x.pop(0)
            history_g.pop(0)
        if len(history_x) < 2 or claimed:
            x = fx  # a claim is checked by a plain sweep
            continue
        dX = np.diff(np.array(history_x), axis=0).T
        dG = np.diff(np.array(history_g), axis=0).T
        gamma = _least_squares(dG, g)
        if dX.shape[1] >= 2:
            secant = _least_squares(dX, dX + dG)
            rate = max(float(np.max(np.abs(np.linalg.eigvals(secant)))), min_rate)
        x_new = x + g - (dX + dG) @ gamma
        mean_new = x_new[:n_mean].reshape(m, d_aug)
        cov_new = x_new[n_mean:].reshape(m, d_aug, d_aug)
        cov_new = 0.5 * (cov_new + cov_new.transpose(0, 2, 1))
        if not (np.all(np.isfinite(mean_new)) and positive_definite(cov_new)):
            history_x.clear()
            history_g.clear()
            x = fx
            continue
        plain = (sweeper.beta_mean.copy(), sweeper.beta_cov.copy())
        sweeper.set_state(mean_new, cov_new)
        x = pack(sweeper.beta_mean, sweeper.beta_cov)
    if plain is not None:
        sweeper.set_state(*plain)  # the last sweep's result, not an extrapolation
    return SolveResult(max_iter, False, distance)
