"""The memory a call checks for before allocating is what it allocates: the
estimate is within 1.25x of the peak memory the call adds to the process,
whatever precision, memory order and element type X comes in; and a small
call never asks the system how much memory is free."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from posterior_models import model, record

from veltor_pysdk.models.veltor_softmax import inference, learning
from veltor_pysdk.models.veltor_softmax.engine import diagonal, memory

CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from veltor_pysdk import config
    from veltor_pysdk.models.veltor_softmax import inference, learning
    from veltor_pysdk.models.veltor_softmax.engine import memory

    case = json.loads(sys.argv[1])
    config.update("jax_enable_x64", case["float64"])
    n, d, K = case["n"], 16, 4
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    if case["X"] == "float32":
        X = X.astype(np.float32)
    elif case["X"] == "fortran":
        X = np.asfortranarray(X)
    elif case["X"] == "int":
        X = np.rint(4 * X).astype(np.int64)
    y = rng.integers(0, K, n)
    small = rng.normal(size=(500, d))
    model = learning.veltor_softmax_fit(small, rng.integers(0, K, 500), K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1)
    S = case.get("S", 1)
    call = {
        "fit": lambda: learning.veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1),
        "update": lambda: learning.veltor_softmax_update(model, X, y),
        "predict_proba": lambda: inference.veltor_softmax_predict_proba(model, X, S, 0),
        "predict": lambda: inference.veltor_softmax_predict(model, X, S, 0),
        "predict_samples": lambda: inference.veltor_softmax_predict_samples(model, X, S, 0),
    }[case["call"]]

    estimates = []
    def record_estimate(nbytes, what):
        estimates.append(nbytes)
    memory.require_memory = record_estimate

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak RSS starts again from the current RSS
    before = status("VmRSS")
    result = call()
    print(json.dumps({"estimate": sum(estimates), "peak": status("VmHWM") - before}))
    """
)

# glibc maps every large block afresh and unmaps it when freed, so that the
# peak RSS counts the call's own allocations, not memory freed earlier.
ENV = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")

CASES = [
    dict(call="fit", float64=True, X="float64", n=600_000),
    dict(call="fit", float64=False, X="float64", n=600_000),
    dict(call="fit", float64=False, X="fortran", n=600_000),
    dict(call="fit", float64=True, X="int", n=600_000),
    dict(call="fit", float64=False, X="int", n=600_000),
    dict(call="update", float64=True, X="fortran", n=600_000),
    dict(call="update", float64=False, X="float32", n=600_000),
    dict(call="predict_proba", float64=True, X="float64", n=1_000_000),
    dict(call="predict_proba", float64=False, X="int", n=1_000_000, S=20),
    dict(call="predict", float64=True, X="fortran", n=1_000_000, S=5),
    dict(call="predict_samples", float64=False, X="float64", n=200_000, S=40),
]


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux /proc")
@pytest.mark.parametrize("case", CASES, ids=lambda c: "-".join(str(v) for v in c.values()))
def test_the_memory_estimate_is_within_a_quarter_of_the_peak(case):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(case)],
        capture_output=True,
        text=True,
        timeout=120,
        env=ENV,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    estimate, peak = report["estimate"], report["peak"]
    assert peak > 20 * 2**20  # large enough for the page-grained measure to be exact
    assert peak / 1.25 <= estimate <= peak * 1.25, (estimate / 2**20, peak / 2**20)


@pytest.mark.parametrize(
    "call",
    [
        lambda: learning.veltor_softmax_update(model(record()), np.ones((1, 4)), np.array([1])),
        lambda: learning.veltor_softmax_fit(
            np.ones((5, 4)), np.arange(5) % 3, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1
        ),
        lambda: inference.veltor_softmax_predict_proba(model(record()), np.ones((1, 4)), 100, 0),
        lambda: inference.veltor_softmax_predict(model(record()), np.ones((1, 4)), 1, 0),
        lambda: inference.veltor_softmax_predict_samples(model(record()), np.ones((1, 4)), 1, 0),
    ],
)
def test_a_small_call_does_not_ask_for_free_memory(call, monkeypatch):
    asked = []
    monkeypatch.setattr(memory, "available_memory", lambda: asked.append(1))
    call()
    assert not asked


def test_a_large_estimate_is_checked_against_free_memory(monkeypatch):
    monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
    with pytest.raises(MemoryError, match="GiB of memory; available: 0.0 GiB"):
        inference.veltor_softmax_predict_proba(model(record()), np.ones((10, 4)), 10**7, 0)


# ---------------------------------------------------------------------------
# Every path refuses a call too large for memory before it allocates it
# ---------------------------------------------------------------------------


