"""Ctrl-C stops every long call: a SIGINT sent one second into a call that
would run for tens of seconds raises KeyboardInterrupt within a second, the
call returns nothing, leaves no thread behind and changes none of its inputs,
and the next call gives the same result as before. Each call runs in a child
process, whose main thread receives the signal as a user's would."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc"),
    pytest.mark.usefixtures("default_sigint"),
]

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import numpy as np
    from veltor_pysdk.models.veltor_softmax import inference, learning

    which = sys.argv[1]
    rng = np.random.default_rng(0)

    def problem(n, d, K):
        X = rng.normal(size=(n, d)).astype(np.float32)
        return X, rng.integers(0, K, n)

    def fitted(X, y, K, steps):
        return learning.veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, steps)

    # Each long call would run for tens of seconds; `small` is a quick call
    # whose result must be the same before and after the interrupted one.
    if which in ("fit", "update"):
        X, y = problem(20000, 64, 20)  # about 60 ms a sweep: 500 sweeps take half a minute
        model = fitted(X[:500], y[:500], 20, 1)
        if which == "fit":
            long = lambda: fitted(X, y, 20, 500)
        else:
            model.params["num_steps"] = np.array(500)
            long = lambda: learning.veltor_softmax_update(model, X, y)
        small = lambda: fitted(X[:300], y[:300], 20, 2).params["beta_mean"]
    elif which == "wide update":
        # d_aug = 1201: a class step's factorisations and products take a second
        d = 1200
        X, y = problem(100, d, 3)
        model = fitted(X[:20, :5], y[:20], 3, 1)
        model.params.update(
            beta_mean=np.zeros((2, d + 1), np.float32),
            beta_cov_chol=np.stack([0.3 * np.eye(d + 1, dtype=np.float32)] * 2),
            num_steps=np.array(50),
        )
        long = lambda: learning.veltor_softmax_update(model, X, y)
        small = lambda: fitted(X[:50, :5], y[:50], 3, 2).params["beta_mean"]
    elif which == "carried state of a record":
        # a partial_fit's first step at 3000 features on an estimator without
        # a carried state (a file of 0.1.0): the precisions of the record's
        # factors, (L L^T)^{-1} (seconds of d^3 work)
        from veltor_pysdk.models.veltor_softmax.engine import carried
        d, m = 3000, 3
        X, y = problem(20, d, m + 1)
        model = fitted(X[:20, :5], y[:20], m + 1, 1)  # only its record's inputs are compared
        def stack(d, scale):
            L = np.tril(rng.normal(size=(m, d + 1, d + 1)) * 0.01)
            L[:, np.arange(d + 1), np.arange(d + 1)] = scale
            return L
        chol, few = stack(d, 1.0), stack(39, 1.0)  # drawn once: the small call's result is compared
        non_ref = np.arange(1, m + 1)
        long = lambda: carried.of_record(non_ref, chol, m + 1, True)
        small = lambda: carried.of_record(non_ref, few, m + 1, True).pg_precision
    elif which == "laplace covariances":
        # the joint Hessian of 10 classes x 200 coordinates over 20000 rows
        from veltor_pysdk.models.veltor_softmax.engine import laplace
        X, y = problem(20000, 199, 11)
        model = fitted(X[:300], y[:300], 11, 1)
        beta = np.asarray(model.params["beta_mean"])
        prior = np.tile(np.eye(200, dtype=np.float32), (10, 1, 1))
        long = lambda: laplace.covariance_factors(X, beta, None, prior, joint=True)
        small = lambda: laplace.covariance_factors(X[:200], beta, None, prior, joint=False)
    else:
        wide = which == "predict_samples"  # few draws, each costly
        n, d, K, S = (10000, 128, 60, 1000) if wide else (50000, 16, 10, 20000)
        X, y = problem(n, d, K)
        model = fitted(X[:2000], y[:2000], K, 1)
        function = getattr(inference, "veltor_softmax_" + which)
        long = lambda: function(model, X, S, 7)
        small = lambda: function(model, X[:50], 30, 7)

    inputs = [X.copy(), y.copy()] + [np.array(v, copy=True) for v in model.params.values()]
    expected = small()
    threads_before = len(os.listdir("/proc/self/task"))
    # A call that ignores the signal is a failure; do not wait for its end.
    threading.Timer(12.0, lambda: os._exit(3)).start()
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(1.0, interrupt)
    timer.start()
    try:
        long()
        returned = True
    except KeyboardInterrupt:
        returned = False
    latency = time.monotonic() - sent[0] if sent else None
    timer.join()
    threads_after = len(os.listdir("/proc/self/task")) - 1  # less the watchdog
    now = [X, y] + list(model.params.values())
    print(json.dumps({
        "returned": returned,
        "latency": latency,
        "threads": [threads_before, threads_after],
        "inputs_unchanged": all(
            np.array_equal(a, b) and np.asarray(a).dtype == np.asarray(b).dtype
            for a, b in zip(inputs, now)
        ),
        "next_call_same": np.array_equal(small(), expected),
    }))
    sys.stdout.flush()
    os._exit(0)
    """
)


@pytest.mark.parametrize(
    "which",
    [
        "fit",
        "update",
        "wide update",
        "predict_proba",
        "predict",
        "predict_samples",
        "laplace covariances",
        "carried state of a record",
    ],
)
def test_ctrl_c_stops_a_long_call(which):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, which], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr[-2000:] or f"exit code {child.returncode}"
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert not report["returned"]
    assert report["latency"] < 1.0
    before, after = report["threads"]
    assert after == before
    assert report["inputs_unchanged"]
    assert report["next_call_same"]
