"""The estimator's fit and partial_fit on rows held by Dask arrays, given a
plan of the fit prepared by the estimator.

The estimator means the same thing whether its rows are in memory or on
Dask: the same fixed point, tolerance rule, row weights, priors,
forgetting, covariances, carried state and classes added
(``engine.fitting.fit_rows`` / ``update_rows`` run unchanged). Only the rows
live elsewhere: ``rows.DaskRows`` takes the place of ``engine.rows.Rows``
and makes a ``sweeper.DistributedSweeper``. The Laplace Hessian, the
curvature pass of a stream and the class moments are sums over rows: each
partition computes its part, the client adds them in partition order. Results
equal the in-memory estimator's up to the rounding of sums added in another
order.

This module knows nothing of the estimator's class: what it needs of the
estimator (the checked settings, the classes, the posterior to update, the
labels' bookkeeping) comes in the Plan.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import NamedTuple

import dask.array as da
import numpy as np

from ....veltor_io import VeltorModel
from ..engine import carried as carrying
from ..engine.carried import Carried
from ..engine import solver
from ..engine.fitting import Fitted, Settings, fit_rows, update_rows
from ..engine.laplace import is_joint
from .rounds import forgetting_logits
from .rows import estimator_arrays, estimator_rows


class Plan(NamedTuple):
    """A fit of the estimator on Dask arrays, as the estimator prepares it."""

    settings: Settings  # checked; settings.name names the estimator in messages
    model: VeltorModel | None  # the record a partial_fit continues; None: a fit from the prior
    carried: Carried | None  # the stream's carried state (None: the record's own)
    # (labels of y) -> (every class, (class_map, n_classes) or None): the
    # stream's classes after the batch; None: the labels' own (a fit)
    classes_of: Callable | None
    reference: Callable  # (classes) -> the reference class's index, or None
    declared: bool  # the classes were given up front (a stream's first call)
    n_features: int | None  # the features of a fitted estimator; None: any
    auto_scales: tuple[str, ...]  # the prior scales given as "auto"
    class_indices: Callable  # (labels, classes) -> class indices; ValueError for others
    require_two: Callable  # (classes, name) -> classes; ValueError for fewer than 2


class DaskFit(NamedTuple):
    fitted: Fitted
    classes: np.ndarray
    n_features: int


def _labels_of(y: da.Array) -> np.ndarray:
    """The sorted distinct labels of y (computed), checked as the in-memory
    fit checks y."""
    from sklearn.utils.multiclass import check_classification_targets

    try:
        classes = np.unique(np.asarray(da.unique(y).compute()))
    except TypeError as error:  # labels of types that do not compare, as in memory
        raise ValueError(
            f"Unknown label type: y holds labels that cannot be sorted together ({error})"
        ) from None
    check_classification_targets(classes)
    return classes


def _client_bytes(rows, n_classes: int, settings: Settings) -> int:
    """Bytes the client holds for the driver besides the sweeps' state
    (DaskRows.require_memory counts that): the driver's history, the prior's
    and the final covariances, for Laplace's the partitions' Hessians
    gathered, their sum, its factor and inverse, and the stream's carried
    state before and after (DaskRows.curvature and .moments count their
    partitions' parts)."""
    m, d_aug = n_classes - 1, rows.features + 1
    if m >= 2**62:
        return 2**63
    item = np.dtype(settings.dtype).itemsize
    state = m * d_aug * (d_aug + 1) * item
    hessian = 8 * ((m * d_aug) ** 2 if is_joint(m, d_aug) else m * d_aug**2)
    laplace = 0
    if settings.covariance == "laplace":
        laplace = (len(rows.parts) + 3) * hessian
    inverse = 2 * hessian if is_joint(m, d_aug) else 0  # the carried H^{-1} and Pi^{-1}
    carried = 8 * m * d_aug**2 + 8 * m * d_aug + 2 * hessian + inverse
    carried += carrying.moments_bytes(n_classes, rows.features)
    return solver.history_bytes(state, item) + 3 * state + laplace + 2 * carried


def fit_plan(plan: Plan, X, y, sample_weight) -> DaskFit:
    """The plan's fit (from the prior, or an update of plan.model) on X, y
    and sample_weight, Dask arrays cut alike by rows (arrays in memory are
    cut like them)."""
    settings = plan.settings
    if plan.model is None and plan.auto_scales:
        name = plan.auto_scales[0]
        raise ValueError(
            f'{name}="auto" chooses the scale by cross-validation, which is not run on '
            f"Dask arrays: choose a scale (e.g. the {name}_ of an estimator fitted with "
            f'"auto" on a sample of the rows that fits in memory)'
        )
    X, y, weights = estimator_arrays(X, y, sample_weight, plan.n_features, settings.name)
    labels = _labels_of(y)
    grown = None
    if plan.classes_of is None:
        classes = plan.require_two(labels, settings.name)
    else:
        classes, grown = plan.classes_of(labels)
    y0 = y.map_blocks(plan.class_indices, classes, dtype=np.int64)
    rows = estimator_rows(X, y0, weights, settings.dtype)
    n_classes = classes.shape[0]
    rows.require_memory(
        n_classes, _client_bytes(rows, n_classes, settings), f"{settings.name} on Dask arrays"
    )
    with forgetting_logits(rows):
        if plan.model is None:
            fitted = fit_rows(
                rows, classes.shape[0], settings, ref_class=plan.reference(classes),
                carry=True, declared=plan.declared,
            )
        else:
            fitted = update_rows(plan.model, rows, settings, plan.carried, grown)
    return DaskFit(fitted, classes, X.shape[1])
