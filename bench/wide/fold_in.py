"""The wide synthetic set's diagonal fit, its Laplace variances and a
partial_fit of 1,000 rows: peak memory and time.

    MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=0 \
        nice -n 5 .venv/bin/python bench/wide/fold_in.py [--max-iter N] [--rounds R]

data.synthetic as wide.py has it (n 200,000, the first 160,000 fitted, d
100,000, 30 non-zeros per row, K 20). VeltorSoftmaxClassifier(
covariance="diagonal", w_scale 1, b_scale 10, tol 1e-4, random_state 0,
max_iter N): a fit capped at N sweeps (8 by default: Anderson's history is
full after 6, so the sweeps' peak is reached; a full fit takes a quarter of
an hour on a busy machine), then

- peak RSS added (VmHWM after /proc/self/clear_refs, X loaded before) by
  the fit (the sweeps, then the Laplace variances at its means, 10 probes),
  and by the Laplace variances alone run again on the fit (against the
  target 2 x (X's CSR storage + 4 K d 8 bytes), which counts X: the added
  peak plus X's storage is the figure);
- partial_fit of 1,000 held-out rows into a copy of the fitted estimator
  (the copy outside the timing), wall and CPU time, the update's variances
  as now (no probes for a batch of at most 1/32 of the rows behind the
  stored posterior: engine.diagonal.SMALL_BATCH) and probed as every update
  was before (variance_probes, 10), alternating round by round; the largest
  relative difference of the two variances on the batch's coordinates.

The allocator's thresholds above make freed blocks return at once, as
history.py's fits run. The fitted estimator is kept in cache/fold_in_fit.pkl;
--reuse takes it (the partial_fit figures alone). Prints the CPU model and
the load; writes cache/fold_in.json.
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

from veltor_pysdk.models.veltor_softmax.engine import csr, diagonal, diagonal_sweeps  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

N, D, Q, K, CUT = 200_000, 100_000, 30, 20, 160_000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-iter", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--reuse", action="store_true",
                        help="the fit of an earlier run (cache/fold_in_fit.pkl): partial_fit alone")
    args = parser.parse_args()
    X, y, _ = data.synthetic(N, D, Q, K, scale=0.3)
    X = scipy.sparse.csr_matrix(X)
    X_train, y_train, X_new, y_new = X[:CUT], y[:CUT], X[CUT:CUT + 1000], y[CUT:CUT + 1000]
    csr_bytes = int(X_train.data.nbytes + X_train.indices.nbytes + X_train.indptr.nbytes)
    out = dict(machine=common.machine(), csr_bytes=csr_bytes,
               target_bytes=2 * (csr_bytes + 4 * K * D * 8), max_iter=args.max_iter)
    print(out, flush=True)

    fitted = HERE / "cache" / "fold_in_fit.pkl"
    if args.reuse:
        est = pickle.loads(fitted.read_bytes())
    else:
        est = VeltorSoftmaxClassifier(covariance="diagonal", w_scale=1.0, b_scale=10.0, tol=1e-4,
                                      random_state=0, max_iter=args.max_iter)
        before = common.reset_peak()
        wall, cpu = time.perf_counter(), time.process_time()
        est.fit(X_train, y_train)
        out["fit"] = dict(peak_added=common.peak_since_reset() - before, sweeps=int(est.n_iter_),
                          wall=time.perf_counter() - wall, cpu=time.process_time() - cpu,
                          load=common.load())
        print("fit", out["fit"], flush=True)

        post = diagonal.read_diagonal(est.model_.params, np.float64)
        _, prior_prec = diagonal_sweeps.diagonal_prior(D, np.float64, 0.0, 1.0, 0.0, 10.0)
        rows = csr.csr_parts(X_train, np.float64)
        before = common.reset_peak()
        wall, cpu = time.perf_counter(), time.process_time()
        _, products = diagonal_sweeps.laplace_variances(post, rows, prior_prec, probes=10, seed=0)
        out["laplace"] = dict(peak_added=common.peak_since_reset() - before, products=int(products),
                              wall=time.perf_counter() - wall, cpu=time.process_time() - cpu,
                              load=common.load())
        print("laplace", out["laplace"], flush=True)
        del rows

        fitted.parent.mkdir(exist_ok=True)
        fitted.write_bytes(pickle.dumps(est))

    small_batch = diagonal.SMALL_BATCH
    rules = {"now": small_batch, "probed (before)": float("inf")}  # inf: never small
    runs = {name: [] for name in rules}
    variances = {}
    for r in range(args.rounds):
        for name in list(rules) if r % 2 == 0 else list(rules)[::-1]:
            diagonal.SMALL_BATCH = rules[name]
            work = copy.deepcopy(est)
            wall, cpu = time.perf_counter(), time.process_time()
            work.partial_fit(X_new, y_new)
            runs[name].append(dict(wall=time.perf_counter() - wall,
                                   cpu=time.process_time() - cpu, sweeps=int(work.n_iter_)))
            variances[name] = work.model_.params["beta_var"]
    diagonal.SMALL_BATCH = small_batch
    used = np.append(np.unique(X_new.indices), D)
    ratio = variances["now"][:, used] / variances["probed (before)"][:, used]
    out["partial_fit"] = common.timing_summary(runs)
    out["partial_fit"]["variance_ratio"] = dict(
        median=float(np.median(ratio)), low=float(ratio.min()), high=float(ratio.max()))
    out["machine"]["load_after"] = common.load()
    print(json.dumps(out, indent=1))
    path = HERE / "cache" / ("fold_in_reused.json" if args.reuse else "fold_in.json")
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
