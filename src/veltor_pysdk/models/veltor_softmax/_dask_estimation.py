"""The estimator's fits and updates on rows held by Dask arrays.

The estimator means the same thing whether its rows are in memory or on
Dask: the same fixed point, tolerance rule, row weights, priors, forgetting
and covariances (``_estimation.fit_rows`` / ``update_rows`` run unchanged).
Only the rows live elsewhere: :class:`DaskRows` takes the place of
``_estimation.Rows`` and makes a :class:`DistributedSweeper`, whose sweep is
the in-memory sweeper's sweep with every class step one map-reduce round
(``distributed``): each partition computes the class's weighted Polya-Gamma
statistics with the sweeper's exact offsets near certainty, the client adds
them up in partition order and makes the class step with the class's own
prior (``_core.class_step_with_prior``, the sweeper's step). The state lives
on the client, so the solver reads and replaces it between sweeps as it does
in memory (Anderson extrapolation, the stopping rule).

What differs: the sweeper's Newton mean step is not taken (it needs the
rows' values of a pass twice in a row, which would double a round's
traffic); it only accelerates, the fixed point is the same, so the
accelerated solver reaches the same tolerance in more sweeps. The Laplace
Hessian is a sum over rows: each partition computes its part with the core's
``laplace_hessian`` (the prior left out), the client adds them in partition
order, adds the prior once and inverts as the in-memory path does
(``_laplace.factors_from_likelihood_hessian``). Results equal the in-memory estimator's
up to the rounding of sums added in another order.
"""

from __future__ import annotations

import math

import dask
import dask.array as da
import numpy as np

from . import _core, _estimation, _laplace, distributed

# ---------------------------------------------------------------------------
# The rows, persisted on the workers
# ---------------------------------------------------------------------------


def _weights_part(block: np.ndarray, dtype: type) -> np.ndarray:
    with np.errstate(over="ignore"):  # refused by the summary below
        return np.ascontiguousarray(np.asarray(block), dtype=dtype)


def _weights_summary(given: np.ndarray, w: np.ndarray) -> tuple:
    """(all finite, smallest weight or +inf when none, largest weight or
    -inf when none, largest in the working precision) of a partition's
    weights as given (read as float64) and as converted (w)."""
    given = np.asarray(given, dtype=np.float64)
    finite = bool(np.isfinite(given).all())
    if not (given.size and finite):
        return finite, math.inf, -math.inf, -math.inf
    return finite, float(given.min()), float(given.max()), float(w.max())


def _class_totals_part(part: tuple, w: np.ndarray | None, n_classes: int) -> np.ndarray:
    return _estimation.class_totals(part[1], w, n_classes)


def _row_counts_part(part: tuple, w: np.ndarray | None, n_classes: int) -> np.ndarray:
    return _estimation.row_counts(part[1], w, n_classes)


def _partition_hessian(
    x: np.ndarray, w: np.ndarray | None, beta_mean: np.ndarray, joint: bool
) -> np.ndarray:
    """The likelihood's part of the Hessian over one partition's rows: the
    whole matrix (joint) or its diagonal blocks stacked."""
    m, d_aug = beta_mean.shape
    X = np.ascontiguousarray(np.asarray(x), dtype=beta_mean.dtype)
    no_prior = np.zeros((m, d_aug, d_aug), dtype=beta_mean.dtype)
    if joint:
        return _laplace.hessian(X, beta_mean, w, no_prior, joint=True)
    return _laplace.hessian_blocks(X, beta_mean, w, no_prior)


def _in_order(values: list) -> np.ndarray:
    """The sum of the partitions' values, in partition order."""
    total = np.array(values[0], copy=True)
    for value in values[1:]:
        total += value
    return total


