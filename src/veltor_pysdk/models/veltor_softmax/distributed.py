"""Fitting, updating and predicting on Dask arrays, on a dask.distributed
cluster or Dask's default scheduler.

X (n, d) and y (n,) are Dask arrays cut into partitions by rows only, X and
y alike. A fit or an update returns an ordinary ``VeltorModel``; a prediction
returns a Dask array computed block by block.

Each class step of the sweeps is one round of map and reduce: the current
means and the stepping class's covariance go to every partition, each
partition computes that class's Polya-Gamma statistics over its rows with the
core's kernels (its logits kept between rounds, where only the class that
moved needs new ones; the offsets computed afresh), the client adds
the partitions' statistics up in partition order and makes the damped step
with the same code as the in-memory sweeps. Only the means, one covariance
and one (d_aug, d_aug) sum per partition travel; the rows stay on the workers
(persisted in the working precision, laid out for the core's passes) from
the first pass, which also checks them, to the last round. Every task's
result is a function of its inputs alone (the kept logits are computed the
same way whichever a process kept), so a worker lost in the middle of a fit
has its tasks run again elsewhere, and the result is the same.

The result equals the in-memory functions' on the same rows up to rounding
(the partitions' sums are added in another order, and the offsets of each
round are computed afresh rather than carried from step to step): about
1e-15 relative in float64. Predictions are the in-memory function's on each
block's rows: the weight draws do not depend on X, and each block is
predicted by the same call (the core's vector loop may round a row's
probabilities differently at another place in a block, by an ulp or so).

The working precision is decided on the client (``veltor_pysdk.config``) and
passed to the workers, whose own setting is not read.
"""

from __future__ import annotations

import contextlib
import math
import uuid
from typing import Literal

import dask
import dask.array as da
import numpy as np

from ...veltor_io import VeltorModel
from . import _core, learning, posterior_record
from ._arguments import int_argument, read_features, read_labels, real_array, working_features
from .inference import _Prepared, _require_memory

__all__ = ["veltor_softmax_fit", "veltor_softmax_update", "veltor_softmax_predict_proba"]


# ---------------------------------------------------------------------------
# Where the tasks run
# ---------------------------------------------------------------------------


def _current_client(client: object) -> object:
    """`client`, else the current dask.distributed Client, else None (Dask's
    default scheduler)."""
    if client is not None:
        return client
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


class _Scheduler:
    """Persists and computes lists of delayed tasks on a Client, or on Dask's
    default scheduler."""

    def __init__(self, client: object) -> None:
        self.client = client

    def persist(self, tasks: list) -> list:
        if self.client is None:
            return list(dask.persist(*tasks))
        return self.client.persist(tasks)

    def compute(self, tasks: list) -> list:
        if self.client is None:
            return list(dask.compute(*tasks))
        return self.client.gather(self.client.compute(tasks))


# ---------------------------------------------------------------------------
# The rows: checks on the client, then the first pass on the workers
# ---------------------------------------------------------------------------


def _as_dask(value: object, name: str) -> da.Array:
    if isinstance(value, da.Array):
        return value
    if isinstance(value, np.ma.MaskedArray):
        real_array(value, name)  # refused, with the local functions' message
    return da.from_array(np.asarray(value), chunks=-1)


def _known_chunks(array: da.Array, name: str) -> None:
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"{name} has unknown chunk sizes: call {name}.compute_chunk_sizes() first"
        )


def _row_partitions(X: object, y: object) -> tuple[da.Array, da.Array]:
    """X and y as Dask arrays cut alike by rows, X whole in its columns.
    The element types are checked as the local functions check them (object
    arrays element by element in the first pass)."""
    X = _as_dask(X, "X")
    y = _as_dask(y, "y")
    real_array(np.empty((0,) * X.ndim, dtype=X.dtype), "X")
    real_array(np.empty((0,) * y.ndim, dtype=y.dtype), "y")
    _known_chunks(X, "X")
    _known_chunks(y, "y")
    if X.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if y.ndim != 1:
        raise ValueError("y must be 1D: (n_trials,)")
    if X.shape[0] != y.shape[0]:
        raise ValueError("X and y must have same number of rows")
    if X.chunks[0] != y.chunks[0]:
        raise ValueError(
            f"X and y must be chunked alike along the rows: X has row chunks {X.chunks[0]}, "
            f"y has {y.chunks[0]}; rechunk one like the other"
        )
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    return X, y


def _prepared_rows(x: object, y: object, dtype: type, out_of_range: str, features: int) -> tuple:
    """One partition's rows as the rounds read them: (the rows of [X | 1] in
    the working precision, laid out for the core's passes, or None when X is
    not finite; the labels as int64 before the shift; rows; lowest label;
    highest label; whether X is finite). Raises what the local functions
    raise for the same values, and ValueError when the partition's X and y
    are not the shapes their chunks declare alike (`features` columns, one
    label per row): a block computed to another shape than its array says."""
    Xc = working_features(read_features(x), dtype)
    yn = read_labels(y)
    if Xc.ndim != 2 or Xc.shape[1] != features or yn.shape != Xc.shape[:1]:
        raise ValueError(
            f"a partition holds X of shape {Xc.shape} and y of shape {yn.shape}, where "
            f"{features} features and one label per row were declared: the arrays' "
            "chunks must give the shapes their blocks compute"
        )
    finite = bool(np.isfinite(Xc).all())
    blocked = _core.blocked_rows(Xc) if finite else None
    if yn.size == 0:
        return blocked, np.zeros(0, dtype=np.int64), 0, 0, 0, finite
    y0 = learning._labels_as_int64(yn, out_of_range, "")
    lowest, highest = learning._label_range(y0)
    return blocked, y0, y0.shape[0], lowest, highest, finite


