"""partial_fit of 1,000 rows into the wide diagonal posterior: this tree's
update (engine.diagonal.update_rows) against a git revision's, alternating
in one process, with where one call's time goes:

    nice -n 5 .venv/bin/python bench/wide/fold_in_columns.py [--against REV] [--rounds R]

On fold_in.py's fit (cache/fold_in_fit.pkl: the wide synthetic set, 160,000
rows fitted, d 100,000, 30 non-zeros per row, K 20; run fold_in.py first),
the 1,000 held-out rows fold_in.py takes are folded into a copy of the
fitted estimator (the copy outside the timing) by each update in turn: REV's
engine/diagonal.py (by default HEAD~1) is loaded from git as a module of the
package and stands in for update_rows. Per update: wall and CPU time
(median and best), sweeps; then a cProfile of one call of each (CPU time
by function, the largest), and the largest relative difference of the two
updates' means and variances on the batch's columns and the biases, and
elsewhere; and the sweeps' trajectory: the distance of the means (the
stopping rule's measure, max |M - M*| / max |M|) from the update run to
tol 1e-12 (M*), of the stored posterior, of 1, 2, 3, 6 and 12 plain sweeps
and of the runs to the estimator's tolerance, accelerated and plain; also
with the means less their average over the class rows (centred: a shift
shared by every class row, which the softmax does not see, out of both the
difference and the scale), and as the largest absolute difference. Prints the
CPU model and the load; writes cache/fold_in_columns.json.
"""

from __future__ import annotations

import argparse
import cProfile
import copy
import importlib.util
import json
import pickle
import pstats
import subprocess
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

N, D, Q, K, CUT = 200_000, 100_000, 30, 20, 160_000
MODULE = "src/veltor_pysdk/models/veltor_softmax/engine/diagonal.py"


def module_at(revision: str):
    """engine/diagonal.py as it is at `revision`, a module of the package."""
    source = subprocess.run(["git", "show", f"{revision}:{MODULE}"], cwd=HERE.parent.parent,
                            check=True, capture_output=True, text=True).stdout
    name = diagonal.__name__ + "_at_revision"
    spec = importlib.util.spec_from_loader(name, loader=None)
    module = importlib.util.module_from_spec(spec)
    module.__package__ = diagonal.__package__
    exec(compile(source, f"{revision}:{MODULE}", "exec"), module.__dict__)
    return module


def profiled(call, top: int = 12) -> list:
    profile = cProfile.Profile(time.process_time)
    profile.enable()
    call()
    profile.disable()
    stats = pstats.Stats(profile)
    rows = [(f"{Path(f).name}:{line}({name})", calls, total, cumulative)
            for (f, line, name), (_, calls, total, cumulative, _) in stats.stats.items()]
    rows.sort(key=lambda row: -row[2])
    return [dict(function=f, calls=c, own_ms=round(t * 1e3, 1), cumulative_ms=round(cu * 1e3, 1))
            for f, c, t, cu in rows[:top]]


def trajectory(est, X_new, y_new) -> dict:
    """The distances of the update's means from its fixed point (the module's
    docstring), on the batch's columns."""
    post = diagonal.read_diagonal(est.model_.params, np.float64)
    post, rows, _ = diagonal.on_batch_columns(post, csr.csr_parts(X_new))
    y0 = np.searchsorted(est.classes_, y_new)

    def update(**run):
        return diagonal_sweeps.update_diagonal(post, rows, y0, **run).posterior.beta_mean

    def centred(m):  # less the average over the class rows, which the softmax does not see
        return m - np.mean(m, axis=0)

    fixed = update(tol=1e-12, max_iter=500, accelerated=False)
    scale = np.max(np.abs(fixed))
    centred_scale = np.max(np.abs(centred(fixed)))
    means = {"stored": post.beta_mean}
    means.update((f"{k} plain sweeps", update(tol=0, max_iter=k, accelerated=False))
                 for k in (1, 2, 3, 6, 12))
    means[f"tol {est.tol:g}, accelerated"] = update(tol=est.tol, max_iter=est.max_iter)
    means[f"tol {est.tol:g}, plain sweeps"] = update(tol=est.tol, max_iter=est.max_iter,
                                                     accelerated=False)
    return {name: dict(rule=float(np.max(np.abs(m - fixed)) / scale),
                       centred=float(np.max(np.abs(centred(m) - centred(fixed))) / centred_scale),
                       absolute=float(np.max(np.abs(m - fixed))))
            for name, m in means.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", default="HEAD~1")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    X, y, _ = data.synthetic(N, D, Q, K, scale=0.3)
    X = scipy.sparse.csr_matrix(X)
    X_new, y_new = X[CUT:CUT + 1000], y[CUT:CUT + 1000]
    est = pickle.loads((HERE / "cache" / "fold_in_fit.pkl").read_bytes())
    updates = {"now": diagonal.update_rows,
               f"at {args.against}": module_at(args.against).update_rows}
    now = diagonal.update_rows
    out = dict(machine=common.machine(), against=args.against)
    print(out, flush=True)

    def run(name):
        diagonal.update_rows = updates[name]
        try:
            work = copy.deepcopy(est)
            wall, cpu = time.perf_counter(), time.process_time()
            work.partial_fit(X_new, y_new)
            return work, time.perf_counter() - wall, time.process_time() - cpu
        finally:
            diagonal.update_rows = now

    runs = {name: [] for name in updates}
    results = {}
    for r in range(args.rounds):
        for name in list(updates) if r % 2 == 0 else list(updates)[::-1]:
            work, wall, cpu = run(name)
            runs[name].append(dict(wall=wall, cpu=cpu, sweeps=int(work.n_iter_)))
            results[name] = work.model_.params
    out["partial_fit"] = common.timing_summary(runs)
    used = np.append(np.unique(X_new.indices), D)
    unused = np.setdiff1d(np.arange(D + 1), used)
    a, b = results.values()
    out["difference"] = {
        key: {where: float(np.max(np.abs(a[key][:, cols] / b[key][:, cols] - 1)
                                  if key == "beta_var" else
                                  np.abs(a[key][:, cols] - b[key][:, cols])
                                  / np.max(np.abs(b[key][:, cols]))))
              for where, cols in (("batch", used), ("elsewhere", unused))}
        for key in ("beta_mean", "beta_var")
    }
    out["profile"] = {}
    for name in updates:
        diagonal.update_rows = updates[name]
        try:
            work = copy.deepcopy(est)
            out["profile"][name] = profiled(lambda: work.partial_fit(X_new, y_new))
        finally:
            diagonal.update_rows = now
    out["trajectory"] = trajectory(est, X_new, y_new)
    out["machine"]["load_after"] = common.load()
    print(json.dumps(out, indent=1))
    path = HERE / "cache" / "fold_in_columns.json"
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
