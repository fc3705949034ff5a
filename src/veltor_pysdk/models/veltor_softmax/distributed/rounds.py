"""Where the tasks run, and the map-reduce of a class step.

Each class step of the sweeps is one round: the current means and the
stepping class's covariance go to every partition (one key each, sent once
to each worker), each partition computes that class's Polya-Gamma
statistics over its rows with the core's kernels (its logits kept between
rounds, where only the class that moved needs new ones; the offsets
computed afresh), and the client adds the partitions' statistics up in
partition order. Only the means, one covariance and one (d_aug, d_aug) sum
per partition travel; the rows stay on the workers. Every task's result is
a function of its inputs alone (the kept logits are computed the same way
whichever process kept them), so a worker lost in the middle of a fit has
its tasks run again elsewhere, and the result is the same.

The model functions' fixed number of sweeps (run_fixed_steps) makes the
steps with the core's PartitionedSweeps; the estimator's tolerance driver
makes them with ``sweeper.DistributedSweeper``.
"""

from __future__ import annotations

import contextlib

import dask
import numpy as np

from .. import _core
from ..engine.memory import require_memory


def current_client(client: object) -> object:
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


class Scheduler:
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


# The logits each partition keeps between rounds, in the process that runs
# its tasks, by fit and partition. A task finds them or starts them afresh
# (on another worker, after a worker was lost), with the same result.
KEPT_LOGITS: dict[tuple[str, int], object] = {}


def forget_logits(fit: str) -> None:
    """Drops the logits the partitions of fit `fit` kept in this process."""
    for key in [key for key in KEPT_LOGITS if key[0] == fit]:
        KEPT_LOGITS.pop(key, None)


def partition_sums(
    part: tuple,
    key: tuple,
    means: np.ndarray,
    i: int,
    target: int,
    S: np.ndarray,
    weights: np.ndarray | None = None,
    exact_offsets: bool = False,
) -> tuple:
    """Class row i's statistics over one partition's rows (a task). The first
    round on a worker checks its memory before the partition's logits, and
    the log-sum-exp cache of as many values, are made there."""
    kept = KEPT_LOGITS.get(key)
    if kept is None:
        n = part[2]
        m = means.shape[0]
        require_memory(
            2 * m * n * means.dtype.itemsize,
            f"the logits of {m} class rows over a partition of {n} rows",
        )
        logits = _core.PartitionLogits64 if means.dtype == np.float64 else _core.PartitionLogits32
        kept = KEPT_LOGITS.setdefault(key, logits())
    return _core.partition_statistics(
        part[0], part[2], part[1], kept, means, i, target, S, weights, exact_offsets
    )


def class_sums(
    rows,
    means: np.ndarray,
    i: int,
    target: int,
    S: np.ndarray,
    weights: list | None = None,
    exact_offsets: bool = False,
) -> tuple:
    """Class row i's statistics over every partition of `rows` (a
    rows.DaskRows), added in partition order; weights: each partition's row
    weights (persisted), or None. exact_offsets: the other classes' own
    log-sum-exp as the offset where a class is all but certain, as the
    in-memory sweeper takes it."""
    # one key each for the means and the covariance, sent once to each worker
    means = dask.delayed(means, pure=True)
    S = dask.delayed(S, pure=True)
    sums = dask.delayed(partition_sums, pure=True)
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
def forgetting_logits(rows: object):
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


def sweeps_class(dtype: type) -> type:
    """The core's state of partitioned sweeps in `dtype`."""
    return _core.PartitionedSweeps64 if dtype is np.float64 else _core.PartitionedSweeps32


def run_fixed_steps(sweeps: object, rows, non_ref: np.ndarray, num_steps: int) -> tuple:
    """The model functions' driver on Dask: num_steps sweeps of rounds, the
    steps made by `sweeps` (sweeps_class), then the posterior (beta_mean,
    beta_cov_chol)."""
    with forgetting_logits(rows):
        for sweep in range(1, num_steps + 1):
            for i, target in enumerate(non_ref.tolist()):
                gram, rhs = class_sums(rows, sweeps.means(), i, target, sweeps.covariance(i))
                sweeps.step(i, sweep, gram, rhs)
        return sweeps.result()
