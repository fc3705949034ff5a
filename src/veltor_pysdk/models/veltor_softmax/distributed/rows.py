"""The Dask row source: X (n, d) and y (n,) cut alike into partitions by
rows, persisted on the workers.

The first pass checks every partition as the functions on rows in memory
check their rows and lays it out for the core's passes
(``_core.blocked_rows``, in the working precision decided on the client and
passed to the workers, whose own setting is not read); it also finds the
row count, the smallest and largest label and whether X is finite. The rows
then stay on the workers until the last round. Row weights (the
estimator's) are persisted alike and checked in one more pass.

:class:`DaskRows` serves both Dask paths: the model functions read the label
range and counts and run their rounds (``rounds.run_fixed_steps``); the
estimator's fits reach it through the row-source methods of
``engine.rows`` (class totals, row counts, a sweeper, the Laplace factors).
"""

from __future__ import annotations

import math
import uuid

import dask
import dask.array as da
import numpy as np

from .. import _core
from ..engine.arrays import (
    as_float_values,
    features_view,
    is_scipy_sparse,
    label_range,
    labels_as_int64,
    masked_refusal,
    read_labels,
    real_array,
    working_features,
)
from ..engine import carried as carrying
from ..engine.memory import features_bytes, require_memory
from ..engine.laplace import factors_from_likelihood_hessian, hessian, hessian_blocks, is_joint
from ..engine.rows import class_totals, row_counts, unheld_weights
from . import rounds
from .sweeper import DistributedSweeper

# ---------------------------------------------------------------------------
# The arrays, checked on the client
# ---------------------------------------------------------------------------


def as_dask(value: object, name: str) -> da.Array:
    """A Dask array as it is; anything else as one chunk (a masked array
    refused, with the in-memory functions' message; a Dask array of
    scipy.sparse chunks too: see refuse_sparse_chunks)."""
    if isinstance(value, da.Array):
        refuse_sparse_chunks(value, name)
        return value
    if isinstance(value, np.ma.MaskedArray):
        raise masked_refusal(name)
    return da.from_array(np.asarray(value), chunks=-1)


def refuse_sparse_chunks(array: da.Array, name: str) -> None:
    """TypeError for a Dask array whose chunks are scipy.sparse matrices: the
    partitions' passes read dense rows (the rounds' class steps, the
    predictions' blocks) and the diagonal posterior's sweeps run in memory,
    so sparse chunks would be laid out dense on every worker, rows times
    features each."""
    if is_scipy_sparse(getattr(array, "_meta", None)):
        raise TypeError(
            f"{name} is a Dask array of scipy.sparse chunks, which the Dask paths do not "
            "read (their passes read dense rows): pass the rows in memory as a scipy.sparse "
            f"matrix ({name}.compute(); the estimator takes it in every method, with "
            "covariance='diagonal' for many features), or Dask chunks of dense rows "
            f"({name}.map_blocks(lambda block: block.toarray()))"
        )


def known_chunks(array: da.Array, name: str) -> None:
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"{name} has unknown chunk sizes: call {name}.compute_chunk_sizes() first"
        )


def row_partitions(X: object, y: object) -> tuple[da.Array, da.Array]:
    """X and y as Dask arrays cut alike by rows, X whole in its columns.
    The element types are checked as the local functions check them (object
    arrays element by element in the first pass)."""
    X = as_dask(X, "X")
    y = as_dask(y, "y")
    real_array(np.empty((0,) * X.ndim, dtype=X.dtype), "X")
    real_array(np.empty((0,) * y.ndim, dtype=y.dtype), "y")
    known_chunks(X, "X")
    known_chunks(y, "y")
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


# ---------------------------------------------------------------------------
# The tasks on the workers
# ---------------------------------------------------------------------------