class DaskRows:
    """Rows held by Dask arrays, cut alike by rows: X (n, d), zero-based
    labels y0 (n,) as int64 and row weights (n,) or None. The first pass
    persists them in the working precision and checks them: ValueError for
    no rows, non-finite X, non-finite or negative weights, weights all zero."""

    def __init__(
        self, X: da.Array, y0: da.Array, weights: da.Array | None, dtype: type, client=None
    ) -> None:
        X, y0 = distributed._row_partitions(X, y0)
        scheduler = distributed._Scheduler(distributed._current_client(client))
        self.dtype = dtype
        self.features = X.shape[1]
        self._X = X
        self._rows = distributed._Rows(scheduler, X, y0, dtype, "class indices out of range")
        if self._rows.rows == 0:
            raise ValueError("Found array with 0 sample(s) (shape=(0, %d))" % X.shape[1])
        self._rows.require_finite()
        self._weights = None
        if weights is not None:
            part = dask.delayed(_weights_part, pure=True)
            blocks = weights.rechunk((X.chunks[0],)).to_delayed().ravel()
            self._weights = scheduler.persist([part(b, dtype) for b in blocks])
            summary = dask.delayed(_weights_summary)
            summaries = scheduler.compute([summary(b, w) for b, w in zip(blocks, self._weights)])
            if not all(s[0] for s in summaries):
                raise ValueError("sample_weight must be finite (it holds NaN or infinity)")
            if min(s[1] for s in summaries) < 0:
                raise ValueError("Negative values in data passed to `sample_weight`")
            largest = max(s[2] for s in summaries)
            if largest == 0:
                raise ValueError("Sample weights must contain at least one non-zero number.")
            message = _estimation.unheld_weights(largest, max(s[3] for s in summaries), dtype)
            if message is not None:
                raise ValueError(message)

    def _weight_parts(self) -> list:
        return self._weights if self._weights is not None else [None] * len(self._rows.parts)

    def _summed(self, task, *args) -> np.ndarray:
        task = dask.delayed(task, pure=True)
        return _in_order(
            self._rows.scheduler.compute(
                [task(p, w, *args) for p, w in zip(self._rows.parts, self._weight_parts())]
            )
        )

    def class_totals(self, n_classes: int) -> np.ndarray:
        return self._summed(_class_totals_part, n_classes)

    def row_counts(self, n_classes: int) -> np.ndarray:
        return self._summed(_row_counts_part, n_classes)

    def sweeper(self, non_ref, prior_mean, prior_prec, mean, cov, alpha, newton):
        # newton: not taken on Dask (an accelerator; the fixed point is the same)
        return DistributedSweeper(self, non_ref, prior_mean, prior_prec, mean, cov, alpha)

    def class_sums(self, means: np.ndarray, i: int, target: int, S: np.ndarray) -> tuple:
        """Class row i's weighted statistics over every partition (a round)."""
        return distributed._class_sums(
            self._rows, means, i, target, S, self._weights, exact_offsets=True
        )

    def laplace_factors(self, beta_mean: np.ndarray, prior_prec: np.ndarray) -> np.ndarray:
        """The Laplace covariances' factors at beta_mean, as
        _laplace.covariance_factors computes them on rows in memory."""
        m, d_aug = beta_mean.shape
        joint = _laplace.is_joint(m, d_aug)
        beta_mean = np.ascontiguousarray(beta_mean, dtype=self.dtype)
        mean = dask.delayed(beta_mean, pure=True)
        part = dask.delayed(_partition_hessian, pure=True)
        blocks = self._X.to_delayed().ravel()
        H = _in_order(
            self._rows.scheduler.compute(
                [part(x, w, mean, joint) for x, w in zip(blocks, self._weight_parts())]
            )
        )
        return _laplace.factors_from_likelihood_hessian(H, prior_prec, joint, self.dtype)

    def forget_logits(self) -> None:
        self._rows.forget_logits()


# ---------------------------------------------------------------------------
# The sweeper
# ---------------------------------------------------------------------------