def broadcast_rows(n, d):
    """X (n, d) and labels 0, 1, 2 (n,) of a few bytes, as views whose
    copies would take n (8 d + 8) bytes."""
    row = np.linspace(-1, 1, d)
    labels = np.lib.stride_tricks.as_strided(np.arange(3), shape=(n,), strides=(0,))
    return np.broadcast_to(row, (n, d)), labels


def dask_rows(n, label=None):
    da = pytest.importorskip("dask.array")
    X = np.random.default_rng(0).normal(size=(n, 3))
    y = np.arange(n) % 3
    if label is not None:
        y[-1] = label
    return da.from_array(X, chunks=(n // 2, -1)), da.from_array(y, chunks=n // 2)


def estimator():
    pytest.importorskip("sklearn")
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    return VeltorSoftmaxClassifier()


def wide_sparse_rows(n, d):
    """CSR rows (n, d), one non-zero each, and labels 0, 1, 2."""
    scipy_sparse = pytest.importorskip("scipy.sparse")
    X = scipy_sparse.csr_matrix(
        (np.ones(n), np.arange(n) % d, np.arange(n + 1)), shape=(n, d)
    )
    return X, np.arange(n) % 3


def diagonal_estimator():
    pytest.importorskip("sklearn")
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    return VeltorSoftmaxClassifier(covariance="diagonal")


def distributed():
    pytest.importorskip("dask")
    from veltor_pysdk.models.veltor_softmax import distributed

    return distributed


# name: (the call, a part of its MemoryError's message); the available
# memory is 1 GiB
TOO_LARGE = {
    "fit, 4e8 broadcast rows": (
        lambda: learning.veltor_softmax_fit(
            *broadcast_rows(4 * 10**8, 4), 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1
        ),
        "a fit with 3 classes needs about",
    ),
    "update, 4e8 broadcast rows": (
        lambda: learning.veltor_softmax_update(model(record()), *broadcast_rows(4 * 10**8, 4)),
        "an update to 3 classes needs about",
    ),
    "estimator, 1e9 x 13 broadcast view": (
        lambda: estimator().fit(*broadcast_rows(10**9, 13)),
        "VeltorSoftmaxClassifier fitting 1000000000 rows of 13 features needs about",
    ),
    "estimator on sparse rows, 1e5 features": (
        lambda: estimator().fit(*wide_sparse_rows(300, 10**5)),
        r"fitting 300 rows of 100000 features needs about .* use covariance='diagonal'",
    ),
    "diagonal estimator, 1e9 x 13 broadcast view": (
        lambda: diagonal_estimator().fit(*broadcast_rows(10**9, 13)),
        "VeltorSoftmaxClassifier fitting X needs about",
    ),
    "diagonal predictions, 1e9 x 13 broadcast view": (
        lambda: diagonal_estimator()
        .fit(np.random.default_rng(0).normal(size=(30, 13)), np.arange(30) % 3)
        .predict_proba(broadcast_rows(10**9, 13)[0]),
        "VeltorSoftmaxClassifier predicting X needs about",
    ),
    "diagonal fit on dense rows read as CSR": (
        lambda: diagonal.as_rows(broadcast_rows(10**9, 13)[0], np.float64),
        r"X of shape \(1000000000, 13\) read as sparse rows needs about",
    ),
    "Dask fit, 2**24 classes": (
        lambda: distributed().veltor_softmax_fit(
            *dask_rows(1000), 2**24, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1
        ),
        "a fit with 16777216 classes needs about",
    ),
    "Dask update, a label of 2**24": (
        lambda: distributed().veltor_softmax_update(
            model(record(n_features=3)), *dask_rows(1000, label=2**24)
        ),
        "an update to 16777217 classes needs about",
    ),
    "Dask fit, a worker's logits": (
        lambda: distributed().veltor_softmax_fit(
            *dask_rows(100_000), 2**16, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1
        ),
        "the logits of 65535 class rows over a partition of 50000 rows needs about",
    ),
}


@pytest.mark.parametrize("case", TOO_LARGE)
def test_a_call_too_large_for_memory_is_refused_before_it_allocates(case, monkeypatch):
    """One MemoryError naming what the call does, before it has allocated
    anything of its size: its estimate counts every copy it would make (the
    labels' int64 copy, a broadcast view at the size of its copy, the
    client's state and each worker's logits on Dask)."""
    import tracemalloc

    call, message = TOO_LARGE[case]
    monkeypatch.setattr(memory, "available_memory", lambda: 2**30)
    tracemalloc.start()
    try:
        with pytest.raises(MemoryError, match=message):
            call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 64 * 2**20