def _prepared_rows(x: object, y: object, dtype: type, out_of_range: str, features: int) -> tuple:
    """One partition's rows as the rounds read them: (the rows of [X | 1] in
    the working precision, laid out for the core's passes, or None when X is
    not finite; the labels as int64 before the shift; rows; lowest label;
    highest label; whether X is finite). Raises what the local functions
    raise for the same values, and ValueError when the partition's X and y
    are not the shapes their chunks declare alike (`features` columns, one
    label per row): a block computed to another shape than its array says.
    The worker checks its memory before it makes the partition's copies."""
    Xv = features_view(x)
    n = Xv.shape[0] if Xv.ndim else 0
    kept, transient = features_bytes(Xv, dtype)
    blocked = np.dtype(dtype).itemsize * (n + 1024) * (features + 1)
    require_memory(kept + transient + blocked + 8 * n, f"a partition of {n} rows")
    Xc = working_features(as_float_values(Xv), dtype)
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
    y0 = labels_as_int64(yn, out_of_range, "")
    lowest, highest = label_range(y0)
    return blocked, y0, y0.shape[0], lowest, highest, finite


def _summary(part: tuple) -> tuple:
    return part[2:]


def _shifted(part: tuple, label_base: int) -> tuple:
    return (part[0], part[1] - label_base, *part[2:])


def _label_counts(part: tuple, n_classes: int) -> np.ndarray:
    return np.bincount(part[1], minlength=n_classes).astype(np.int64)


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
    return class_totals(part[1], w, n_classes)


def _row_counts_part(part: tuple, w: np.ndarray | None, n_classes: int) -> np.ndarray:
    return row_counts(part[1], w, n_classes)


def partition_hessian(
    x: np.ndarray, w: np.ndarray | None, beta_mean: np.ndarray, joint: bool
) -> np.ndarray:
    """The likelihood's part of the Hessian over one partition's rows: the
    whole matrix (joint) or its diagonal blocks stacked."""
    m, d_aug = beta_mean.shape
    X = np.ascontiguousarray(np.asarray(x), dtype=beta_mean.dtype)
    no_prior = np.zeros((m, d_aug, d_aug), dtype=beta_mean.dtype)
    if joint:
        return hessian(X, beta_mean, w, no_prior, joint=True)
    return hessian_blocks(X, beta_mean, w, no_prior)


def partition_curvature(
    x: np.ndarray, w: np.ndarray | None, beta_mean: np.ndarray, beta_cov: np.ndarray, joint: bool
) -> tuple:
    """What one partition's rows add to a stream's carried precisions
    (engine.carried.curvature)."""
    X = np.ascontiguousarray(np.asarray(x), dtype=beta_mean.dtype)
    return carrying.curvature(X, w, beta_mean, beta_cov, joint)


def partition_roots(x: np.ndarray, w: np.ndarray | None, beta_mean: np.ndarray) -> np.ndarray:
    """One partition's columns of the roots of the rows' Hessian
    (engine.carried.hessian_roots)."""
    X = np.ascontiguousarray(np.asarray(x), dtype=beta_mean.dtype)
    return carrying.hessian_roots(X, w, beta_mean)


def _gradient_part(part: tuple, x: np.ndarray, w: np.ndarray | None, beta_mean: np.ndarray,
                   classes: np.ndarray, dtype: type) -> np.ndarray:
    """One partition's log likelihood gradient (engine.carried.likelihood_gradient)."""
    X = np.ascontiguousarray(np.asarray(x), dtype=dtype)
    return carrying.likelihood_gradient(X, part[1], w, beta_mean, classes)


def _moments_part(part: tuple, x: np.ndarray, w: np.ndarray | None, n_classes: int,
                  dtype: type) -> tuple:
    X = np.ascontiguousarray(np.asarray(x), dtype=dtype)
    return carrying.moments(X, part[1], w, n_classes)


def _in_order(values: list) -> np.ndarray:
    """The sum of the partitions' values, in partition order."""
    total = np.array(values[0], copy=True)
    for value in values[1:]:
        total += value
    return total


# ---------------------------------------------------------------------------
# The row source
# ---------------------------------------------------------------------------


