"""Memory: each call's estimate of what it allocates, checked before it
allocates anything.

A call that cannot fit raises MemoryError naming what it does, instead of
being killed by the system halfway. The estimates count the copies of X a
call makes (features_bytes) and the core's own working memory and result
(``_core.learning_bytes``, ``_core.predict_bytes``); they are exact integers,
so that no size overflows. Only estimates above MEMORY_PROBE_BYTES ask the
system how much memory is free.
"""

from __future__ import annotations

import math
import os

import numpy as np

from .. import _core
from .arrays import INT64_MAX, is_native, needs_float64_copy

# Above this estimate a call first asks the system how much memory is free
# (reading /proc costs tens of microseconds, too much for a small call).
MEMORY_PROBE_BYTES = 64 * 2**20


def available_memory() -> int | None:
    """Bytes this process can still allocate without being killed, as far as
    the system tells: the kernel's MemAvailable, lowered to what a cgroup
    memory limit leaves; None when neither is known."""
    limits = []
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            cap = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            used = int(f.read().strip())
        if cap != "max":
            limits.append(max(0, int(cap) - used))
    except (OSError, ValueError):
        pass
    if not limits:
        try:
            limits.append(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (OSError, ValueError, AttributeError):
            return None
    return min(limits)


def require_memory(nbytes: int, what: str) -> None:
    """MemoryError, before anything is allocated, when ``nbytes`` (the call's
    estimate of everything it allocates, an exact integer so that it cannot
    overflow) exceeds the memory available. The system is asked only for
    estimates above MEMORY_PROBE_BYTES."""
    if nbytes <= MEMORY_PROBE_BYTES:
        return
    limit = None if nbytes > INT64_MAX else available_memory()
    if nbytes > INT64_MAX or (limit is not None and nbytes > limit):
        shown = "unknown" if limit is None else f"{limit / 2**30:.1f} GiB"
        raise MemoryError(
            f"{what} needs about {nbytes / 2**30:.3g} GiB of memory; available: {shown}"
        )


def features_bytes(Xv: np.ndarray, dtype: type) -> tuple[int, int]:
    """(kept, transient): bytes of the copies of X a call makes from X's
    view (arrays.features_view), as as_float_values and working_features
    make them. `kept` is the array handed to the core (the working copy, or
    the float64 copy when that is already the working array); `transient`
    is the float64 copy when a working copy is made from it and the caller
    drops it then. A view of few bytes (a broadcast row, say) counts at the
    size of its copy."""
    size = math.prod(Xv.shape)  # exact: Python ints
    if needs_float64_copy(Xv):
        if dtype is np.float64 and Xv.flags.c_contiguous:
            return 8 * size, 0
        return np.dtype(dtype).itemsize * size, 8 * size
    if is_native(Xv, dtype) and Xv.flags.c_contiguous:
        return 0, 0
    return np.dtype(dtype).itemsize * size, 0


def require_learning_memory(
    Xv: np.ndarray, dtype: type, n_rows: int, extra: int, what: str
) -> None:
    """A fit or an update of the model functions, before it allocates
    anything: the labels (an int64 copy), X's copies (features_bytes, from
    X's view) and the core's working memory and result for `n_rows`
    posterior rows, plus `extra` bytes of the caller's own."""
    n, d = Xv.shape
    if n_rows >= 2**62:
        require_memory(2**63, what)
    kept, transient = features_bytes(Xv, dtype)
    core = int(_core.learning_bytes(n, d, n_rows, dtype is np.float64))
    require_memory(8 * n + extra + kept + max(transient, core), what)


def require_prediction_memory(Xv: np.ndarray, stored, S: int, labels: bool) -> None:
    """A prediction of S samples from a stored posterior (a
    record.StoredPosterior, not yet copied), before it allocates anything:
    the posterior's snapshot, X's copies (features_bytes, from X's view),
    the core's draws, buffers and result (for labels, also the most likely
    labels' argmax of the probabilities)."""
    if S > INT64_MAX:
        raise MemoryError(f"num_posterior_samples {S} is too large")
    n = Xv.shape[0]
    m, d_aug = stored.shape
    dtype = stored.dtype
    kept, transient = features_bytes(Xv, dtype)
    core = int(_core.predict_bytes(n, d_aug, m, stored.n_classes, S, labels, dtype is np.float64))
    if labels:
        what = f"drawing {S} x {n} labels"
    else:
        what = f"predicting {n} rows with {S} samples"
    snapshot = stored.snapshot_bytes(factors=labels or S > 1)
    require_memory(snapshot + kept + max(transient, core), what)


def csr_parts_bytes(X, dtype: type) -> int:
    """The most bytes csr.csr_parts allocates reading the scipy.sparse
    matrix X in `dtype`: a CSR copy when X is in another form, and the data
    in `dtype` with int64 indices."""
    n, nnz = X.shape[0], X.nnz
    copy = (np.dtype(dtype).itemsize + 8) * nnz + 8 * (n + 1)
    return copy if X.format == "csr" else 2 * copy


def require_csr_prediction_memory(X, stored, S: int, labels: bool) -> None:
    """require_prediction_memory for the rows of a scipy.sparse matrix X:
    the posterior's snapshot, X read as CSR rows (csr_parts_bytes), the
    core's checked copy of them, its draws, buffers and result
    (``_core.csr_predict_bytes``); nothing of size n x d."""
    if S > INT64_MAX:
        raise MemoryError(f"num_posterior_samples {S} is too large")
    n, d = X.shape
    m, _ = stored.shape
    dtype = stored.dtype
    core = int(_core.csr_predict_bytes(n, d, X.nnz, m, stored.n_classes, S, labels,
                                       dtype is np.float64))
    if labels:
        what = f"drawing {S} x {n} labels"
    else:
        what = f"predicting {n} rows with {S} samples"
    snapshot = stored.snapshot_bytes(factors=labels or S > 1)
    require_memory(snapshot + csr_parts_bytes(X, dtype) + core, what)


def require_labelling_memory(n: int) -> None:
    """The most likely labels of n rows and a NaN mark per row."""
    require_memory(9 * n, f"labelling {n} rows")
