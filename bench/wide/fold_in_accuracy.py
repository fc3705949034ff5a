"""The Laplace variances of an update without probes (the stored precision
plus the batch's curvature, engine.diagonal.SMALL_BATCH) against probed ones:

    nice -n 5 .venv/bin/python bench/wide/fold_in_accuracy.py [--rows 1000 4000 16000]

On fold_in.py's fit (cache/fold_in_fit.pkl: the wide synthetic set, 160,000
rows, d 100,000, K 20), each batch of held-out rows is folded in
(diagonal_sweeps.update_diagonal), then the update's variances on the
batch's coordinates are estimated with 0, 10 and 200 probes (seed 1) under
the stored posterior's precisions; per estimate the median, 99th
percentile and largest |relative difference| from the 200 probes' and its
mean signed difference, and its seconds and Hessian products (one call
each). Prints the CPU model and the load.
"""

from __future__ import annotations

import argparse
import pickle
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common  # noqa: E402
import data  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import diagonal, diagonal_sweeps  # noqa: E402

N, D, Q, K, CUT = 200_000, 100_000, 30, 20, 160_000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[1000, 4000, 16000])
    args = parser.parse_args()
    X, y, _ = data.synthetic(N, D, Q, K, scale=0.3)
    X = scipy.sparse.csr_matrix(X)
    est = pickle.loads((HERE / "cache" / "fold_in_fit.pkl").read_bytes())
    post = diagonal.read_diagonal(est.model_.params, np.float64)
    prec = 1.0 / post.beta_var
    print(common.machine(), flush=True)
    for rows in args.rows:
        X_new, y_new = X[CUT:CUT + rows], y[CUT:CUT + rows]
        update = diagonal_sweeps.update_diagonal(post, X_new, y_new).posterior
        used = np.append(np.unique(X_new.indices), D)
        estimates = {}
        for probes in (0, 10, 200):
            start = time.perf_counter()
            var, products = diagonal_sweeps.laplace_variances(update, X_new, prec, probes=probes,
                                                              seed=1)
            estimates[probes] = (var[:, used], time.perf_counter() - start, products)
        reference = estimates[200][0]
        for probes in (0, 10):
            var, seconds, products = estimates[probes]
            rel = var / reference - 1
            print(f"rows {rows} ({rows / CUT:.1%} of the fit's), probes {probes}: |difference| "
                  f"median {np.median(np.abs(rel)):.4f}, 99% {np.quantile(np.abs(rel), 0.99):.4f}, "
                  f"max {np.abs(rel).max():.4f}, mean {rel.mean():+.5f}; {seconds:.3f} s, "
                  f"{products} products", flush=True)
        print(f"rows {rows}: 200 probes {estimates[200][1]:.1f} s; load {common.load()}",
              flush=True)


if __name__ == "__main__":
    main()
