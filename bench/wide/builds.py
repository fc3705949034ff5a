"""The diagonal fit of two builds side by side, to see what a change of the
driver or the sweeps does to the sweeps run, their time and the fit:

    .venv/bin/python bench/wide/builds.py OLD_SITE NEW_SITE [--rounds 3]
        [--problems corpus solver synthetic] [--solvers accelerated sweeps]

OLD_SITE and NEW_SITE are directories holding an installed veltor_pysdk
(site-packages of a build, or a copy of it). Each round runs one fresh
process per build, the builds alternating from round to round (forward,
then backward), each fitting the problem as the estimator's
covariance="diagonal" does (no reference class, prior N(0, 1) per weight and
N(0, 10^2) for the bias, tol 1e-4, max_iter 500) with each solver asked
for (accelerated: the estimator's default; sweeps: plain sweeps). The table gives per
build the sweeps, whether the run converged, the wall and CPU time (median
of the rounds, and best), and the largest difference of the two builds'
means relative to the largest mean. Problems: the package corpus (Debian's
package descriptions, tf-idf, data.py), the synthetic set of targets.py
(n 160,000, d 100,000, 30 non-zeros per row, K 20: a quarter of an hour per
fit on a busy machine) and the smaller synthetic set of solver.py ("solver":
n 50,000, d 20,000, 30 non-zeros per row, K 10). Prints the CPU model and
the load before and after.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common  # noqa: E402

# One build's fits in one process: the sweeps and times as JSON on the last
# line of stdout, the means in an .npz file.
ROUND = r"""
import json, os, sys, time
sys.path.insert(0, {site!r})
sys.path.insert(1, {here!r})
import numpy as np
import data
try:
    from veltor_pysdk.models.veltor_softmax.engine.diagonal_sweeps import fit_diagonal
except ImportError:  # a build whose diagonal sweeps live in engine.sparse
    from veltor_pysdk.models.veltor_softmax.engine.sparse import fit_diagonal
import veltor_pysdk
assert veltor_pysdk.__file__.startswith({site!r}), veltor_pysdk.__file__
if {problem!r} == "corpus":
    X, y, *_ = data.corpus()
elif {problem!r} == "solver":
    X, y, _ = data.synthetic(50_000, 20_000, 30, 10, scale=0.5)
else:
    X, y, _ = data.synthetic(200_000, 100_000, 30, 20, scale=0.3)
    X, y = X[:160_000], y[:160_000]
def fit(accelerated):
    return fit_diagonal(X, y, reference=False, w_scale=1.0, b_scale=10.0, tol=1e-4,
                        max_iter=500, accelerated=accelerated)
out, means = {{}}, {{}}
for name in {solvers!r}:
    accelerated = name == "accelerated"
    wall, cpu = time.perf_counter(), time.process_time()
    result = fit(accelerated)
    out[name] = dict(wall=time.perf_counter() - wall, cpu=time.process_time() - cpu,
                     sweeps=result.n_iter, converged=bool(result.converged))
    means[name] = result.posterior.beta_mean
np.savez({means_path!r}, **means)
print(json.dumps(out))
"""


def run_round(site: str, problem: str, solvers: list, means_path: str) -> dict:
    script = ROUND.format(site=site, here=str(HERE), problem=problem, solvers=solvers,
                          means_path=means_path)
    env = dict(os.environ, PYTHONPATH="")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, check=False)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old_site")
    parser.add_argument("new_site")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--problems", nargs="+", default=["corpus", "solver"],
                        choices=["corpus", "solver", "synthetic"])
    parser.add_argument("--solvers", nargs="+", default=["accelerated"],
                        choices=["accelerated", "sweeps"])
    args = parser.parse_args()
    builds = {"old": os.path.abspath(args.old_site), "new": os.path.abspath(args.new_site)}
    print(f"CPU: {common.machine()['cpu']}, {os.cpu_count()} CPUs; load before: {common.load()}")
    with tempfile.TemporaryDirectory() as tmp:
        for problem in args.problems:
            rows = {name: [] for name in builds}
            for r in range(args.rounds):
                for name in (list(builds) if r % 2 == 0 else list(builds)[::-1]):
                    path = os.path.join(tmp, f"{problem}_{name}.npz")
                    rows[name].append(run_round(builds[name], problem, args.solvers, path))
            with np.load(os.path.join(tmp, f"{problem}_old.npz")) as old, \
                    np.load(os.path.join(tmp, f"{problem}_new.npz")) as new:
                differences = {
                    solver: float(np.max(np.abs(new[solver] - old[solver]))
                                  / np.max(np.abs(old[solver])))
                    for solver in args.solvers}
            print(f"\n{problem} (load {common.load()})")
            print("| solver | build | sweeps | converged | wall median (best) s | "
                  "CPU median (best) s | means' difference |")
            print("|---|---|---:|---|---:|---:|---:|")
            for solver in args.solvers:
                for name in builds:
                    runs = [row[solver] for row in rows[name]]
                    wall = [run["wall"] for run in runs]
                    cpu = [run["cpu"] for run in runs]
                    print(f"| {solver} | {name} | {runs[0]['sweeps']} | {runs[0]['converged']} | "
                          f"{statistics.median(wall):.2f} ({min(wall):.2f}) | "
                          f"{statistics.median(cpu):.2f} ({min(cpu):.2f}) | "
                          f"{differences[solver]:.1e} |")
    print(f"\nload after: {common.load()}")


if __name__ == "__main__":
    main()
