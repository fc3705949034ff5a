"""The estimator's fits, updates and predictions on posterior records.

Everything here works on zero-based class indices and arrays already
checked by the estimator; it reads and writes the model functions' posterior record
(label_base 0) and calls the core. The fits and updates run a
:class:`~._sweeps.Sweeper` to the tolerance with ``_solver``.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from ...veltor_io import VeltorModel
from . import _core, _laplace, _solver, posterior_record
from ._arguments import linalg_hint
from .inference import _first_nan_row, _raise_for_nan_row, _require_memory
from ._sweeps import Sweeper


class Settings(NamedTuple):
    """The estimator's checked parameters."""

    w_loc: float
    w_scale: float
    b_loc: float
    b_scale: float
    learning_rate: float
    max_iter: int
    tol: float
    solver: str
    mc_samples: int
    seed: int
    dtype: type
    forgetting: float
    verbose: int
    name: str
    covariance: str = "vi"  # "vi": the sweeps' covariances; "laplace": _laplace's


class Fitted(NamedTuple):
    model: VeltorModel
    n_iter: int
    converged: bool
    distance: float
    variational_chol: np.ndarray | None = None  # the sweeps' covariance factors


def diagonal_prior(d_aug: int, w_loc, w_scale, b_loc, b_scale, dtype) -> tuple:
    """(mean, precision diagonal) of the prior over d_aug coordinates (bias
    last) as the core builds it for every fit (_core.diagonal_prior: the
    reciprocals computed in double, then rounded to dtype). ValueError
    naming the parameter when a location is beyond dtype's range or a
    precision 1/scale**2 is not a positive number of dtype."""
    # One feature coordinate at least, so that every parameter is seen even
    # where there are no features.
    mean, prec = _core.diagonal_prior(
        max(d_aug, 2), w_loc, w_scale, b_loc, b_scale, dtype is np.float64
    )
    type_name = np.dtype(dtype).name
    for name, given, value in (("w_loc", w_loc, mean[0]), ("b_loc", b_loc, mean[-1])):
        if not np.isfinite(value):
            raise ValueError(f"{name} = {given!r} is beyond the range of {type_name}")
    for name, given, value in (("w_scale", w_scale, prec[0]), ("b_scale", b_scale, prec[-1])):
        if not 0 < value < np.inf:
            raise ValueError(
                f"{name} = {given!r} is out of range: the prior precision 1/{name}**2 "
                f"must be a finite positive {type_name}"
            )
    return mean[-d_aug:], prec[-d_aug:]


def class_totals(y0: np.ndarray, weights: np.ndarray | None, n_classes: int) -> np.ndarray:
    """Total weight of each class (row counts without weights)."""
    if weights is None:
        return np.bincount(y0, minlength=n_classes).astype(np.float64)
    return np.bincount(y0, weights=weights.astype(np.float64), minlength=n_classes)


def row_counts(y0: np.ndarray, weights: np.ndarray | None, n_classes: int) -> np.ndarray:
    """Rows of each class that carry weight (a weight-0 row is not seen)."""
    rows = y0 if weights is None else y0[weights > 0]
    return np.bincount(rows, minlength=n_classes).astype(np.int64)


def _newton(settings: Settings) -> bool:
    """The accelerated solver moves the means by Newton steps (_sweeps)."""
    return settings.solver == "accelerated" and settings.tol > 0


def _run(sweeper: Sweeper, settings: Settings, what: str) -> _solver.SolveResult:
    progress = _solver.Progress(settings.verbose, settings.max_iter, what)
    try:
        return _solver.solve(
            sweeper,
            solver=settings.solver,
            tol=settings.tol,
            max_iter=settings.max_iter,
            progress=progress,
            alpha=settings.learning_rate,
        )
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, settings.dtype) from None


def _factors(covs: np.ndarray, dtype: type) -> np.ndarray:
    try:
        return np.linalg.cholesky(covs)
    except np.linalg.LinAlgError as error:
        raise linalg_hint(np.linalg.LinAlgError(f"final covariance: {error}"), dtype) from None


