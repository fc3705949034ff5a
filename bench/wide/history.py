"""Anderson's history in the diagonal fits: what each choice costs in
sweeps, time and memory.

    .venv/bin/python bench/wide/history.py [--rounds R] [--problems corpus solver]
        [--max-iter N]

The diagonal fit as the estimator's covariance="diagonal" runs it (no
reference class, prior N(0, 1) per weight and N(0, 10^2) for the bias, tol
1e-4, the accelerated solver) with each history (veltor::History: the
differences kept, whether Anderson extrapolates the means alone, whether
the history is stored in float): the full covariances' history (the state's
last 5 steps in double, the diagonal fits' before) and cheaper ones. Each
fit runs in a fresh process whose allocator returns large blocks at once
(as targets.py memory), the variants alternating round by round (forward,
then backward); per variant the sweeps, whether the run converged, wall
and CPU time (median and best), the peak RSS the fit adds (VmHWM, X loaded
before), held-out accuracy and log-loss at the posterior mean, and the
largest difference of its means from the first variant's, relative to the
largest mean, and from the fixed point (the first history run to tol 1e-7,
once, unless --no-fixed-point). Problems: the package corpus (data.py), the synthetic set
of solver.py ("solver": n 50,000, d 20,000, 30 non-zeros per row, K 10) and
that of targets.py ("synthetic": n 160,000 fitted, d 100,000, 30 non-zeros
per row, K 20; --max-iter caps its sweeps when only its memory is wanted:
the history is full after 6 sweeps). Prints the CPU model and the load.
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

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common  # noqa: E402

# (memory, means_only, single)
VARIANTS = {
    "whole state, 5 steps, double": (5, False, False),
    "whole state, 5 steps, float": (5, False, True),
    "whole state, 3 steps, float": (3, False, True),
    "whole state, 2 steps, float": (2, False, True),
    "means, 5 steps, double": (5, True, False),
    "means, 2 steps, double": (2, True, False),
    "means, 2 steps, float": (2, True, True),
}

CHILD = """
import json, sys, time
import numpy as np
sys.path.insert(0, {here!r})
import common, data
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps
problem, history, max_iter, out, tol = {problem!r}, {history!r}, {max_iter!r}, {out!r}, {tol!r}
if problem == "corpus":
    X, y, X_test, y_test, _ = data.corpus()
else:
    n, d, K = (50_000, 20_000, 10) if problem == "solver" else (200_000, 100_000, 20)
    X, y, _ = data.synthetic(n, d, 30, K, scale=0.3)
    cut = int(0.8 * n)
    X, y, X_test, y_test = X[:cut], y[:cut], X[cut:], y[cut:]
X.indices, X.indptr  # loaded
before = common.reset_peak()
wall, cpu = time.perf_counter(), time.process_time()
fit = diagonal_sweeps.fit_diagonal(X, y, reference=False, w_scale=1.0, b_scale=10.0, tol=tol,
                                   max_iter=max_iter, history=tuple(history))
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
peak = common.peak_since_reset() - before
probs = diagonal_sweeps.predict_proba_diagonal(fit.posterior, X_test)
p = np.clip(probs[np.arange(len(y_test)), y_test], 1e-15, 1.0)
np.save(out, fit.posterior.beta_mean)
print(json.dumps(dict(sweeps=fit.n_iter, converged=bool(fit.converged), wall=wall, cpu=cpu,
                      peak_added=peak, accuracy=float(np.mean(np.argmax(probs, 1) == y_test)),
                      log_loss=float(-np.mean(np.log(p))))))
"""


def run(problem: str, history, max_iter: int, out: str, tol: float = 1e-4) -> dict:
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    script = CHILD.format(here=str(HERE), problem=problem, history=list(history),
                          max_iter=max_iter, out=out, tol=tol)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    import numpy as np

    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--problems", nargs="+", default=["corpus", "solver"])
    parser.add_argument("--variants", nargs="+", default=list(VARIANTS))
    parser.add_argument("--max-iter", type=int, default=500)
    parser.add_argument("--no-fixed-point", action="store_true")
    args = parser.parse_args()
    results = {"machine": common.machine()}
    print(results["machine"], flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for problem in args.problems:
            fixed = None
            if not args.no_fixed_point:
                out = os.path.join(tmp, f"{problem}-fixed.npy")
                print(problem, "fixed point", run(problem, VARIANTS[args.variants[0]], 5000, out,
                                                  1e-7), flush=True)
                fixed = np.load(out)
            runs = {name: [] for name in args.variants}
            for r in range(args.rounds):
                for name in args.variants if r % 2 == 0 else args.variants[::-1]:
                    out = os.path.join(tmp, f"{problem}-{list(VARIANTS).index(name)}.npy")
                    runs[name].append(run(problem, VARIANTS[name], args.max_iter, out))
                    print(problem, name, runs[name][-1], common.load(), flush=True)
            first = np.load(os.path.join(tmp, f"{problem}-{list(VARIANTS).index(args.variants[0])}.npy"))
            table = {}
            for name, done in runs.items():
                mean = np.load(os.path.join(tmp, f"{problem}-{list(VARIANTS).index(name)}.npy"))
                table[name] = dict(
                    history=VARIANTS[name], sweeps=done[0]["sweeps"],
                    converged=done[0]["converged"],
                    wall_median=statistics.median(d["wall"] for d in done),
                    wall_best=min(d["wall"] for d in done),
                    cpu_median=statistics.median(d["cpu"] for d in done),
                    cpu_best=min(d["cpu"] for d in done),
                    peak_added=max(d["peak_added"] for d in done),
                    accuracy=done[0]["accuracy"], log_loss=done[0]["log_loss"],
                    means_difference=float(np.abs(mean - first).max() / np.abs(first).max()),
                )
                if fixed is not None:
                    table[name]["from_fixed_point"] = float(np.abs(mean - fixed).max()
                                                            / np.abs(fixed).max())
            results[problem] = table
    results["machine"]["load_after"] = common.load()
    path = HERE / "cache" / "history.json"
    path.parent.mkdir(exist_ok=True)
    saved = json.loads(path.read_text()) if path.exists() else {}
    saved.update({k: v for k, v in results.items() if k != "machine"})
    saved.setdefault("machines", []).append(results["machine"])
    path.write_text(json.dumps(saved, indent=1))
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