class DistributedSweeper:
    """The interface of ``_sweeps.Sweeper`` (beta_mean, beta_cov,
    set_state, sweep) over rows held by Dask: the state and one prior per
    class row live here, each class step is a round over the partitions."""

    def __init__(
        self,
        rows: DaskRows,
        non_ref: np.ndarray,
        prior_mean: np.ndarray,
        prior_prec: np.ndarray,
        beta_mean: np.ndarray,
        beta_cov: np.ndarray,
        alpha: float,
    ) -> None:
        self._rows = rows
        self._dtype = rows.dtype
        self._non_ref = [int(c) for c in np.asarray(non_ref).ravel()]
        self._shape = (len(self._non_ref), rows.features + 1)
        self._prior_mean, self._prior_prec = self._checked(prior_mean, prior_prec, "prior")
        self._alpha = float(alpha)
        self._sweeps = 0
        self.set_state(beta_mean, beta_cov)

    def _checked(self, mean, cov, what: str) -> tuple[np.ndarray, np.ndarray]:
        m, d_aug = self._shape
        mean = np.array(mean, dtype=self._dtype, order="C", copy=True)
        cov = np.array(cov, dtype=self._dtype, order="C", copy=True)
        if mean.shape != (m, d_aug) or cov.shape != (m, d_aug, d_aug):
            raise ValueError(
                f"{m} class rows of {d_aug} augmented features, but the {what} has shapes "
                f"{mean.shape} and {cov.shape}"
            )
        return mean, cov

    @property
    def beta_mean(self) -> np.ndarray:
        return self._mean

    @property
    def beta_cov(self) -> np.ndarray:
        return self._cov

    def set_state(self, beta_mean: np.ndarray, beta_cov: np.ndarray) -> None:
        """Replace the state (copied)."""
        self._mean, self._cov = self._checked(beta_mean, beta_cov, "state")

    def sweep(self) -> None:
        """One damped Gauss-Seidel sweep over the class rows, in order, a
        round per class; on failure the state is left as it was."""
        mean, cov = self._mean.copy(), self._cov.copy()
        for i, target in enumerate(self._non_ref):
            S = np.ascontiguousarray(cov[i])
            gram, rhs = self._rows.class_sums(mean, i, target, S)
            try:
                mean[i], cov[i] = _core.class_step_with_prior(
                    self._prior_mean[i], self._prior_prec[i], gram, rhs, mean[i].copy(), S,
                    self._alpha,
                )
            except np.linalg.LinAlgError as error:
                raise np.linalg.LinAlgError(
                    f"class {target}, sweep {self._sweeps + 1}: {error}"
                ) from None
        self._mean, self._cov = mean, cov
        self._sweeps += 1


# ---------------------------------------------------------------------------
# The estimator's fit and partial_fit
# ---------------------------------------------------------------------------


def _as_rows(value, name: str) -> da.Array:
    return distributed._as_dask(value, name)


def _labels_of(y: da.Array) -> np.ndarray:
    """The sorted distinct labels of y (computed), checked as the in-memory
    fit checks y."""
    from sklearn.utils.multiclass import check_classification_targets

    classes = np.unique(np.asarray(da.unique(y).compute()))
    check_classification_targets(classes)
    return classes


def _class_index_block(block: np.ndarray, classes: np.ndarray) -> np.ndarray:
    from .estimator import _class_indices

    return _class_indices(np.asarray(block), classes)


def _weights_of(sample_weight, y: da.Array) -> da.Array | None:
    if sample_weight is None:
        return None
    w = _as_rows(sample_weight, "sample_weight")
    if w.ndim != 1 or w.shape[0] != y.shape[0]:
        raise ValueError(
            f"sample_weight.shape == {w.shape}, expected {(y.shape[0],)}!"
        )
    return w


def _require_chosen_scales(estimator) -> None:
    from .estimator import _is_auto

    for name in ("w_scale", "b_scale"):
        if _is_auto(getattr(estimator, name)):
            raise ValueError(
                f'{name}="auto" chooses the scale by cross-validation, which is not run on '
                f"Dask arrays: choose a scale (e.g. the {name}_ of an estimator fitted with "
                f'"auto" on a sample of the rows that fits in memory)'
            )