class Rows:
    """The rows of a fit or an update held in memory: X (n, d) in the working
    precision, zero-based labels y0 (n,) and row weights (None: all 1). Fits
    and updates reach their rows through these methods alone, so rows held
    elsewhere (distributed on Dask) take this one's place."""

    def __init__(self, X: np.ndarray, y0: np.ndarray, weights: np.ndarray | None, dtype: type):
        self.X = np.ascontiguousarray(X, dtype=dtype)
        self.y0 = y0
        self.weights = weights

    @property
    def features(self) -> int:
        return self.X.shape[1]

    def class_totals(self, n_classes: int) -> np.ndarray:
        return class_totals(self.y0, self.weights, n_classes)

    def row_counts(self, n_classes: int) -> np.ndarray:
        return row_counts(self.y0, self.weights, n_classes)

    def sweeper(self, non_ref, prior_mean, prior_prec, mean, cov, alpha, newton) -> Sweeper:
        return Sweeper(
            self.X, self.y0, self.weights, non_ref, prior_mean, prior_prec, mean, cov, alpha,
            newton=newton,
        )

    def laplace_factors(self, beta_mean: np.ndarray, prior_prec: np.ndarray) -> np.ndarray:
        return _laplace.covariance_factors(self.X, beta_mean, self.weights, prior_prec)


def _final_factors(sweeper, rows, prior_prec: np.ndarray, settings: Settings) -> tuple:
    """(the record's covariance factors, the sweeps' own): the record holds
    the sweeps' own or the Laplace covariances at the sweeps' means."""
    variational = _factors(sweeper.beta_cov, settings.dtype)
    if settings.covariance == "laplace":
        return rows.laplace_factors(sweeper.beta_mean, prior_prec), variational
    return variational, variational


def fit(
    X: np.ndarray,
    y0: np.ndarray,
    n_classes: int,
    weights: np.ndarray | None,
    settings: Settings,
    start: tuple[np.ndarray, np.ndarray] | None = None,
) -> Fitted:
    """A fit from the prior, or from start = (means, covariances) of the
    class rows (a warm start: the fixed point is the same): the reference
    class is the class of largest total weight (the lowest index on ties)."""
    return fit_rows(Rows(X, y0, weights, settings.dtype), n_classes, settings, start)


def fit_rows(rows, n_classes: int, settings: Settings, start=None) -> Fitted:
    """fit on the rows of a Rows object (or one with its methods)."""
    dtype = settings.dtype
    ref_class = int(np.argmax(rows.class_totals(n_classes)))
    non_ref = np.delete(np.arange(n_classes, dtype=np.int64), ref_class)
    m, d_aug = n_classes - 1, rows.features + 1
    mean0, prec0 = diagonal_prior(
        d_aug, settings.w_loc, settings.w_scale, settings.b_loc, settings.b_scale, dtype
    )
    prior_mean = np.tile(mean0, (m, 1))
    prior_prec = np.tile(np.diag(prec0), (m, 1, 1))
    cov0 = np.diag((np.ones(d_aug, dtype=dtype) / prec0).astype(dtype))
    start_mean, start_cov = (prior_mean, np.tile(cov0, (m, 1, 1))) if start is None else start
    sweeper = rows.sweeper(
        non_ref,
        prior_mean,
        prior_prec,
        start_mean,
        start_cov,
        settings.learning_rate,
        _newton(settings),
    )
    result = _run(sweeper, settings, f"{settings.name}.fit")
    chol, variational = _final_factors(sweeper, rows, prior_prec, settings)
    params = posterior_record.new_record(
        n_classes=n_classes,
        label_base=0,
        ref_class=ref_class,
        non_ref_classes=non_ref,
        beta_mean=sweeper.beta_mean,
        beta_cov_chol=chol,
        w_loc=settings.w_loc,
        w_scale=settings.w_scale,
        b_loc=settings.b_loc,
        b_scale=settings.b_scale,
        rng_seed=settings.seed,
        learning_rate=settings.learning_rate,
        num_steps=result.n_iter,
        class_counts=rows.row_counts(n_classes),
    )
    model = VeltorModel(model_type=posterior_record.MODEL_TYPE, params=params)
    return Fitted(model, result.n_iter, result.converged, result.distance, variational)


