"""The model functions on Dask arrays: fit, update and predict_proba with the
arguments, checks and errors of ``learning`` and ``inference``.

X (n, d) and y (n,) are Dask arrays cut into partitions by rows only, X and
y alike (``rows``). A fit or an update returns an ordinary ``VeltorModel``:
its fixed number of sweeps runs as rounds (``rounds.run_fixed_steps``),
each class step summed over the partitions and made by the core's
PartitionedSweeps with the same code as the in-memory sweeps. The result
equals the in-memory functions' on the same rows up to rounding (the
partitions' sums are added in another order, and the offsets of each round
are computed afresh rather than carried from step to step): about 1e-15
relative in float64.

A prediction returns a Dask array computed block by block, each block by
the in-memory prediction of its rows: the weight draws do not depend on X
(the core's vector loop may round a row's probabilities differently at
another place in a block, by an ulp or so). The record is read and checked
on the client, in the client's working precision.
"""

from __future__ import annotations

from typing import Literal

import dask.array as da
import numpy as np

from ....veltor_io import VeltorModel
from ..engine import prediction, record
from ..engine.arrays import features_view, int_argument, real_array
from ..engine.record import Posterior
from ..engine.rows import reference_layout
from ..functions import rules
from .rounds import run_fixed_steps, sweeps_class
from .rows import DaskRows, as_dask, known_chunks, row_partitions


def veltor_softmax_fit(
    X: da.Array,
    y: da.Array,
    n_classes: int,
    label_base: Literal[0, 1],
    w_loc: float,
    w_scale: float,
    b_loc: float,
    b_scale: float,
    rng_seed: int,
    learning_rate: float,
    num_steps: int,
    *,
    client: object = None,
) -> VeltorModel:
    """The fit of ``learning.veltor_softmax_fit`` (same arguments, checks and
    errors) on rows held by Dask arrays X (n, d) and y (n,) cut alike by rows.
    The tasks run on `client`, else on the current dask.distributed Client,
    else on Dask's default scheduler."""
    rows_checked = []
    args = rules.fit_arguments(
        n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate,
        num_steps, lambda: rows_checked.append(row_partitions(X, y)),
    )
    Xd, yd = rows_checked[0]
    dtype = rules.features_dtype()
    rows = DaskRows(Xd, yd, dtype, rules.FIT_RANGE, client)
    if rows.rows == 0:
        raise ValueError(rules.EMPTY_FIT)
    rules.check_fit_labels(args, rows.lowest, rows.highest)
    rows.require_finite()
    rows.require_memory(args.n_classes, 16 * args.n_classes, f"a fit with {args.n_classes} classes")
    rows.shift_labels(args.label_base)
    counts = rows.label_counts(args.n_classes)
    ref_class, non_ref = reference_layout(counts)
    sweeps = sweeps_class(dtype).fit(
        rows.features + 1, non_ref, args.w_loc, args.w_scale, args.b_loc, args.b_scale,
        args.learning_rate,
    )
    posterior = rules.run_sweeps(
        lambda: run_fixed_steps(sweeps, rows, non_ref, args.num_steps), dtype
    )
    return rules.fitted_model(args, ref_class, non_ref, posterior, counts)


def veltor_softmax_update(
    model: VeltorModel, X: da.Array, y: da.Array, *, client: object = None
) -> VeltorModel:
    """The update of ``learning.veltor_softmax_update`` (same checks and
    errors) by rows held by Dask arrays, as veltor_softmax_fit runs it."""
    Xd, yd = row_partitions(X, y)
    params = record.params_of(model)
    label_base = record.read_int(params, "label_base")
    rows = DaskRows(Xd, yd, rules.features_dtype(), rules.UPDATE_RANGE, client)
    if rows.rows == 0:
        raise ValueError(rules.EMPTY_UPDATE)

    def require_memory(n_classes: int, copies: int) -> None:
        rows.require_memory(n_classes, 32 * n_classes + copies, f"an update to {n_classes} classes")

    plan = rules.update_plan(params, label_base, rows.lowest, rows.highest, Xd, require_memory)
    rows.require_finite()
    non_ref, class_counts = plan.grown()
    rows.shift_labels(label_base)
    class_counts = class_counts + rows.label_counts(plan.n_classes)
    prior = plan.prior
    sweeps = sweeps_class(plan.dtype).update(
        plan.beta_mean, plan.beta_cov_chol, non_ref, prior.w_loc, prior.w_scale, prior.b_loc,
        prior.b_scale, plan.learning_rate,
    )
    posterior = rules.run_sweeps(
        lambda: run_fixed_steps(sweeps, rows, non_ref, plan.num_steps), plan.dtype
    )
    return rules.updated_model(params, plan, non_ref, posterior, class_counts)


def _predict_block(block: np.ndarray, post: Posterior, num_samples: int, rng_seed: int):
    """The in-memory prediction of one block's rows, with the posterior the
    client read (a snapshot)."""
    prepared = prediction.prepare(features_view(block), post, num_samples)
    return prediction.probabilities(prepared, num_samples, rng_seed)


def veltor_softmax_predict_proba(
    model: VeltorModel, X: da.Array, num_posterior_samples: int, rng_seed: int
) -> da.Array:
    """``inference.veltor_softmax_predict_proba`` on the rows of a Dask array:
    a Dask array (n, n_classes) whose blocks follow X's row chunks, equal to
    the local function's on the same rows. The record is read and checked
    here, in the client's working precision."""
    num_posterior_samples = int_argument(num_posterior_samples, "num_posterior_samples")
    rng_seed = int_argument(rng_seed, "rng_seed")
    X = as_dask(X, "X")
    real_array(np.empty((0,) * X.ndim, dtype=X.dtype), "X")
    known_chunks(X, "X")
    if X.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if num_posterior_samples < 1:
        raise ValueError("num_posterior_samples must be >= 1")
    post = record.read_posterior(record.params_of(model), factors=num_posterior_samples > 1)
    record.check_features(X, post.beta_mean)
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    return X.map_blocks(
        _predict_block,
        post,
        num_posterior_samples,
        rng_seed,
        dtype=post.beta_mean.dtype,
        chunks=(X.chunks[0], (post.n_classes,)),
        meta=np.empty((0, 0), dtype=post.beta_mean.dtype),
    )
