"""The estimator's full covariances (covariance="laplace", the default
solver) on CSR rows against the same rows dense:

    nice -n 5 .venv/bin/python bench/wide/full_fit.py [--rounds R]

n 5,000 rows, K 4, d features and q non-zeros per row (labels from a
softmax of known weights); per case the wall time of fit (best and median of
the rounds, the two alternating), the sweeps each ran, the path the CSR
sweeper took (the sparse gram, whose steps have no Newton step, or the dense
blocks), and the largest difference of the means.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np
import scipy.sparse

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import sparse  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

N, K = 5_000, 4
CASES = ((50, 5), (100, 5), (200, 5), (200, 20), (400, 10), (400, 40))


def rows(d, q, rng):
    cols = np.sort(np.argsort(rng.random((N, d)), axis=1)[:, :q], axis=1)
    X = scipy.sparse.csr_matrix((rng.standard_normal(N * q), cols.ravel(),
                                 np.arange(0, N * q + 1, q)), shape=(N, d))
    logits = X @ rng.normal(0, 1.0, size=(d, K))
    return X, np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    out = dict(machine=common.machine(), n=N, K=K, cases=[])
    print(f"n {N}, K {K}; {out['machine']}")
    print("| d | q | CSR path | CSR fit (s) | sweeps | dense fit (s) | sweeps | dense / CSR | "
          "max mean difference |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    for d, q in CASES:
        X, y = rows(d, q, rng)
        Xd = X.toarray()
        fitted = {}
        calls = {"csr": lambda: VeltorSoftmaxClassifier().fit(X, y),
                 "dense": lambda: VeltorSoftmaxClassifier().fit(Xd, y)}
        times = common.rounds(calls, args.rounds, lambda k, est: fitted.setdefault(k, est))
        prec = np.tile(np.eye(d + 1), (K - 1, 1, 1))
        mean = np.zeros((K - 1, d + 1))
        gram = sparse.CsrSweeper(X, y, None, np.arange(1, K), mean, prec, mean, prec,
                                 1.0).sparse_gram
        diff = float(np.abs(fitted["csr"].model_.params["beta_mean"]
                            - fitted["dense"].model_.params["beta_mean"]).max())
        case = dict(d=d, q=q, sparse_gram=bool(gram), diff=diff,
                    **{k: dict(best=min(t), median=float(np.median(t)),
                               sweeps=int(fitted[k].n_iter_)) for k, t in times.items()})
        out["cases"].append(case)
        c, s = case["csr"], case["dense"]
        print(f"| {d} | {q} | {'sparse gram' if gram else 'dense blocks'} | {c['best']:.3f} | "
              f"{c['sweeps']} | {s['best']:.3f} | {s['sweeps']} | {s['best'] / c['best']:.2f} | "
              f"{diff:.1e} |")
    out["machine"]["load_after"] = common.load()
    path = Path(__file__).parent / "cache" / "full_fit.json"
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
