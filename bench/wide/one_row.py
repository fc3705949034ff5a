"""One-row calls on a wide diagonal posterior, against a NumPy/scipy plug-in:

    .venv/bin/python bench/wide/one_row.py [--rounds R] [--fitted N]

The wide set's shape (data.synthetic: d 100,000, 30 non-zeros per row,
K 20, known weights of scale 0.3), fitted on its first N rows (20,000 by
default: a call's cost depends on the record's shape, d and K, not on the
rows fitted) by VeltorSoftmaxClassifier(covariance="diagonal", w_scale 1,
b_scale 10, tol 1e-3). Then one CSR row at a time, 200 held-out rows per
round: the estimator's predict_proba, and sample (one Thompson draw), and
the plug-in a user would write (the row times the means as a (d, K) array,
NumPy's softmax). Each call's median over the rows, per round; the rounds
alternate the order of the calls. Prints the CPU model and the load.
"""

from __future__ import annotations

import argparse
import statistics
import time

import common
import data
from bench_one_row import print_table
import numpy as np
import scipy.sparse

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

D, Q, K = 100_000, 30, 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--fitted", type=int, default=20_000)
    args = parser.parse_args()
    X, y, _ = data.synthetic(args.fitted + 200, D, Q, K, scale=0.3, cache=False)
    X = scipy.sparse.csr_matrix(X)
    est = VeltorSoftmaxClassifier(covariance="diagonal", w_scale=1.0, b_scale=10.0, tol=1e-3,
                                  random_state=0).fit(X[: args.fitted], y[: args.fitted])
    plug_in = common.plug_in(est.model_.params["beta_mean"])

    rows = [X[[i]] for i in range(args.fitted, args.fitted + 200)]
    for x in rows[:5]:
        np.testing.assert_allclose(est.predict_proba(x)[0], plug_in(x), rtol=1e-9, atol=1e-15)
    calls = {
        "NumPy/scipy plug-in": plug_in,
        "predict_proba": est.predict_proba,
        "sample": est.sample,
    }
    print(common.machine())
    medians = {name: [] for name in calls}
    names = list(calls)
    for r in range(args.rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            times = []
            for x in rows:
                start = time.perf_counter()
                calls[name](x)
                times.append(time.perf_counter() - start)
            medians[name].append(statistics.median(times))
    print(f"\nd = {D}, K = {K}, {Q} non-zeros, one CSR row; {args.rounds} rounds\n")
    print_table(medians, "NumPy/scipy plug-in")
    print(f"\nload average after: {common.load()}")


if __name__ == "__main__":
    main()