def _checked_rows(estimator, X, y, sample_weight, reset: bool) -> tuple:
    # rows of unknown count first: the other checks compare the row counts
    for value, name in ((X, "X"), (y, "y"), (sample_weight, "sample_weight")):
        if isinstance(value, da.Array):
            distributed._known_chunks(value, name)
    # an array in memory beside a Dask array is cut like it
    if not isinstance(X, da.Array) and isinstance(y, da.Array) and np.ndim(X) == 2:
        X = da.from_array(np.asarray(X), chunks=(y.chunks[0], -1))
    X = _as_rows(X, "X")
    if not isinstance(y, da.Array) and X.ndim == 2 and np.ndim(y) == 1:
        y = da.from_array(np.asarray(y), chunks=(X.chunks[0],))
    y = _as_rows(y, "y")
    if X.ndim != 2:
        raise ValueError(f"Expected 2D array, got an array of shape {X.shape}")
    if not reset and X.shape[1] != estimator.n_features_in_:
        raise ValueError(
            f"X has {X.shape[1]} features, but {type(estimator).__name__} is expecting "
            f"{estimator.n_features_in_} features as input."
        )
    return X, y, _weights_of(sample_weight, y)


def _fitted_shape(estimator, X: da.Array, settings: _estimation.Settings) -> None:
    """The attributes a fit from the prior sets besides the posterior."""
    from .estimator import _CHOICE_ATTRIBUTES

    for name in (*_CHOICE_ATTRIBUTES, "feature_names_in_"):
        vars(estimator).pop(name, None)
    estimator.n_features_in_ = X.shape[1]
    estimator.w_scale_ = settings.w_scale
    estimator.b_scale_ = settings.b_scale


def _run(X, y0, weights, settings, n_classes: int, model=None):
    """A fit (model None) or an update of model on the Dask rows."""
    rows = DaskRows(X, y0, weights, settings.dtype)
    with distributed._forgetting_logits(rows):
        if model is None:
            return _estimation.fit_rows(rows, n_classes, settings)
        return _estimation.update_rows(model, rows, settings)


def fit(estimator, X, y, sample_weight):
    """VeltorSoftmaxClassifier.fit on Dask arrays."""
    from .estimator import _fitting, _shown

    with _fitting(estimator) as work:
        settings = work._settings()
        _require_chosen_scales(work)
        X, y, weights = _checked_rows(work, X, y, sample_weight, reset=True)
        classes = _labels_of(y)
        if classes.shape[0] < 2:
            raise ValueError(
                f"{type(work).__name__} needs samples of at least 2 classes, "
                f"got {classes.shape[0]} class{'' if classes.shape[0] == 1 else 'es'}"
                + (f": {_shown(classes[0])!r}" if classes.shape[0] else "")
            )
        y0 = y.map_blocks(_class_index_block, classes, dtype=np.int64)
        fitted = _run(X, y0, weights, settings, classes.shape[0])
        _fitted_shape(work, X, settings)
        work.classes_ = classes
        work._set_fitted(fitted, settings)
    return estimator


def partial_fit(estimator, X, y, classes, sample_weight):
    """VeltorSoftmaxClassifier.partial_fit on Dask arrays."""
    from .estimator import _fitting

    with _fitting(estimator) as work:
        settings = work._settings()
        first, all_classes = work._stream_classes(classes)
        if first:
            _require_chosen_scales(work)
        X, y, weights = _checked_rows(work, X, y, sample_weight, reset=first)
        y0 = y.map_blocks(_class_index_block, all_classes, dtype=np.int64)
        model = None if first else work.model_
        fitted = _run(X, y0, weights, settings, all_classes.shape[0], model)
        if first:
            _fitted_shape(work, X, settings)
        work.classes_ = all_classes
        work._set_fitted(fitted, settings)
    return estimator