class Posterior(NamedTuple):
    n_classes: int
    ref_class: int
    non_ref: np.ndarray
    beta_mean: np.ndarray
    beta_cov_chol: np.ndarray


def read_posterior(model: VeltorModel, dtype: type | None = None) -> Posterior:
    """The record's checked posterior in `dtype` (default: that of its means)."""
    params = model.params
    n_classes = posterior_record.read_int(params, "n_classes")
    ref_class = posterior_record.read_int(params, "ref_class")
    non_ref = posterior_record.read_int_array(params, "non_ref_classes")
    if dtype is None:
        dtype = np.asarray(params["beta_mean"]).dtype.type
        dtype = np.float32 if dtype in (np.float32, np.float16) else np.float64
    beta_mean, chol = posterior_record.read_factors(params, dtype)
    posterior_record.check_posterior(
        n_classes, ref_class, non_ref, beta_mean, chol, every_class=True
    )
    return Posterior(n_classes, ref_class, non_ref, beta_mean, chol)


def forget(
    mean: np.ndarray, prec: np.ndarray, mean0: np.ndarray, prec0: np.ndarray, gamma: float
) -> tuple[np.ndarray, np.ndarray]:
    """Blend each class's precision P and precision-weighted mean P m towards
    the prior's: P <- g P + (1 - g) P0, P m <- g P m + (1 - g) P0 m0. A convex
    combination of positive definite matrices, so it stays positive definite."""
    dtype = mean.dtype.type
    g = dtype(gamma)
    keep = dtype(1) - g
    h = np.einsum("kij,kj->ki", prec, mean)
    h0 = prec0 @ mean0
    prec_new = g * prec + keep * prec0
    h_new = g * h + keep * h0
    return np.linalg.solve(prec_new, h_new[..., None])[..., 0], prec_new


def update(
    model: VeltorModel,
    X: np.ndarray,
    y0: np.ndarray,
    weights: np.ndarray | None,
    settings: Settings,
) -> Fitted:
    """The sound online update: the prior of the whole update is the stored
    posterior (after forgetting), held fixed while the sweeps run over the
    new rows to the tolerance."""
    return update_rows(model, Rows(X, y0, weights, settings.dtype), settings)


def update_rows(model: VeltorModel, rows, settings: Settings) -> Fitted:
    """update on the rows of a Rows object (or one with its methods)."""
    dtype = settings.dtype
    post = read_posterior(model, dtype)
    params = model.params
    d_aug = post.beta_mean.shape[1]
    eye = np.eye(d_aug, dtype=dtype)
    cov = post.beta_cov_chol @ post.beta_cov_chol.transpose(0, 2, 1)
    prec = np.linalg.solve(cov, np.broadcast_to(eye, cov.shape))
    prec = 0.5 * (prec + prec.transpose(0, 2, 1))
    mean = post.beta_mean
    if settings.forgetting < 1:
        mean0, prec0 = diagonal_prior(
            d_aug,
            posterior_record.read_float(params, "w_loc"),
            posterior_record.read_float(params, "w_scale"),
            posterior_record.read_float(params, "b_loc"),
            posterior_record.read_float(params, "b_scale"),
            dtype,
        )
        mean, prec = forget(mean, prec, mean0, np.diag(prec0), settings.forgetting)
        cov = np.linalg.solve(prec, np.broadcast_to(eye, prec.shape))
        cov = 0.5 * (cov + cov.transpose(0, 2, 1))
    sweeper = rows.sweeper(
        post.non_ref, mean, prec, mean, cov, settings.learning_rate, _newton(settings)
    )
    result = _run(sweeper, settings, f"{settings.name}.partial_fit")
    chol, variational = _final_factors(sweeper, rows, prec, settings)
    counts = posterior_record.read_class_counts(params) + rows.row_counts(post.n_classes)
    new_params = posterior_record.updated_record(
        params,
        n_classes=post.n_classes,
        non_ref_classes=post.non_ref,
        beta_mean=sweeper.beta_mean,
        beta_cov_chol=chol,
        class_counts=counts,
    )
    model = VeltorModel(model_type=posterior_record.MODEL_TYPE, params=new_params)
    return Fitted(model, result.n_iter, result.converged, result.distance, variational)


