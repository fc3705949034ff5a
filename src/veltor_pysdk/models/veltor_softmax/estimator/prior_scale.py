"""Prior scales chosen from the data: k-fold cross-validated log-loss over a
log grid (``w_scale="auto"``, ``b_scale="auto"``).

For each fold, the scales of the grid are fitted one after the other, each
fit starting from the previous one's posterior (a warm start: the next scale
moves the fixed point a little, so few sweeps reach it), and the held-out rows
are scored by the log-loss (weighted by the sample weights) of the
predictive the estimator will use: the posterior-mean probabilities when
mc_samples is 1, the Monte Carlo average over mc_samples draws of the fit's
Gaussian (its ``covariance``) when it is more. For posterior="mcmc" the
sampler inside every fold and scale would cost hundreds of fits' time (a
digits run takes seconds), so the choice scores the Monte Carlo predictive
of the Laplace Gaussian (``MCMC_CV_SAMPLES`` draws): the Gaussian the chains
start from and whitened by, the nearest cheap stand-in for the draws.

The grid is walked one scale at a time over all folds, from the default
scale upwards until the mean log-loss stops falling, then, if the default
stayed the best, downwards from it likewise (the curve is unimodal in
practice: too strong a prior underfits, too weak a one overfits); the scales
not reached keep NaN in the curve. Starting at the default keeps the walk
short where the default is about right (three scales per fold). The grid
spans 10^4 (``W_GRID``); where the loss still falls at its edge (features on
a scale far from 1: features times 1e-3 want w_scale near 1000), the walk
goes on by the same factor while the loss falls by more than ``EXTEND_TOL``
or faster than at the step before, up to ``W_BOUND`` (``B_BOUND``), and a UserWarning says so when it is
lowest there. The curve attributes
hold the grid and the scales beyond it that the walk reached.

The folds are dealt by a fixed seed (0) when random_state is None, as
scikit-learn's folds are fixed unless shuffled, so that the same rows give
the same choice in every fit and process; an int random_state deals them by
that seed, a RandomState instance by a seed drawn from it. The Monte Carlo
predictive of the choice uses the folds' seed too (the same normals at every
scale, so that the curve's steps are not Monte Carlo noise).

When b_scale is "auto" too, w_scale is chosen first (with b_scale at
``B_START``), then b_scale, each fold starting from its posterior at the
chosen w_scale.

The fits of the walk stop at ``max(tol, CV_TOL)`` or after ``CV_MAX_ITER``
sweeps: the held-out log-loss changes by far less than the differences
between grid points when the means are within 1e-3 of their fixed point, and
a fit that needs more sweeps has a prior too weak for its data (nearly
separable classes), whose log-loss is poor however far it runs.
"""

from __future__ import annotations

import math
import warnings
from typing import NamedTuple

import numpy as np

from .. import _core
from ..engine import fitting, prediction, record
from ..engine.fitting import Settings
from ..engine.rows import Rows
from ..engine.seeds import numpy_generator
from .settings import integer, is_auto

W_GRID = np.logspace(-2, 2, 9)  # 0.01 .. 100, factor sqrt(10)
W_FIRST = 4  # the walk starts at 1, the default
W_BOUND = (1e-5, 1e5)  # the walk beyond the grid stops at these
B_GRID = np.logspace(-1, 2, 7)  # 0.1 .. 100
B_FIRST = 3  # 3.16, the nearest to B_START
B_BOUND = (1e-3, 1e5)
# Beyond the grid the walk goes on only while the loss falls by more than
# this (nats per row) or by more than at the step before: where the
# features carry no signal the loss creeps down towards the biases-only
# model's as the scale shrinks, by less and less, whereas a scale far too
# small for features in small units makes it fall faster at every step.
EXTEND_TOL = 1e-3
FOLD_SEED = 0  # the folds' seed when random_state is None
MCMC_CV_SAMPLES = 200  # draws of the Laplace Gaussian scoring posterior="mcmc"'s choice
B_START = 5.0  # the bias scale while w_scale is chosen, when b_scale is "auto" too
CV_TOL = 1e-2
CV_MAX_ITER = 100
# Fitted attributes of a choice of prior scales by cross-validation.
CHOICE_ATTRIBUTES = (
    "w_scale_grid_",
    "w_scale_cv_log_loss_",
    "b_scale_grid_",
    "b_scale_cv_log_loss_",
)


