"""How far a one-row fold-in's sweeps are from their fixed point, sweep by
sweep: what a stopping rule for small batches could stop on.

    .venv/bin/python bench/online/small_batch.py [--calls 30]

A stream started by partial_fit on 2,000 rows of bench_one_row.py's problem
(d 16, K 5) or on the first 1,000 rows of standardised digits (d 64,
K 10), then `calls` one-row fold-ins, each from the same start. For each
call: the accelerated rule's sweeps and its distance from the fold-in's
fixed point (the accelerated rule at tol 1e-12), and the change c_k and
distance of the first plain sweeps (the Newton mean step, no
extrapolation), distances max |M - M*| / max |M*| of the record's means.
Prints the medians and the 90th percentiles over the calls.
"""

from __future__ import annotations

import argparse
import copy
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench import cpu_model  # noqa: E402  (bench/bench.py)
from bench_one_row import problem  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import fitting, solver  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

PLAIN = 8  # plain sweeps traced


def data(name: str):
    """(rows to start from, labels, rows folded in one at a time, labels)."""
    if name == "digits":
        from sklearn.datasets import load_digits

        X, y = load_digits(return_X_y=True)
        X = (X - X.mean(0)) / np.maximum(X.std(0), 1e-12)
        return X[:1000], y[:1000], X[1000:], y[1000:]
    X, y = problem(0)
    Xs, ys = problem(1)
    return X, y, Xs, ys


def means(est) -> np.ndarray:
    return np.asarray(est.model_.params["beta_mean"], dtype=np.float64)


def distance(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.abs(a - b).max() / np.abs(b).max())


def plain_means(start, x, y) -> list[np.ndarray]:
    """The sweeper's means after each of PLAIN plain sweeps of the fold-in."""
    trace = []

    def traced(sweeper, **_):
        for _ in range(PLAIN):
            sweeper.sweep()
            trace.append(np.array(sweeper.beta_mean, dtype=np.float64))
        return solver.SolveResult(PLAIN, False, float("inf"))

    kept = fitting.solver.solve
    fitting.solver.solve = traced
    try:
        copy.deepcopy(start).partial_fit(x, y)
    finally:
        fitting.solver.solve = kept
    return trace


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=30)
    args = parser.parse_args()
    print(f"CPU: {cpu_model()}; load average {os.getloadavg()[0]:.2f}")
    for name in ("d16_K5", "digits"):
        X, y, Xs, ys = data(name)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = VeltorSoftmaxClassifier(random_state=0).partial_fit(
                X, y, classes=np.unique(y))
            rows = []
            for i in range(args.calls):
                x, label = Xs[i:i + 1], ys[i:i + 1]
                exact = means(copy.deepcopy(start).set_params(tol=1e-12).partial_fit(x, label))
                accelerated = copy.deepcopy(start).partial_fit(x, label)
                trace = plain_means(start, x, label)
                before = [means(start)] + trace[:-1]
                rows.append([distance(means(start), exact), accelerated.n_iter_,
                             distance(means(accelerated), exact)]
                            + [distance(t, b) for t, b in zip(trace, before)]
                            + [distance(t, exact) for t in trace])
        rows = np.array(rows)
        print(f"\n{name}, {args.calls} one-row fold-ins: median (90th percentile)")
        print(f"move of the means: {np.median(rows[:, 0]):.1e} ({np.quantile(rows[:, 0], .9):.1e})")
        sweeps = rows[:, 1]
        print(f"accelerated rule: {np.median(sweeps):.0f} sweeps ({np.quantile(sweeps, .9):.0f}), "
              f"distance {np.median(rows[:, 2]):.1e} ({np.quantile(rows[:, 2], .9):.1e})")
        print("| plain sweep | change | distance |\n|---:|---:|---:|")
        for k in range(PLAIN):
            c, d = rows[:, 3 + k], rows[:, 3 + PLAIN + k]
            print(f"| {k + 1} | {np.median(c):.1e} ({np.quantile(c, .9):.1e}) | "
                  f"{np.median(d):.1e} ({np.quantile(d, .9):.1e}) |")


if __name__ == "__main__":
    main()
