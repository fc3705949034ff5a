"""One-row partial_fit on a digits stream, this build against another,
alternating: the calls of a stream, and the first call after a fit.

    .venv/bin/python bench/online/one_row_stream.py \
        [--against /work/main/.venv/bin/python] [--rounds 5] [--calls 100] [--firsts 20]

A VeltorSoftmaxClassifier (random_state 0) fitted on the first 1,000 rows
of standardised digits (K = 10, d = 64: 9 class rows of 65 coordinates, a
585 x 585 carried Hessian), then `calls` further rows folded in one at a
time by partial_fit, with covariance "laplace" and "vi"; and, timed alone,
`firsts` first calls after the fit (each on a copy of the fitted estimator,
copy.deepcopy, untimed). Every round runs
one fresh process per interpreter and covariance, the order of the two
interpreters alternating from round to round, so that a busy moment of the
shared machine falls on both. A process reports the median time of its
calls (the first call after the fit included among them), of the first
calls and of a NumPy
plug-in prediction of one row (softmax of x W + b with the posterior means,
the yardstick of the speed targets). The table gives the best and the
median of the rounds' medians, the first calls' median, and the stream's
ratio to the plug-in's. Prints the
CPU model and the load average before and after.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

FIT_ROWS = 1000


def worker(covariance: str, calls: int, firsts: int) -> dict:
    from sklearn.datasets import load_digits

    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    X, y = load_digits(return_X_y=True)
    X = np.ascontiguousarray((X - X.mean(0)) / np.maximum(X.std(0), 1e-12))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = VeltorSoftmaxClassifier(random_state=0, covariance=covariance)
        est.fit(X[:FIT_ROWS], y[:FIT_ROWS])
    x, label = np.ascontiguousarray(X[FIT_ROWS : FIT_ROWS + 1]), y[FIT_ROWS : FIT_ROWS + 1]
    first = []
    for _ in range(firsts):
        fresh = copy.deepcopy(est)
        t0 = time.perf_counter()
        fresh.partial_fit(x, label)
        first.append(time.perf_counter() - t0)
    times = []
    for r in range(FIT_ROWS, FIT_ROWS + calls):
        x, label = np.ascontiguousarray(X[r : r + 1]), y[r : r + 1]
        t0 = time.perf_counter()
        est.partial_fit(x, label)
        times.append(time.perf_counter() - t0)
    params = est.model_.params
    means, non_ref = np.asarray(params["beta_mean"]), np.asarray(params["non_ref_classes"])
    W = np.zeros((X.shape[1], 10))
    b = np.zeros(10)
    W[:, non_ref] = means[:, :-1].T
    b[non_ref] = means[:, -1]
    x = np.ascontiguousarray(X[:1])

    def plug_in():
        z = x @ W + b
        z -= z.max(axis=1, keepdims=True)
        e = np.exp(z)
        return e / e.sum(axis=1, keepdims=True)

    plug = []
    for _ in range(2000):
        t0 = time.perf_counter()
        plug_in()
        plug.append(time.perf_counter() - t0)
    return {"call": statistics.median(times), "first": statistics.median(first),
            "plug_in": statistics.median(plug)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", default=None, help="another interpreter to time alike")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--firsts", type=int, default=20)
    parser.add_argument("--worker", default=None)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.calls, args.firsts)))
        return
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from bench import cpu_model

    pythons = {"this build": sys.executable}
    if args.against:
        pythons["against"] = args.against
    print(f"CPU: {cpu_model()}")
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    results = {(name, cov): [] for name in pythons for cov in ("laplace", "vi")}
    names = list(pythons)
    for r in range(args.rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            for cov in ("laplace", "vi"):
                out = subprocess.run(
                    [pythons[name], os.path.abspath(__file__), "--worker", cov,
                     "--calls", str(args.calls), "--firsts", str(args.firsts)],
                    capture_output=True, text=True, check=True,
                )
                results[(name, cov)].append(json.loads(out.stdout.strip().splitlines()[-1]))
    print(
        f"\ndigits, {FIT_ROWS} rows fitted, then {args.calls} one-row partial_fit calls; "
        f"{args.rounds} rounds\n\n| build | covariance | best (ms) | median (ms) | first call (ms) "
        "| plug-in (us) | x plug-in |\n|---|---|---:|---:|---:|---:|---:|"
    )
    for (name, cov), values in results.items():
        calls = [v["call"] for v in values]
        plug = statistics.median(v["plug_in"] for v in values)
        med = statistics.median(calls)
        first = statistics.median(v["first"] for v in values)
        print(f"| {name} | {cov} | {1e3 * min(calls):.2f} | {1e3 * med:.2f} | "
              f"{1e3 * first:.2f} | {1e6 * plug:.1f} | {med / plug:.0f} |")
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