class DaskRows:
    """The partitions of X and y (row_partitions) persisted in the working
    precision, and what the first pass found: row count, smallest and
    largest label, finiteness; labels out of range are refused with
    `out_of_range`. The tasks run on `client`, else on the current
    dask.distributed Client, else on Dask's default scheduler."""

    def __init__(
        self, X: da.Array, y: da.Array, dtype: type, out_of_range: str, client: object = None
    ) -> None:
        prepare = dask.delayed(_prepared_rows, pure=True)
        tasks = [
            prepare(x, yk, dtype, out_of_range, X.shape[1])
            for x, yk in zip(X.to_delayed().ravel(), y.to_delayed().ravel())
        ]
        scheduler = rounds.Scheduler(rounds.current_client(client))
        self.scheduler = scheduler
        self.dtype = dtype
        self.fit = uuid.uuid4().hex  # names the logits the partitions keep
        self.parts = scheduler.persist(tasks)
        summaries = scheduler.compute([dask.delayed(_summary)(p) for p in self.parts])
        self.rows = sum(s[0] for s in summaries)
        filled = [s for s in summaries if s[0] > 0]
        self.lowest = min((s[1] for s in filled), default=0)
        self.highest = max((s[2] for s in filled), default=0)
        self.finite = all(s[3] for s in summaries)
        self.features = X.shape[1]
        self._X = X
        self.weights = None

    def require_finite(self) -> None:
        if not self.finite:
            raise ValueError("X must contain only finite values")

    def require_memory(self, n_classes: int, extra: int, what: str) -> None:
        """MemoryError, before the client allocates anything for the rounds of
        a fit of n_classes classes, when what it holds cannot fit: each
        partition's class counts and their sum, the state of the sweeps (as
        the core's for rows in memory, without the rows), a round's sums
        from every partition, plus `extra` bytes of the caller's own. (The
        workers check their own memory before their logits are made.)"""
        m, d_aug = n_classes - 1, self.features + 1
        if m >= 2**62:
            require_memory(2**63, what)
        parts = len(self.parts)
        state = int(_core.learning_bytes(0, self.features, m, self.dtype is np.float64))
        sums = parts * d_aug * (d_aug + 1) * np.dtype(self.dtype).itemsize
        require_memory(8 * n_classes * (parts + 1) + state + sums + extra, what)

    def weigh(self, weights: da.Array) -> None:
        """Row weights (n,), persisted in the working precision beside the
        partitions and checked: ValueError for non-finite or negative
        weights, weights all zero, or weights the precision cannot hold."""
        part = dask.delayed(_weights_part, pure=True)
        blocks = weights.rechunk((self._X.chunks[0],)).to_delayed().ravel()
        self.weights = self.scheduler.persist([part(b, self.dtype) for b in blocks])
        summary = dask.delayed(_weights_summary)
        summaries = self.scheduler.compute([summary(b, w) for b, w in zip(blocks, self.weights)])
        if not all(s[0] for s in summaries):
            raise ValueError("sample_weight must be finite (it holds NaN or infinity)")
        if min(s[1] for s in summaries) < 0:
            raise ValueError("Negative values in data passed to `sample_weight`")
        largest = max(s[2] for s in summaries)
        if largest == 0:
            raise ValueError("Sample weights must contain at least one non-zero number.")
        message = unheld_weights(largest, max(s[3] for s in summaries), self.dtype)
        if message is not None:
            raise ValueError(message)

    # The model functions' rows: labels before the shift by label_base

    def shift_labels(self, label_base: int) -> None:
        """The labels made zero-based, on the workers."""
        if label_base:
            shift = dask.delayed(_shifted, pure=True)
            self.parts = self.scheduler.persist([shift(p, label_base) for p in self.parts])

    def label_counts(self, n_classes: int) -> np.ndarray:
        count = dask.delayed(_label_counts, pure=True)
        counts = self.scheduler.compute([count(p, n_classes) for p in self.parts])
        return np.sum(counts, axis=0, dtype=np.int64)

    # The row source of engine.rows: zero-based class indices, row weights

    def _weight_parts(self) -> list:
        return self.weights if self.weights is not None else [None] * len(self.parts)

    def _summed(self, task, *args) -> np.ndarray:
        task = dask.delayed(task, pure=True)
        return _in_order(
            self.scheduler.compute(
                [task(p, w, *args) for p, w in zip(self.parts, self._weight_parts())]
            )
        )

    def class_totals(self, n_classes: int) -> np.ndarray:
        return self._summed(_class_totals_part, n_classes)

    def row_counts(self, n_classes: int) -> np.ndarray:
        return self._summed(_row_counts_part, n_classes)

    def sweeper(self, non_ref, prior_mean, prior_prec, mean, cov, alpha, newton, carried=None):
        # newton: not taken on Dask (an accelerator; the fixed point is the same)
        return DistributedSweeper(
            self, non_ref, prior_mean, prior_prec, mean, cov, alpha, carried=carried
        )

    def curvature(self, beta_mean: np.ndarray, beta_cov: np.ndarray, joint: bool) -> tuple:
        """What the rows add to a stream's carried precisions at the means
        and covariances: each partition's part, added in partition order
        (on the client, the sum and one partition's part at a time)."""
        m, d_aug = beta_mean.shape
        largest = max(self._X.chunks[0]) if self._X.chunks[0] else 0
        require_memory(
            carrying.curvature_bytes(largest, d_aug, m, joint)
            + carrying.curvature_bytes(0, d_aug, m, joint),
            f"the curvature of {m} class rows",
        )
        mean = dask.delayed(np.ascontiguousarray(beta_mean, dtype=self.dtype), pure=True)
        cov = dask.delayed(np.ascontiguousarray(beta_cov, dtype=self.dtype), pure=True)
        part = dask.delayed(partition_curvature, pure=True)
        parts = self.scheduler.compute(
            [part(x, w, mean, cov, joint)
             for x, w in zip(self._X.to_delayed().ravel(), self._weight_parts())]
        )
        return tuple(_in_order([p[k] for p in parts]) for k in range(3))

    def likelihood_gradient(self, beta_mean: np.ndarray, classes: np.ndarray) -> np.ndarray:
        """The log likelihood's gradient at the means (float64, m d_aug): each
        partition's, added in partition order."""
        mean = dask.delayed(np.asarray(beta_mean, dtype=np.float64), pure=True)
        classes = dask.delayed(np.asarray(classes, dtype=np.int64), pure=True)
        part = dask.delayed(_gradient_part, pure=True)
        return _in_order(self.scheduler.compute(
            [part(p, x, w, mean, classes, self.dtype)
             for p, x, w in zip(self.parts, self._X.to_delayed().ravel(), self._weight_parts())]
        ))

    def moments(self, n_classes: int) -> tuple:
        """Each class's weighted count, sum of w x and of w x x^T: each
        partition's, added in partition order (on the client, every
        partition's and the sum)."""
        require_memory(
            (len(self.parts) + 1) * carrying.moments_bytes(n_classes, self.features),
            f"the moments of {n_classes} classes of {self.features} features",
        )
        part = dask.delayed(_moments_part, pure=True)
        parts = self.scheduler.compute(
            [part(p, x, w, n_classes, self.dtype)
             for p, x, w in zip(self.parts, self._X.to_delayed().ravel(), self._weight_parts())]
        )
        return tuple(_in_order([p[k] for p in parts]) for k in range(3))

    def hessian_roots(self, beta_mean: np.ndarray) -> np.ndarray:
        """V with V V^T the rows' Laplace Hessian at the means (likelihood
        part): every partition's columns side by side, in partition order,
        so the columns the same rows give in memory."""
        m, d_aug = beta_mean.shape
        require_memory(
            2 * 8 * m * d_aug * m * self.rows, f"the Hessian's roots of {self.rows} rows"
        )
        mean = dask.delayed(np.ascontiguousarray(beta_mean, dtype=self.dtype), pure=True)
        part = dask.delayed(partition_roots, pure=True)
        parts = self.scheduler.compute(
            [part(x, w, mean) for x, w in zip(self._X.to_delayed().ravel(), self._weight_parts())]
        )
        return np.concatenate([np.zeros((m * d_aug, 0)), *parts], axis=1)

    def class_sums(
        self, means: np.ndarray, i: int, target: int, S: np.ndarray, exact_offsets: bool
    ) -> tuple:
        """Class row i's weighted statistics over every partition (a round)."""
        return rounds.class_sums(
            self, means, i, target, S, self.weights, exact_offsets=exact_offsets
        )

    def laplace_factors(self, beta_mean: np.ndarray, prior_prec: np.ndarray) -> np.ndarray:
        """The Laplace covariances' factors at beta_mean, as
        engine.laplace.covariance_factors computes them on rows in memory:
        each partition's part of the likelihood's Hessian, added in
        partition order, the prior added once."""
        m, d_aug = beta_mean.shape
        joint = is_joint(m, d_aug)
        beta_mean = np.ascontiguousarray(beta_mean, dtype=self.dtype)
        mean = dask.delayed(beta_mean, pure=True)
        part = dask.delayed(partition_hessian, pure=True)
        blocks = self._X.to_delayed().ravel()
        H = _in_order(
            self.scheduler.compute(
                [part(x, w, mean, joint) for x, w in zip(blocks, self._weight_parts())]
            )
        )
        return factors_from_likelihood_hessian(H, prior_prec, joint, self.dtype)

    def forget_logits(self) -> None:
        """Drops the logits the partitions kept, on every worker (here only,
        once the client is closed: its workers cannot be reached)."""
        rounds.forget_logits(self.fit)
        client = self.scheduler.client
        if client is not None and client.status not in ("closing", "closed"):
            client.run(rounds.forget_logits, self.fit, on_error="ignore")


