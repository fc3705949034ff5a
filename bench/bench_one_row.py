"""One-row calls of the estimator against a NumPy plug-in predictor.

    .venv/bin/python bench/bench_one_row.py [--rounds 7] [--calls 2000]

A VeltorSoftmaxClassifier fitted on 2000 rows of d = 16 features and K = 5
classes (float64, a C-contiguous array), then one row at a time:
predict_proba, predict, sample (one draw) and partial_fit (one labelled
row; the estimator is copied before each round, so that a round's calls are
a stream of the same row from the fitted posterior on), and the first
partial_fit after the fit alone (each call on a fresh copy, copied untimed). The yardstick is what a user would write
instead for a plug-in prediction: NumPy's softmax of x W + b with the
posterior means (the estimator's predict_proba with mc_samples=1 computes
the same). Each round times every call `calls` times in a row (fewer for
partial_fit) and keeps the median per call; the order of the calls rotates
from round to round, so a busy moment falls on all of them. The table gives
the best and the median of the rounds' medians and the ratio of the medians
to the plug-in's. Prints the CPU model and the machine's load before and
after.
"""

import argparse
import copy
import os
import statistics
import time

import numpy as np

from veltor_pysdk.models.veltor_softmax import build_info
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
from bench import cpu_model

N, D, K = 2000, 16, 5


def problem(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, D))
    W = rng.normal(size=(D + 1, K))
    logits = np.concatenate([X, np.ones((N, 1))], axis=1) @ W
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, y


def per_call(fn, calls, setup=None):
    """Median seconds of `calls` calls of fn, timed one by one (setup, when
    given, run untimed before each)."""
    times = []
    for _ in range(calls):
        if setup is not None:
            setup()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()

    X, y = problem()
    est = VeltorSoftmaxClassifier(random_state=0).fit(X, y)
    x = np.ascontiguousarray(X[:1])
    label = y[:1]
    # the plug-in: the posterior means as weights (the reference class's are 0)
    means = np.asarray(est.model_.params["beta_mean"])
    non_ref = np.asarray(est.model_.params["non_ref_classes"])
    W = np.zeros((D, K))
    b = np.zeros(K)
    W[:, non_ref] = means[:, :D].T
    b[non_ref] = means[:, D]

    def plug_in():
        z = x @ W + b
        z -= z.max(axis=1, keepdims=True)
        e = np.exp(z)
        return e / e.sum(axis=1, keepdims=True)

    np.testing.assert_allclose(plug_in(), est.predict_proba(x), rtol=1e-12)
    learner = {"est": copy.deepcopy(est)}
    calls = {
        "NumPy plug-in": (plug_in, args.calls),
        "predict_proba": (lambda: est.predict_proba(x), args.calls),
        "predict": (lambda: est.predict(x), args.calls),
        "sample": (lambda: est.sample(x, 1), args.calls),
        "partial_fit": (lambda: learner["est"].partial_fit(x, label), max(args.calls // 20, 5)),
        "partial_fit, first after fit": (
            lambda: learner["est"].partial_fit(x, label), max(args.calls // 20, 5),
            lambda: learner.update(est=copy.deepcopy(est)),
        ),
    }
    info = build_info()
    print(f"CPU: {cpu_model()}; core level {info['isa']}, {info['num_threads']} threads")
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    medians = {k: [] for k in calls}
    names = list(calls)
    for r in range(args.rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            fn, count, *setup = calls[name]
            learner["est"] = copy.deepcopy(est)
            medians[name].append(per_call(fn, count, *setup))
    print(f"\nd = {D}, K = {K}, one float64 row; {args.rounds} rounds\n")
    print_table(medians, "NumPy plug-in")
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


def print_table(medians: dict, plug_in: str) -> None:
    """The markdown table of one-row calls: each call's best and median of
    its rounds' medians (seconds), and the median's ratio to `plug_in`'s."""
    base = statistics.median(medians[plug_in])
    print("| call | best (us) | median (us) | x plug-in |\n|---|---:|---:|---:|")
    for name, values in medians.items():
        med = statistics.median(values)
        print(f"| {name} | {1e6 * min(values):.1f} | {1e6 * med:.1f} | {med / base:.1f} |")


if __name__ == "__main__":
    main()
