"""The cost of the joint Laplace variances of a diagonal fit on the package
corpus, against the fit itself, and what they do to held-out predictions:

    .venv/bin/python bench/wide/laplace_cost.py [--rounds R] [--probes 10,40]

The diagonal fit as the estimator runs it (every class a row, prior N(0, 1)
per weight and N(0, 5^2) per bias, tol 1e-4), timed once; then
diagonal_sweeps.laplace_variances at its means with Rademacher and coloured probes,
in alternating rounds (best and median seconds, Hessian products). Held
out: log-loss at the mean and of the Monte Carlo average over 100 draws
under each set of variances, and the median ratio of each to the mean-field
variances. Results in cache/laplace_cost.json.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common  # noqa: E402
import data  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps  # noqa: E402

W_SCALE, B_SCALE = 1.0, 5.0


def log_loss(probs, y):
    p = np.clip(probs[np.arange(len(y)), y], 1e-15, 1.0)
    return float(-np.mean(np.log(p)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--probes", default="10,40")
    args = parser.parse_args()
    X_train, y_train, X_test, y_test, _ = data.corpus()
    out = dict(machine=common.machine(), n_train=X_train.shape[0], d=X_train.shape[1],
               nnz=int(X_train.nnz), K=int(y_train.max()) + 1)
    start = time.perf_counter()
    fit = diagonal_sweeps.fit_diagonal(X_train, y_train, reference=False, w_scale=W_SCALE,
                                       b_scale=B_SCALE, tol=1e-4)
    out["fit"] = dict(seconds=time.perf_counter() - start, sweeps=fit.n_iter,
                      converged=bool(fit.converged), load=common.load())
    print("fit", out["fit"], flush=True)
    post = fit.posterior
    _, prec = diagonal_sweeps.diagonal_prior(X_train.shape[1], np.float64, 0.0, W_SCALE, 0.0,
                                             B_SCALE)
    results = {}
    calls = {}
    for s in (int(p) for p in args.probes.split(",")):
        for coloured in (False, True):
            name = f"{s} {'coloured' if coloured else 'Rademacher'} probes"
            calls[name] = (lambda s=s, coloured=coloured: diagonal_sweeps.laplace_variances(
                post, X_train, prec, probes=s, coloured=coloured, seed=0))

    def keep(name, result):
        results[name] = result

    times = common.rounds(calls, args.rounds, keep)
    variances = {"mean-field": post.beta_var, **{k: v[0] for k, v in results.items()}}
    out["held_out"] = {"at the mean": log_loss(diagonal_sweeps.predict_proba_diagonal(post, X_test),
                                               y_test)}
    out["laplace"] = {}
    for name, var in variances.items():
        probs = diagonal_sweeps.predict_proba_diagonal(post._replace(beta_var=var), X_test, 100,
                                                       seed=1)
        entry = dict(mc100_log_loss=log_loss(probs, y_test),
                     median_var_ratio=float(np.median(var / post.beta_var)))
        if name in times:
            entry.update(best=min(times[name]), median=float(np.median(times[name])),
                         products=int(results[name][1]))
        out["laplace"][name] = entry
        print(name, entry, flush=True)
    out["machine"]["load_after"] = common.load()
    (HERE / "cache").mkdir(exist_ok=True)
    with open(HERE / "cache" / "laplace_cost.json", "w") as f:
        json.dump(out, f, indent=1)
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