# ---------------------------------------------------------------------------
# The estimator's rows
# ---------------------------------------------------------------------------


def estimator_arrays(X, y, sample_weight, n_features: int | None, name: str) -> tuple:
    """(X, y, sample_weight) of the estimator's fit as Dask arrays cut alike
    by rows (an array in memory beside a Dask array is cut like it), checked
    as scikit-learn checks them in memory: unknown chunk sizes first (the
    other checks compare row counts), X 2-d with the `n_features` a fitted
    estimator `name` expects (None: any), one weight per row."""
    for value, what in ((X, "X"), (y, "y"), (sample_weight, "sample_weight")):
        if isinstance(value, da.Array):
            known_chunks(value, what)
    if not isinstance(X, da.Array) and isinstance(y, da.Array) and np.ndim(X) == 2:
        X = da.from_array(np.asarray(X), chunks=(y.chunks[0], -1))
    X = as_dask(X, "X")
    if not isinstance(y, da.Array) and X.ndim == 2 and np.ndim(y) == 1:
        y = da.from_array(np.asarray(y), chunks=(X.chunks[0],))
    y = as_dask(y, "y")
    if X.ndim != 2:
        raise ValueError(f"Expected 2D array, got an array of shape {X.shape}")
    if n_features is not None and X.shape[1] != n_features:
        raise ValueError(
            f"X has {X.shape[1]} features, but {name} is expecting "
            f"{n_features} features as input."
        )
    if sample_weight is None:
        return X, y, None
    w = as_dask(sample_weight, "sample_weight")
    if w.ndim != 1 or w.shape[0] != y.shape[0]:
        raise ValueError(f"sample_weight.shape == {w.shape}, expected {(y.shape[0],)}!")
    return X, y, w


def estimator_rows(X: da.Array, y0: da.Array, weights: da.Array | None, dtype: type) -> DaskRows:
    """The estimator's rows: X, class indices y0 (int64) and row weights (or
    None) persisted and checked by the first passes: ValueError for no rows,
    non-finite X, and the weights DaskRows.weigh refuses."""
    X, y0 = row_partitions(X, y0)
    rows = DaskRows(X, y0, dtype, "class indices out of range")
    if rows.rows == 0:
        raise ValueError("Found array with 0 sample(s) (shape=(0, %d))" % X.shape[1])
    rows.require_finite()
    if weights is not None:
        rows.weigh(weights)
    return rows