class Choice(NamedTuple):
    w_scale: float
    b_scale: float
    w_grid: np.ndarray | None  # None: w_scale was given
    w_curve: np.ndarray | None  # mean held-out log-loss per grid scale (NaN: not reached)
    b_grid: np.ndarray | None
    b_curve: np.ndarray | None


def stratified_folds(
    X: np.ndarray, y0: np.ndarray, weights: np.ndarray | None, k: int, seed: int
) -> np.ndarray:
    """A fold index (0 .. k-1) per row: the distinct (row, label) pairs of
    each class, shuffled and dealt round the folds, so every fold holds
    about 1/k of every class. Copies of a row share its fold and rows of
    weight 0 take no part in the dealing (they go to fold 0), so a row of
    weight 2 is dealt as the row given twice and a row of weight 0 as the
    row removed: the choice keeps the fits' sample-weight equivalences."""
    fold = np.zeros(y0.shape[0], dtype=np.int64)
    seen = np.ones(y0.shape[0], dtype=bool) if weights is None else weights > 0
    rows = np.flatnonzero(seen)
    pairs = np.concatenate([y0[rows, None].astype(X.dtype), X[rows]], axis=1)
    distinct, group = np.unique(pairs, axis=0, return_inverse=True)
    group = group.ravel()
    rng = numpy_generator(seed)
    group_fold = np.empty(distinct.shape[0], dtype=np.int64)
    offset = 0
    for label in np.unique(distinct[:, 0]):
        members = np.flatnonzero(distinct[:, 0] == label)
        rng.shuffle(members)
        group_fold[members] = (offset + np.arange(members.shape[0])) % k
        offset += members.shape[0]
    fold[rows] = group_fold[group]
    return fold


def log_loss(probs: np.ndarray, y0: np.ndarray, weights: np.ndarray | None) -> float:
    """Mean (weighted) negative log-probability of the true classes."""
    p = np.clip(probs[np.arange(y0.shape[0]), y0].astype(np.float64), 1e-300, None)
    w = np.ones(y0.shape[0]) if weights is None else weights.astype(np.float64)
    return float(-(w * np.log(p)).sum() / w.sum())


class Predictive(NamedTuple):
    """The predictive the held-out rows are scored by: the posterior mean
    (samples 1) or the average over `samples` draws of the fits' Gaussian
    posterior with `covariance`'s covariances."""

    samples: int
    covariance: str


def extended_grid(grid: np.ndarray, bound: tuple[float, float]) -> np.ndarray:
    """grid continued by its own factor on both sides, within bound (the
    grid's own values kept as they are)."""
    factor = grid[1] / grid[0]
    below = int(math.floor(math.log(grid[0] / bound[0], factor) + 1e-9))
    above = int(math.floor(math.log(bound[1] / grid[-1], factor) + 1e-9))
    return np.concatenate([
        grid[0] * factor ** np.arange(-below, 0, dtype=np.float64),
        grid,
        grid[-1] * factor ** np.arange(1, above + 1, dtype=np.float64),
    ])  # fmt: skip