# ---------------------------------------------------------------------------
# Prediction
# ---------------------------------------------------------------------------


def _working(X: np.ndarray, post: Posterior) -> np.ndarray:
    return np.ascontiguousarray(X, dtype=post.beta_mean.dtype)


def _predictable(X: np.ndarray, post: Posterior, samples: int, labels: bool) -> np.ndarray:
    """X in the working precision, after MemoryError if the call's arrays
    cannot fit."""
    _require_memory(X, X, post, samples, labels)
    return _working(X, post)


def predict_proba(
    model: VeltorModel, X: np.ndarray, mc_samples: int, what: str = "it has no probabilities"
) -> np.ndarray:
    """Probabilities at the posterior mean (mc_samples 1) or averaged over
    mc_samples weight draws from the record's seed. ValueError (ending
    "so `what`") for a row whose probabilities are NaN: X is finite, so its
    logits overflowed."""
    post = read_posterior(model)
    seed = posterior_record.read_int(model.params, "rng_seed")
    probs = _core.predict(
        _predictable(X, post, mc_samples, False),
        post.beta_mean,
        post.beta_cov_chol,
        mc_samples,
        post.non_ref,
        post.ref_class,
        post.n_classes,
        seed,
    )
    _raise_for_nan_row(_first_nan_row(probs), what)
    return probs


def logits(model: VeltorModel, X: np.ndarray) -> np.ndarray:
    """(n, K) posterior-mean logits, the reference class's column 0."""
    post = read_posterior(model)
    X = _working(X, post)
    X_aug = np.concatenate([X, np.ones((X.shape[0], 1), dtype=X.dtype)], axis=1)
    return _core.build_logits(X_aug, post.beta_mean, post.non_ref, post.ref_class, post.n_classes)


def sample(model: VeltorModel, X: np.ndarray, n_draws: int, seed: int) -> np.ndarray:
    """(n_draws, n) class indices drawn from the posterior predictive;
    ValueError for a row whose probabilities are NaN (see predict_proba)."""
    post = read_posterior(model)
    labels, nan_row = _core.predict_labels(
        _predictable(X, post, n_draws, True),
        post.beta_mean,
        post.beta_cov_chol,
        n_draws,
        post.non_ref,
        post.ref_class,
        post.n_classes,
        seed,
    )
    _raise_for_nan_row(nan_row, "no label can be drawn for it")
    return labels


def class_rows(model: VeltorModel) -> tuple[np.ndarray, np.ndarray]:
    """(coef (K, d), intercept (K,)) of the posterior means, the reference
    class's row 0."""
    post = read_posterior(model)
    K, d_aug = post.n_classes, post.beta_mean.shape[1]
    coef = np.zeros((K, d_aug - 1), dtype=post.beta_mean.dtype)
    intercept = np.zeros(K, dtype=post.beta_mean.dtype)
    coef[post.non_ref] = post.beta_mean[:, :-1]
    intercept[post.non_ref] = post.beta_mean[:, -1]
    return coef, intercept


def unheld_weights(largest: float, working_largest: float, dtype: type) -> str | None:
    """The refusal of non-negative finite weights, not all zero, whose
    largest is `largest` and, converted to `dtype`, `working_largest`:
    all rounded to zero, or one rounded to infinity; None when `dtype`
    holds them."""
    name = np.dtype(dtype).name
    if working_largest == 0:
        return (
            f"sample_weight has no weight that {name} can hold: the largest, {largest:.6g}, "
            f"rounds to zero (the smallest positive {name} is "
            f"{np.finfo(dtype).smallest_subnormal:.3g}); scale the weights up, or use "
            "dtype=np.float64"
        )
    if np.isinf(working_largest):
        return (
            f"sample_weight holds a value too large for {name} (the largest is {largest:.6g}); "
            "scale the weights down, or use dtype=np.float64"
        )
    return None
