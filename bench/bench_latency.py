"""Latency of one-row calls, side by side with plain NumPy doing the same work.

    .venv/bin/python bench/bench_latency.py [--rounds 15] [--calls 400] [--json FILE]

An online user (a bandit, active learning, a serving loop) calls with one row
at a time. For d = 16 features, K = 5 classes, float64, one row:

    predict_proba S=1     against the NumPy plug-in (matmul + softmax)        target <= 3x
    predict_samples S=1   against a NumPy Thompson draw (weights from the
                          posterior, softmax, a label by inverse CDF)       target <= 3x
    predict_proba S=100   against the NumPy plug-in                          target <= 10x
    update, 3 sweeps      against the NumPy plug-in                          target <= 15x

Each round times a batch of calls of every function, in an order that
rotates from round to round, so that the machine's changing load falls on
all of them alike; a function's time is the median over the rounds of its
batches' time per call, and each ratio divides two such medians. The spread
printed is the interquartile range of the per-round ratios. Only the public
functions are called, so the script times any installed version of the
package the same way.
"""

import argparse
import json
import os
import platform
import time

import numpy as np

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import inference, learning

D, K, N_FIT = 16, 5, 2000

TARGETS = {
    "predict_proba S=1": 3.0,
    "predict_samples S=1": 3.0,
    "predict_proba S=100": 10.0,
    "update (3 sweeps)": 15.0,
}
BASELINE_OF = {
    "predict_proba S=1": "NumPy plug-in",
    "predict_samples S=1": "NumPy Thompson draw",
    "predict_proba S=100": "NumPy plug-in",
    "update (3 sweeps)": "NumPy plug-in",
}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def workload():
    """A fitted model (3 sweeps, so an update runs 3), one row and its label,
    and the functions to time."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_FIT, D))
    W = rng.normal(size=(D + 1, K))
    logits = np.concatenate([X, np.ones((N_FIT, 1))], axis=1) @ W
    y = (logits + rng.gumbel(size=logits.shape)).argmax(axis=1)
    model = learning.veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)
    record = model.params
    x = rng.normal(size=(1, D))
    label = np.array([2])

    # The baselines do in NumPy what the calls do for a batch X of rows (here
    # one), from the record's arrays: the plug-in what predict_proba S=1 does
    # (logits at the posterior mean, the reference class's 0, softmax), the
    # Thompson draw what predict_samples S=1 does (one draw of every class's
    # weights, mean + L eps, then the softmax and one label per row by
    # inverse CDF).
    mean = record["beta_mean"]
    chol = record["beta_cov_chol"]
    non_ref = record["non_ref_classes"]
    numpy_rng = np.random.default_rng(1)

    def softmax_rows(X, weights):
        z = np.zeros((X.shape[0], K))
        z[:, non_ref] = X @ weights[:, :-1].T + weights[:, -1]
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    def plug_in():
        return softmax_rows(x, mean)

    def thompson_draw():
        eps = numpy_rng.standard_normal((K - 1, D + 1, 1))
        p = softmax_rows(x, mean + (chol @ eps)[..., 0])
        u = numpy_rng.random((p.shape[0], 1)) * p.sum(axis=1, keepdims=True)
        return (np.cumsum(p, axis=1) < u).sum(axis=1)

    functions = {
        "NumPy plug-in": plug_in,
        "NumPy Thompson draw": thompson_draw,
        "predict_proba S=1": lambda: inference.veltor_softmax_predict_proba(model, x, 1, 0),
        "predict_samples S=1": lambda: inference.veltor_softmax_predict_samples(model, x, 1, 0),
        "predict_proba S=100": lambda: inference.veltor_softmax_predict_proba(model, x, 100, 0),
        "update (3 sweeps)": lambda: learning.veltor_softmax_update(model, x, label),
    }
    return functions


def measure(functions, rounds, calls):
    names = list(functions)
    times = {name: [] for name in names}
    for name in names:  # warm up: first calls, caches, lazy imports
        for _ in range(calls // 4 + 1):
            functions[name]()
    for r in range(rounds):
        order = names[r % len(names) :] + names[: r % len(names)]
        for name in order:
            call = functions[name]
            start = time.perf_counter()
            for _ in range(calls):
                call()
            times[name].append((time.perf_counter() - start) / calls)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=400, help="calls per batch")
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args()

    config.update("jax_enable_x64", True)
    functions = workload()
    load_before = os.getloadavg()
    times = measure(functions, args.rounds, args.calls)
    load_after = os.getloadavg()

    median = {name: float(np.median(t)) for name, t in times.items()}
    print(
        f"CPU: {cpu_model()}, {os.cpu_count()} CPUs; load average {load_before[0]:.2f} "
        f"before, {load_after[0]:.2f} after"
    )
    print(f"d = {D}, K = {K}, float64, one row; {args.rounds} rounds of {args.calls} calls\n")
    print("| call | median | baseline | ratio (IQR of rounds) | target |")
    print("|---|---|---|---|---|")
    results = {}
    for name, target in TARGETS.items():
        base = BASELINE_OF[name]
        per_round = np.array(times[name]) / np.array(times[base])
        q1, q3 = np.percentile(per_round, [25, 75])
        ratio = median[name] / median[base]
        status = "met" if ratio <= target else "missed"
        print(
            f"| {name} | {median[name] * 1e6:.1f} µs | {base} {median[base] * 1e6:.2f} µs | "
            f"{ratio:.2f}x ({q1:.2f}-{q3:.2f}) | <= {target:g}x, {status} |"
        )
        results[name] = dict(
            seconds=median[name],
            baseline=base,
            baseline_seconds=median[base],
            ratio=ratio,
            ratio_iqr=[float(q1), float(q3)],
            target=target,
        )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                dict(
                    cpu=cpu_model(),
                    load=[load_before[0], load_after[0]],
                    results=results,
                    times=times,
                ),
                f,
                indent=1,
            )


if __name__ == "__main__":
    main()