class _Fold:
    """One fold's training and held-out rows, and the posterior of its last fit."""

    def __init__(self, X, y0, weights, held_out):
        train = ~held_out
        self.X, self.y0 = X[train], y0[train]
        self.weights = None if weights is None else weights[train]
        self.X_test, self.y_test = X[held_out], y0[held_out]
        self.w_test = None if weights is None else weights[held_out]
        self.start = None  # the posterior (means, covariances) to start from
        self.failure = None  # the error of the last fit, when it failed

    def score(self, n_classes: int, settings: Settings, predictive: Predictive) -> float:
        """Fit at settings' scales (from the last fit's posterior) and return
        the held-out log-loss of `predictive`; inf when the fit fails (its
        error kept in failure), NaN when the fold holds out no weight."""
        self.failure = None
        try:
            rows = Rows(self.X, self.y0, self.weights, settings.dtype)
            fitted = fitting.fit_rows(rows, n_classes, settings, start=self.start)
        except np.linalg.LinAlgError as error:
            self.start = None
            self.failure = error
            return math.inf
        mean, chol = record.read_factors(fitted.model.params, settings.dtype)
        self.start = (mean, _core.covariances_from_factors(np.ascontiguousarray(chol)))
        weights = self.w_test
        if self.y_test.shape[0] == 0 or (weights is not None and not weights.sum() > 0):
            return math.nan  # nothing held out: the fold does not count
        probs = prediction.record_probabilities(
            fitted.model.params, self.X_test, predictive.samples, "it has no probabilities"
        )
        return log_loss(probs, self.y_test, weights)


def _walk(folds, grid, start, settings_at, n_classes, predictive, inner) -> np.ndarray:
    """The mean held-out log-loss along the grid, from grid[start] upwards
    while it falls, then, when grid[start] stayed the best, downwards from
    it while it falls (outside grid[inner[0]:inner[1]]: while it falls by
    more than EXTEND_TOL or by more than at the step before); NaN at the scales not reached. Leaves each fold's start at
    its posterior for the best scale. When a fit failed at every scale
    reached, raises a fold's LinAlgError (with its advice)."""
    curve = np.full(grid.shape[0], np.nan)
    states = {}
    failures = []

    def falls(g: int) -> bool:
        settings = settings_at(float(grid[g]))
        curve[g] = np.nanmean([fold.score(n_classes, settings, predictive) for fold in folds])
        states[g] = [fold.start for fold in folds]
        failures.extend(fold.failure for fold in folds if fold.failure is not None)
        if g == start:
            return True
        if not curve[g] < np.nanmin(np.delete(curve, g)):
            return False
        if inner[0] <= g < inner[1]:
            return True
        # beyond the grid: on while the fall is large or growing
        back = 1 if g > start else -1
        fall = curve[g - back] - curve[g]
        before = curve[g - 2 * back] - curve[g - back]
        return fall > EXTEND_TOL or fall > before

    def best() -> int:
        # the scales not reached are NaN; while every one reached is inf
        # (a fit failed), start stands for them
        return int(np.nanargmin(curve)) if np.nanmin(curve) < math.inf else start

    falls(start)
    for g in range(start + 1, grid.shape[0]):
        if not falls(g):
            break
    if best() == start:
        for fold, state in zip(folds, states[start]):
            fold.start = state
        for g in range(start - 1, -1, -1):
            if not falls(g):
                break
    if curve[best()] == math.inf:
        raise np.linalg.LinAlgError(
            "no prior scale of the cross-validation grid could be fitted to every fold: "
            f"{failures[-1]}"
        )
    for fold, state in zip(folds, states[best()]):
        fold.start = state
    return curve


def _walk_extended(folds, grid, first, bound, settings_at, n_classes, predictive, name):
    """_walk over grid extended to bound; the part of the extended grid
    that is the grid or was reached, and its curve. UserWarning when the
    loss was lowest at the bound."""
    full = extended_grid(grid, bound)
    offset = int(np.flatnonzero(full == grid[0])[0])
    inner = (offset, offset + grid.shape[0])
    curve = _walk(folds, full, offset + first, settings_at, n_classes, predictive, inner)
    reached = np.flatnonzero(~np.isnan(curve))
    lo = min(offset, int(reached[0]))
    hi = max(offset + grid.shape[0], int(reached[-1]) + 1)
    best = int(np.nanargmin(curve))
    if best in (0, full.shape[0] - 1):
        why = "carry little signal" if best == 0 else "separate the classes"
        warnings.warn(
            f"the cross-validated log-loss is lowest at {name}={full[best]:g}, the bound of "
            f"the search ({bound[0]:g} .. {bound[1]:g}): the features may be on a scale far "
            f"from 1 (standardise them) or {why}; give {name} instead of 'auto'",
            UserWarning,
            stacklevel=5,
        )
    return full[lo:hi], curve[lo:hi]