class _Rows:
    """The partitions persisted in the working precision, and what the first
    pass found: row count, smallest and largest label, finiteness."""

    def __init__(
        self, scheduler: _Scheduler, X: da.Array, y: da.Array, dtype: type, out_of_range: str
    ) -> None:
        prepare = dask.delayed(_prepared_rows, pure=True)
        tasks = [
            prepare(x, yk, dtype, out_of_range, X.shape[1])
            for x, yk in zip(X.to_delayed().ravel(), y.to_delayed().ravel())
        ]
        self.scheduler = scheduler
        self.fit = uuid.uuid4().hex  # names the logits the partitions keep
        self.parts = scheduler.persist(tasks)
        summaries = scheduler.compute([dask.delayed(_summary)(p) for p in self.parts])
        self.rows = sum(s[0] for s in summaries)
        filled = [s for s in summaries if s[0] > 0]
        self.lowest = min((s[1] for s in filled), default=0)
        self.highest = max((s[2] for s in filled), default=0)
        self.finite = all(s[3] for s in summaries)
        self.features = X.shape[1]

    def shift_labels(self, label_base: int) -> None:
        """The labels made zero-based, on the workers."""
        if label_base:
            shift = dask.delayed(_shifted, pure=True)
            self.parts = self.scheduler.persist([shift(p, label_base) for p in self.parts])

    def label_counts(self, n_classes: int) -> np.ndarray:
        count = dask.delayed(_label_counts, pure=True)
        counts = self.scheduler.compute([count(p, n_classes) for p in self.parts])
        return np.sum(counts, axis=0, dtype=np.int64)

    def forget_logits(self) -> None:
        """Drops the logits the partitions kept, on every worker (here only,
        once the client is closed: its workers cannot be reached)."""
        _forget_logits(self.fit)
        client = self.scheduler.client
        if client is not None and client.status not in ("closing", "closed"):
            client.run(_forget_logits, self.fit, on_error="ignore")

    def require_finite(self) -> None:
        if not self.finite:
            raise ValueError("X must contain only finite values")


def _summary(part: tuple) -> tuple:
    return part[2:]


def _shifted(part: tuple, label_base: int) -> tuple:
    return (part[0], part[1] - label_base, *part[2:])


def _label_counts(part: tuple, n_classes: int) -> np.ndarray:
    return np.bincount(part[1], minlength=n_classes).astype(np.int64)


# ---------------------------------------------------------------------------
# The rounds
# ---------------------------------------------------------------------------


# The logits each partition keeps between rounds, in the process that runs
# its tasks, by fit and partition. A task finds them or starts them afresh
# (on another worker, after a worker was lost), with the same result.
_KEPT_LOGITS: dict[tuple[str, int], object] = {}


def _forget_logits(fit: str) -> None:
    for key in [key for key in _KEPT_LOGITS if key[0] == fit]:
        _KEPT_LOGITS.pop(key, None)


def _partition_sums(
    part: tuple,
    key: tuple,
    means: np.ndarray,
    i: int,
    target: int,
    S: np.ndarray,
    weights: np.ndarray | None = None,
    exact_offsets: bool = False,
) -> tuple:
    kept = _KEPT_LOGITS.get(key)
    if kept is None:
        logits = _core.PartitionLogits64 if means.dtype == np.float64 else _core.PartitionLogits32
        kept = _KEPT_LOGITS.setdefault(key, logits())
    return _core.partition_statistics(
        part[0], part[2], part[1], kept, means, i, target, S, weights, exact_offsets
    )


def _class_sums(
    rows: _Rows,
    means: np.ndarray,
    i: int,
    target: int,
    S: np.ndarray,
    weights: list | None = None,
    exact_offsets: bool = False,
) -> tuple:
    """Class row i's statistics over every partition, added in partition
    order; weights: each partition's row weights (persisted), or None."""
    # one key each for the means and the covariance, sent once to each worker
    means = dask.delayed(means, pure=True)
    S = dask.delayed(S, pure=True)
    sums = dask.delayed(_partition_sums, pure=True)
    if weights is None:
        weights = [None] * len(rows.parts)
    parts = rows.scheduler.compute(
        [
            sums(p, (rows.fit, k), means, i, target, S, w, exact_offsets)
            for k, (p, w) in enumerate(zip(rows.parts, weights))
        ]
    )
    gram, rhs = parts[0]
    gram, rhs = gram.copy(), rhs.copy()
    for g, r in parts[1:]:
        gram += g
        rhs += r
    return gram, rhs


