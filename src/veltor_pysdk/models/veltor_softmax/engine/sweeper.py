"""Sweeps driven one at a time over rows in memory: the seam between the
tolerance driver and the numerical core.

A :class:`Sweeper` holds fixed rows (features, zero-based labels, row
weights), one fixed Gaussian prior per non-reference class, and the state
(means and covariances) that the damped Gauss-Seidel sweeps move. The
driver (``solver``) runs one sweep at a time and reads or replaces the
state between sweeps (stopping rule, extrapolation, progress); the Dask
sweeper (``distributed.sweeper``) has the same methods.

The computation is the core's (``Sweeper32`` / ``Sweeper64``,
cpp/include/veltor/sweeper.hpp): the class step of the batch fit's
sweep with row weights, a prior per class, the other classes' own
log-sum-exp as the offset where a class is all but certain, and optionally
the safeguarded Newton mean step. Sweeps run without the GIL and stop on
Ctrl-C, leaving the state of the last sweep completed.
"""

from __future__ import annotations

import numpy as np

from .. import _core


class CoreSweeps:
    """What the driver calls on a sweeper of the core (``_sweeper``, whose
    state ``_read`` takes after every call): the state replaced, one sweep,
    or the sweeps to the tolerance run in the core."""

    _dtype: np.dtype
    # the core's run to a tolerance takes these too (a diagonal sweeper's
    # Anderson history, when one other than the core's default is asked for)
    _solve_options: dict = {}

    def _working(self, a) -> np.ndarray:
        return np.ascontiguousarray(a, dtype=self._dtype)

    def _read(self) -> None:
        raise NotImplementedError

    def set_state(self, beta_mean: np.ndarray, spread: np.ndarray) -> None:
        """Replace the state (copied): the means and the covariances, or
        the variances of a diagonal sweeper."""
        self._sweeper.set_state(self._working(beta_mean), self._working(spread))
        self._read()

    def sweep(self) -> None:
        """One damped Gauss-Seidel sweep over the class rows, in order."""
        try:
            self._sweeper.sweep()
        finally:
            self._read()

    def solve(
        self, accelerated: bool, tol: float, max_iter: int, alpha: float, progress=None
    ) -> tuple[int, bool, float]:
        """Sweeps to the tolerance in the core (the rule of ``solver``,
        cpp/include/veltor/solver.hpp): (sweeps run, converged, estimated
        distance to the fixed point). progress(sweep, change, sweeps_left),
        when given, is called after every sweep."""
        try:
            return self._sweeper.solve(accelerated, tol, max_iter, alpha, progress,
                                       **self._solve_options)
        finally:
            self._read()


class Sweeper(CoreSweeps):
    """Rows, priors and state of a run of sweeps.

    X (n, d) and every floating array share the working precision T
    (float32 or float64); labels (n,) are zero-based class indices; weights
    (n,) are non-negative (None: all 1); non_ref (m,) names the class of each
    state row; prior_mean (m, d_aug) and prior_prec (m, d_aug, d_aug) are the
    fixed priors; beta_mean (m, d_aug) and beta_cov (m, d_aug, d_aug) the
    starting state, copied. alpha is the damping weight of the new value.
    newton: the mean moves by the safeguarded Newton step instead of the
    plain step; the fixed point is the same. min_piece_rows: the fewest
    rows a piece of a pass takes. Fewer (256: digits' 1,347 rows in five
    pieces, not one) spread a small problem's class step over two cores,
    but cost 9-11% more time on one thread (the pieces' own partial sums)
    and, on a busy 2-CPU machine, lost 25-64% against one piece even with
    the class steps' threads chosen by their times (bench/ESTIMATOR.md), so
    the default is the batch fit's cut. How many threads a class step runs
    on is chosen by the core from the class steps' times. Results depend on
    the piece size by rounding, never on the thread count. carried: a stream's carried
    prior (the core's CarriedPrior32/64 of X's precision) in place of
    prior_mean and prior_prec (then ignored): each class step's prior is
    conditioned on the other class rows' current means.
    """

    def __init__(
        self,
        X: np.ndarray,
        labels: np.ndarray,
        weights: np.ndarray | None,
        non_ref: np.ndarray,
        prior_mean: np.ndarray,
        prior_prec: np.ndarray,
        beta_mean: np.ndarray,
        beta_cov: np.ndarray,
        alpha: float,
        newton: bool = False,
        min_piece_rows: int = 1024,
        carried=None,
    ) -> None:
        dtype = np.dtype(X.dtype)
        if dtype not in (np.float32, np.float64):
            raise TypeError(f"X must be float32 or float64, got {dtype}")
        self._dtype = dtype
        core = _core.Sweeper64 if dtype == np.float64 else _core.Sweeper32
        prior = (
            (carried,)
            if carried is not None
            else (self._working(prior_mean), self._working(prior_prec))
        )
        self._sweeper = core(
            self._working(X),
            np.ascontiguousarray(labels, dtype=np.int64),
            None if weights is None else self._working(weights),
            np.ascontiguousarray(non_ref, dtype=np.int64),
            *prior,
            self._working(beta_mean),
            self._working(beta_cov),
            float(alpha),
            bool(newton),
            int(min_piece_rows),
        )
        self._read()

    def _read(self) -> None:
        self._beta_mean, self._beta_cov = self._sweeper.state()

    @property
    def beta_mean(self) -> np.ndarray:
        return self._beta_mean

    @property
    def beta_cov(self) -> np.ndarray:
        return self._beta_cov