def choose(
    X: np.ndarray,
    y0: np.ndarray,
    n_classes: int,
    weights: np.ndarray | None,
    settings: Settings,
    w_auto: bool,
    b_auto: bool,
    k: int,
    fold_seed: int | None = None,
    predictive: Predictive = Predictive(1, "vi"),
) -> Choice:
    """The scales of the lowest cross-validated log-loss of `predictive`
    (settings' own w_scale / b_scale where not auto), the folds dealt by
    fold_seed (settings.seed when None)."""
    fold_seed = settings.seed if fold_seed is None else fold_seed
    fold_of = stratified_folds(X, y0, weights, k, fold_seed)
    folds = [_Fold(X, y0, weights, fold_of == f) for f in range(k)]
    cv = settings._replace(
        tol=max(settings.tol, CV_TOL),
        max_iter=min(settings.max_iter, CV_MAX_ITER),
        # the plug-in needs no covariances: the sweeps' are the cheapest
        covariance="vi" if predictive.samples == 1 else predictive.covariance,
        seed=fold_seed,
        verbose=0,
    )
    if b_auto:
        cv = cv._replace(b_scale=B_START)
    w_grid = w_curve = b_grid = b_curve = None
    if w_auto:
        w_grid, w_curve = _walk_extended(
            folds, W_GRID, W_FIRST, W_BOUND, lambda s: cv._replace(w_scale=s), n_classes,
            predictive, "w_scale",
        )  # fmt: skip
        cv = cv._replace(w_scale=float(w_grid[np.nanargmin(w_curve)]))
    if b_auto:
        b_grid, b_curve = _walk_extended(
            folds, B_GRID, B_FIRST, B_BOUND, lambda s: cv._replace(b_scale=s), n_classes,
            predictive, "b_scale",
        )  # fmt: skip
        cv = cv._replace(b_scale=float(b_grid[np.nanargmin(b_curve)]))
    return Choice(cv.w_scale, cv.b_scale, w_grid, w_curve, b_grid, b_curve)


def predictive_of(estimator, settings: Settings) -> Predictive:
    """The predictive the estimator's predictions use (see the module's
    docstring for posterior="mcmc")."""
    if estimator.posterior == "mcmc":
        return Predictive(MCMC_CV_SAMPLES, "laplace")
    samples = integer(estimator.mc_samples, "mc_samples", 1)
    return Predictive(samples, settings.covariance)


def chosen_scales(estimator, X, y0, n_classes, weights, settings: Settings) -> Settings:
    """settings with the prior scales that are "auto" chosen by
    cross-validation of the predictive the estimator uses, on folds fixed
    unless random_state says otherwise; sets the estimator's w_scale_, b_scale_ and, for each
    scale chosen, its grid and cross-validated log-loss curve."""
    for name in CHOICE_ATTRIBUTES:
        vars(estimator).pop(name, None)
    w_auto, b_auto = is_auto(estimator.w_scale), is_auto(estimator.b_scale)
    if w_auto or b_auto:
        folds = integer(estimator.cv_folds, "cv_folds", 2)
        if X.shape[0] < folds:
            raise ValueError(
                f"choosing a prior scale by {folds}-fold cross-validation needs at least "
                f"{folds} rows, got {X.shape[0]}"
            )
        fold_seed = FOLD_SEED if estimator.random_state is None else settings.seed
        predictive = predictive_of(estimator, settings)
        choice = choose(
            X, y0, n_classes, weights, settings, w_auto, b_auto, folds, fold_seed, predictive
        )
        settings = settings._replace(w_scale=choice.w_scale, b_scale=choice.b_scale)
        if w_auto:
            estimator.w_scale_grid_, estimator.w_scale_cv_log_loss_ = choice.w_grid, choice.w_curve
        if b_auto:
            estimator.b_scale_grid_, estimator.b_scale_cv_log_loss_ = choice.b_grid, choice.b_curve
    estimator.w_scale_ = settings.w_scale
    estimator.b_scale_ = settings.b_scale
    return settings
