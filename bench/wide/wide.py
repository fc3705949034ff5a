"""The synthetic wide set through the estimator's diagonal posterior:

    nice -n 5 .venv/bin/python bench/wide/wide.py [--rounds R]

data.synthetic: n 200,000 rows (the first 160,000 fitted, the rest held
out), d 100,000, 30 non-zeros per row, K 20, known weights (scale 0.3).

- fit: VeltorSoftmaxClassifier(covariance="diagonal", w_scale 1, b_scale
  10, tol 1e-4) on the CSR rows, once: wall time, sweeps, held-out accuracy
  and log-loss (and the known weights' own), and the peak RSS the fit adds
  (VmHWM after /proc/self/clear_refs, X loaded before) against the target
  2 x (X's CSR storage + 4 K d 8 bytes);
- one row: predict_proba of one CSR row by the estimator and by the engine
  (diagonal_sweeps.predict_proba_diagonal) against a NumPy/scipy plug-in (the row
  times the means as a (d, K) array, NumPy's softmax): per-row medians over
  200 rows, the three alternating round by round;
- partial_fit of 1,000 held-out rows into a copy of the fitted estimator
  (the copy made outside the timing): median and best wall time.

The fitted estimator is kept in cache/wide_fit.pkl; --reuse takes it
instead of fitting again (the one-row and partial_fit figures alone).
"""

from __future__ import annotations

import argparse
import copy
import json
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
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

N, D, Q, K, CUT = 200_000, 100_000, 30, 20, 160_000


def log_loss(y, probs):
    return float(-np.mean(np.log(np.maximum(probs[np.arange(y.shape[0]), y], 1e-300))))


def softmax_rows(logits):
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    return p / p.sum(axis=1, keepdims=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reuse", action="store_true",
                        help="the fit of an earlier run (cache/wide_fit.pkl), not fitted again")
    parser.add_argument("--fit-only", action="store_true", help="the fit's figures alone")
    args = parser.parse_args()
    X, y, W = data.synthetic(N, D, Q, K, scale=0.3)
    X = scipy.sparse.csr_matrix(X)
    X_train, y_train, X_test, y_test = X[:CUT], y[:CUT], X[CUT:], y[CUT:]
    csr = int(X_train.data.nbytes + X_train.indices.nbytes + X_train.indptr.nbytes)
    out = dict(machine=common.machine(), n_train=CUT, d=D, nnz_per_row=Q, K=K, csr_bytes=csr,
               state_bytes=4 * K * D * 8)
    out["target_bytes"] = 2 * (csr + out["state_bytes"])
    print(f"{out['machine']}")

    fitted = HERE / "cache" / "wide_fit.pkl"
    if args.reuse:
        est = pickle.loads(fitted.read_bytes())
    else:
        est = VeltorSoftmaxClassifier(covariance="diagonal", w_scale=1.0, b_scale=10.0,
                                      tol=1e-4, random_state=0)
        before = common.reset_peak()
        start = time.perf_counter()
        est.fit(X_train, y_train)
        seconds = time.perf_counter() - start
        peak_added = common.peak_since_reset() - before
        probs = est.predict_proba(X_test)
        truth = softmax_rows(X_test @ W[:D] + W[D])
        out["fit"] = dict(
            seconds=seconds, sweeps=int(est.n_iter_), converged=bool(est.converged_),
            peak_added=peak_added, peak_with_X=peak_added + csr, vm_hwm=common.status("VmHWM"),
            accuracy=float(np.mean(np.argmax(probs, 1) == y_test)),
            log_loss=log_loss(y_test, probs),
            true_weights_accuracy=float(np.mean(np.argmax(truth, 1) == y_test)),
            true_weights_log_loss=log_loss(y_test, truth), load_after=common.load(),
        )
        print("fit", out["fit"], flush=True)
        fitted.parent.mkdir(exist_ok=True)
        fitted.write_bytes(pickle.dumps(est))
    if args.fit_only:
        return save(out, "wide_fit.json")

    params = est.model_.params
    post = diagonal.read_diagonal(params, np.float64)
    plug_in = common.plug_in(params["beta_mean"])

    rows = [X_test[[i]] for i in range(200)]
    for x in rows[:5]:
        np.testing.assert_allclose(est.predict_proba(x)[0], plug_in(x), rtol=1e-9, atol=1e-15)
    calls = {
        "estimator predict_proba": lambda: [est.predict_proba(x) for x in rows],
        "engine predict_proba_diagonal": lambda: [diagonal_sweeps.predict_proba_diagonal(post, x)
                                                  for x in rows],
        "plug-in": lambda: [plug_in(x) for x in rows],
    }
    times = common.rounds(calls, 4 * args.rounds)
    out["one_row"] = {k: dict(median=float(np.median(t)) / len(rows), best=min(t) / len(rows))
                      for k, t in times.items()}
    print("one row", out["one_row"], flush=True)

    X_new, y_new = X_test[:1000], y_test[:1000]
    updates = []
    for _ in range(args.rounds):
        work = copy.deepcopy(est)
        start = time.perf_counter()
        work.partial_fit(X_new, y_new)
        updates.append(dict(seconds=time.perf_counter() - start, sweeps=int(work.n_iter_),
                            converged=bool(work.converged_)))
    seconds = [u["seconds"] for u in updates]
    out["partial_fit"] = dict(rows=1000, median=float(np.median(seconds)), best=min(seconds),
                              runs=updates)
    print("partial_fit", out["partial_fit"])
    save(out, "wide_reused.json" if args.reuse else "wide.json")


def save(out: dict, name: str) -> None:
    out["machine"]["load_after"] = common.load()
    path = HERE / "cache" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
