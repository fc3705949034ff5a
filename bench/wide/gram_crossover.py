"""Where the sparse gram pays: a sweep of full covariances over CSR rows with
each class step's statistics from the rows' non-zeros (O(nnz_r^2) per row)
against the same rows laid out in the dense blocks (O(d_aug^2) per row):

    .venv/bin/python bench/wide/gram_crossover.py [--rounds R]

n = 20,000 rows, K = 3, d from 50 to 400 and q non-zeros per row; time per
sweep (best of the rounds, the two alternating), and the ratio of the
passes' speeds: (sparse time / sum_r (nnz_r + 1)^2) / (dense time / (n d_aug^2)),
the constant the core weighs the two counts by (sparse_gram_pays: the
sparse gram where dense_speedup sum_r (nnz_r + 1)^2 < n d_aug^2).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import sparse  # noqa: E402

N, K = 20_000, 3
GRID = {50: (2, 5, 10, 20, 35), 100: (2, 5, 10, 20, 40, 70), 200: (5, 10, 20, 40, 80),
        400: (5, 10, 20, 40, 80, 160)}


def rows(n, d, q, rng):
    cols = np.sort(np.argsort(rng.random((n, d)), axis=1)[:, :q], axis=1)
    X = scipy.sparse.csr_array((rng.standard_normal(n * q), cols.ravel(),
                                np.arange(0, n * q + 1, q)), shape=(n, d))
    return X, rng.integers(0, K, n)


def sweeper(X, y, gram):
    d_aug = X.shape[1] + 1
    prec = np.tile(np.eye(d_aug), (K - 1, 1, 1))
    mean = np.zeros((K - 1, d_aug))
    s = sparse.CsrSweeper(X, y, None, np.arange(1, K), mean, prec, mean, prec.copy(), 1.0,
                          sparse_gram=gram)
    s.sweep()  # the first sweep builds the cache
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    out = dict(machine=common.machine(), n=N, K=K, cases=[])
    print(f"n {N}, K {K}; {out['machine']}")
    print("| d | q | sparse (s/sweep) | dense (s/sweep) | dense / sparse | speed ratio | "
          "rule picks |")
    print("|---:|---:|---:|---:|---:|---:|---|")
    for d, qs in GRID.items():
        for q in qs:
            X, y = rows(N, d, q, rng)
            sweepers = {"sparse": sweeper(X, y, True), "dense": sweeper(X, y, False)}
            times = common.rounds({k: s.sweep for k, s in sweepers.items()}, args.rounds)
            t_sparse, t_dense = min(times["sparse"]), min(times["dense"])
            squares = N * (q + 1) ** 2
            # the sparse pass's time per product over the dense pass's: the
            # core's dense_speedup
            ratio = (t_sparse / squares) / (t_dense / (N * (d + 1) ** 2))
            picked = sparse.CsrSweeper(
                X, y, None, np.arange(1, K), np.zeros((K - 1, d + 1)),
                np.tile(np.eye(d + 1), (K - 1, 1, 1)), np.zeros((K - 1, d + 1)),
                np.tile(np.eye(d + 1), (K - 1, 1, 1)), 1.0).sparse_gram
            out["cases"].append(dict(d=d, q=q, sparse=t_sparse, dense=t_dense, speed_ratio=ratio,
                                     picks_sparse=picked))
            print(f"| {d} | {q} | {t_sparse:.4f} | {t_dense:.4f} | {t_dense / t_sparse:.2f} | "
                  f"{ratio:.1f} | {'sparse' if picked else 'dense'} |")
    out["machine"]["load_after"] = common.load()
    path = Path(__file__).parent / "cache" / "gram_crossover.json"
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    time.sleep(0)
    main()
