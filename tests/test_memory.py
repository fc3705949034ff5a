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
from veltor_pysdk.models.veltor_softmax.engine import memory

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
