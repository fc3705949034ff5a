"""A plain-NumPy transcription of the runs to a tolerance
(cpp/include/veltor/solver.hpp): the stopping rule (the change corrected by
its rate, the larger of the geometric mean of the last 4 ratios and the
last, at least 1 - alpha) and Anderson extrapolation over the last steps
of the state (means and variances of a diagonal posterior, or the means
alone with the plain sweep's variances; the differences and the last
residual stored in float64 or float32), an extrapolated point whose
variances are not all positive replaced by the plain sweep's result, the history dropped when a step's residual grows, and a claim of
convergence checked by one more plain sweep. It moves anything with a
diagonal sweeper's beta_mean, beta_var, sweep and set_state."""

import math

import numpy as np

MEMORY = 5
WINDOW = 4


def relative_change(new, old):
    step = float(np.max(np.abs(new - old))) if new.size else 0.0
    if step == 0.0:
        return 0.0
    scale = float(np.max(np.abs(new)))
    return step / scale if scale > 0 else math.inf


def geometric_tail(change, rate):
    if not rate < 1.0:
        return math.inf
    return 0.0 if change == 0.0 else change * rate / (1.0 - rate)


class ChangeRate:
    def __init__(self, floor):
        self.changes, self.floor = [], floor

    def add(self, change):
        self.changes.append(change)
        if len(self.changes) <= WINDOW + 1:
            return math.inf
        recent = self.changes[-WINDOW - 1:]
        if min(recent) <= 0.0:
            rate = 0.0 if recent[-1] == 0.0 else math.inf
        else:
            logs = [math.log(b / a) for a, b in zip(recent[:-1], recent[1:])]
            rate = math.exp(max(sum(logs) / len(logs), logs[-1]))
        return max(rate, self.floor)


def lstsq(A, B):
    return np.linalg.lstsq(A, B, rcond=None)[0]


def solve(sweeper, tol, max_iter, alpha, accelerated, memory=MEMORY, means_only=False,
          history=np.float64):
    """(sweeps, converged, distance) of a run of `sweeper` to tol; Anderson
    over the last `memory` steps of the means and variances, or of the means
    alone (`means_only`: an extrapolated state keeps the plain sweep's
    variances), its differences and last step stored in `history`."""
    min_rate = 1.0 - alpha
    if not accelerated or tol <= 0:
        rates, distance = ChangeRate(min_rate), math.inf
        for sweep in range(1, max_iter + 1):
            before = sweeper.beta_mean.astype(np.float64)
            sweeper.sweep()
            change = relative_change(sweeper.beta_mean.astype(np.float64), before)
            distance = geometric_tail(change, rates.add(change))
            if tol > 0 and distance < tol:
                return sweep, True, distance
        return max_iter, False, distance

    def state():
        parts = [sweeper.beta_mean.ravel()] + ([] if means_only else [sweeper.beta_var.ravel()])
        return np.concatenate(parts).astype(np.float64)

    dx, dg, last = [], [], None
    x = state()
    last_residual = rate = distance = math.inf
    claimed, plain = 0.0, None
    for sweep in range(1, max_iter + 1):
        mean_x = sweeper.beta_mean.astype(np.float64)
        sweeper.sweep()
        plain = None
        fx = state()
        residual = relative_change(sweeper.beta_mean.astype(np.float64), mean_x)
        if claimed:
            distance = geometric_tail(residual, max(rate, residual / claimed))
            converged, claimed = distance < tol, 0.0
        else:
            distance = geometric_tail(residual, rate)
            converged = distance == 0.0
            claimed = residual if distance < tol and not converged else 0.0
        if converged:
            return sweep, True, distance
        if residual > last_residual and last is not None:
            dx, dg, last = [], [], None
            x, last_residual = fx, residual
            continue
        last_residual = residual
        g = fx - x
        if last is not None:
            dx.append((x - last[0]).astype(history))
            dg.append((g - last[1]).astype(history))
            dx, dg = dx[-memory:], dg[-memory:]
        last = (x, g.astype(history))
        if not dx or claimed:
            x = fx
            continue
        DX, DG = np.array(dx, dtype=np.float64).T, np.array(dg, dtype=np.float64).T
        gamma = lstsq(DG.T @ DG, DG.T @ g)
        if len(dx) >= 2:
            XX = DX.T @ DX
            secant = lstsq(XX, XX + DX.T @ DG)
            rate = max(float(np.max(np.abs(np.linalg.eigvals(secant)))), min_rate)
        x_new = x + g - (DX + DG) @ gamma
        n_mean = sweeper.beta_mean.size
        mean_new = x_new[:n_mean].reshape(sweeper.beta_mean.shape)
        var_new = (sweeper.beta_var.copy() if means_only
                   else x_new[n_mean:].reshape(sweeper.beta_mean.shape))
        if not (np.all(np.isfinite(x_new)) and np.all(var_new > 0)):
            dx, dg, last = [], [], None
            x = fx
            continue
        plain = (sweeper.beta_mean.copy(), sweeper.beta_var.copy())
        sweeper.set_state(mean_new, var_new)
        x = state()
    if plain is not None:
        sweeper.set_state(*plain)
    return max_iter, False, distance