@contextlib.contextmanager
def _forgetting_logits(rows: object):
    """Runs the rounds, then drops the logits rows' partitions kept
    (rows.forget_logits). When the rounds raise, that error is the one
    raised: a failure to drop the logits then (the client closed or lost,
    say) is not allowed to take its place."""
    try:
        yield
    except BaseException:
        try:
            rows.forget_logits()
        except Exception:
            pass
        raise
    rows.forget_logits()


def _run_rounds(sweeps: object, rows: _Rows, non_ref: np.ndarray, num_steps: int) -> tuple:
    """num_steps sweeps of rounds, then the posterior (beta_mean, beta_cov_chol)."""
    with _forgetting_logits(rows):
        for sweep in range(1, num_steps + 1):
            for i, target in enumerate(non_ref.tolist()):
                gram, rhs = _class_sums(rows, sweeps.means(), i, target, sweeps.covariance(i))
                sweeps.step(i, sweep, gram, rhs)
        return sweeps.result()


def _sweeps_class(dtype: type) -> type:
    return _core.PartitionedSweeps64 if dtype is np.float64 else _core.PartitionedSweeps32


# ---------------------------------------------------------------------------
# Fit, update, prediction
# ---------------------------------------------------------------------------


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
    args = learning.fit_arguments(
        n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate,
        num_steps, lambda: rows_checked.append(_row_partitions(X, y)),
    )
    Xd, yd = rows_checked[0]
    dtype = learning._features_dtype()
    rows = _Rows(_Scheduler(_current_client(client)), Xd, yd, dtype, learning.FIT_RANGE)
    if rows.rows == 0:
        raise ValueError(learning.EMPTY_FIT)
    learning.check_fit_labels(args, rows.lowest, rows.highest)
    rows.require_finite()
    rows.shift_labels(args.label_base)
    counts = rows.label_counts(args.n_classes)
    ref_class, non_ref = learning.reference_layout(counts)
    sweeps = _sweeps_class(dtype).fit(
        rows.features + 1, non_ref, args.w_loc, args.w_scale, args.b_loc, args.b_scale,
        args.learning_rate,
    )
    posterior = learning._run_sweeps(
        lambda: _run_rounds(sweeps, rows, non_ref, args.num_steps), dtype
    )
    return learning.fitted_model(args, ref_class, non_ref, posterior, counts)


def veltor_softmax_update(
    model: VeltorModel, X: da.Array, y: da.Array, *, client: object = None
) -> VeltorModel:
    """The update of ``learning.veltor_softmax_update`` (same checks and
    errors) by rows held by Dask arrays, as veltor_softmax_fit runs it."""
    Xd, yd = _row_partitions(X, y)
    params = model.params
    label_base = posterior_record.read_int(params, "label_base")
    rows = _Rows(
        _Scheduler(_current_client(client)), Xd, yd, learning._features_dtype(),
        learning.UPDATE_RANGE,
    )
    if rows.rows == 0:
        raise ValueError(learning.EMPTY_UPDATE)
    plan = learning.update_plan(params, label_base, rows.lowest, rows.highest, Xd)
    rows.require_finite()
    non_ref, class_counts = plan.grown()
    rows.shift_labels(label_base)
    class_counts = class_counts + rows.label_counts(plan.n_classes)
    sweeps = _sweeps_class(plan.dtype).update(
        plan.beta_mean, plan.beta_cov_chol, non_ref, plan.w_loc, plan.w_scale, plan.b_loc,
        plan.b_scale, plan.learning_rate,
    )
    posterior = learning._run_sweeps(
        lambda: _run_rounds(sweeps, rows, non_ref, plan.num_steps), plan.dtype
    )
    return learning.updated_model(params, plan, non_ref, posterior, class_counts)


def _predict_block(
    block: np.ndarray, post: posterior_record.Posterior, num_samples: int, rng_seed: int
) -> np.ndarray:
    Xn = read_features(block)
    _require_memory(block, Xn, post, num_samples, False)
    prepared = _Prepared(working_features(Xn, post.beta_mean.dtype.type), post)
    return _core.predict(*prepared.core_arguments(num_samples, rng_seed))


def veltor_softmax_predict_proba(
    model: VeltorModel, X: da.Array, num_posterior_samples: int, rng_seed: int
) -> da.Array:
    """``inference.veltor_softmax_predict_proba`` on the rows of a Dask array:
    a Dask array (n, n_classes) whose blocks follow X's row chunks, equal to
    the local function's on the same rows. The record is read and checked
    here, in the client's working precision."""
    num_posterior_samples = int_argument(num_posterior_samples, "num_posterior_samples")
    rng_seed = int_argument(rng_seed, "rng_seed")
    X = _as_dask(X, "X")
    real_array(np.empty((0,) * X.ndim, dtype=X.dtype), "X")
    _known_chunks(X, "X")
    if X.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if num_posterior_samples < 1:
        raise ValueError("num_posterior_samples must be >= 1")
    post = posterior_record.read_posterior(model.params)
    posterior_record.check_features(X, post.beta_mean)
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
