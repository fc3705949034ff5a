"""Two builds side by side: the converged estimator fit on a data set, each
round in a fresh process of each build's Python, the builds alternating
from round to round, with scikit-learn's lbfgs timed in the same process.

    .venv/bin/python bench/bench_builds.py OLD_PYTHON NEW_PYTHON [--rounds 5]
        [--dataset digits] [--fits 3] [--threads N] [--blas-threads N]

Each process fits --fits times after one warm-up fit and reports the best
wall and CPU time of the estimator and of lbfgs; the table gives the median
over the rounds of those bests, and the ratio of the medians to lbfgs's.
With --threads 1 --blas-threads 1 every implementation runs on one thread,
and the CPU times are the work itself, which a busy machine lengthens far
less than the wall times. Also checks that both builds fit the same
numbers: the largest difference of their coef_ and of their covariance
factors, relative to the largest entry. Prints the CPU model and the
machine's load.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

from bench import cpu_model

HERE = os.path.dirname(os.path.abspath(__file__))

# One round in one process: the times as JSON on the last line of stdout,
# the fitted arrays in an .npz file.
ROUND = r"""
import json, sys, time, warnings
import numpy as np
sys.path.insert(0, {convergence!r})
from datasets import load
from sklearn.linear_model import LogisticRegression
if {blas!r} is not None:
    from threadpoolctl import threadpool_limits
    threadpool_limits(limits={blas!r}, user_api="blas")
from veltor_pysdk.models.veltor_softmax import set_num_threads
if {threads!r} is not None:
    set_num_threads({threads!r})
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
Xtr, Xte, ytr, yte = load({dataset!r})
penalty = {{"alpha": 1.0}} if "alpha" in LogisticRegression().get_params() else {{"C": 1.0}}
makers = {{
    "veltor": lambda: VeltorSoftmaxClassifier(tol=1e-4),
    "lbfgs": lambda: LogisticRegression(**penalty, max_iter=5000),
}}
out = {{}}
for name, make in makers.items():
    walls, cpus = [], []
    for fit in range({fits} + 1):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c0, t0 = time.process_time(), time.perf_counter()
            est = make().fit(Xtr, ytr)
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        if fit:
            walls.append(wall)
            cpus.append(cpu)
    out[name] = [min(walls), min(cpus)]
    if name == "veltor":
        out["sweeps"] = int(np.max(est.n_iter_))
        np.savez({arrays!r}, coef=est.coef_, chol=est.model_.params["beta_cov_chol"])
print(json.dumps(out))
"""


def one_round(python, args, arrays):
    code = ROUND.format(
        convergence=os.path.join(HERE, "convergence"),
        blas=args.blas_threads,
        threads=args.threads,
        dataset=args.dataset,
        fits=args.fits,
        arrays=arrays,
    )
    done = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dataset", default="digits")
    parser.add_argument("--fits", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--blas-threads", type=int, default=None)
    args = parser.parse_args()
    import numpy as np

    print(f"CPU: {cpu_model()}; {os.cpu_count()} CPUs")
    print(f"threads: {args.threads or 'default'}; BLAS threads: {args.blas_threads or 'default'}")
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    builds = {"old": args.old, "new": args.new}
    results = {name: [] for name in builds}
    arrays = {name: os.path.join("/tmp", f"bench_builds_{os.getpid()}_{name}.npz") for name in builds}
    for rnd in range(args.rounds):
        order = list(builds) if rnd % 2 == 0 else list(builds)[::-1]
        for name in order:
            results[name].append(one_round(builds[name], args, arrays[name]))
    print(
        "\n| build | sweeps | veltor wall (ms) | lbfgs wall (ms) | x lbfgs | "
        "veltor CPU (ms) | lbfgs CPU (ms) | x lbfgs |\n|---|---:|---:|---:|---:|---:|---:|---:|"
    )
    for name in builds:
        rows = results[name]
        med = {k: [statistics.median(r[k][i] for r in rows) for i in (0, 1)]
               for k in ("veltor", "lbfgs")}
        print(
            f"| {name} | {rows[-1]['sweeps']} | {1e3 * med['veltor'][0]:.1f} | "
            f"{1e3 * med['lbfgs'][0]:.1f} | {med['veltor'][0] / med['lbfgs'][0]:.1f} | "
            f"{1e3 * med['veltor'][1]:.1f} | {1e3 * med['lbfgs'][1]:.1f} | "
            f"{med['veltor'][1] / med['lbfgs'][1]:.1f} |"
        )
    old, new = (np.load(arrays[name]) for name in builds)
    for key in ("coef", "chol"):
        scale = float(np.max(np.abs(old[key])))
        diff = float(np.max(np.abs(old[key] - new[key])))
        print(f"\n{key}: largest difference {diff:.3g} ({diff / scale:.3g} of the largest entry)"
              + (", bitwise the same" if old[key].tobytes() == new[key].tobytes() else ""))
    for path in arrays.values():
        os.remove(path)
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
