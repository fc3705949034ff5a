"""Convergence study: sweeps (passes over the data) that each way of reaching
the sweeps' fixed point needs at tol = 1e-4, and how far from the fixed point
it stops, per data set. Writes RESULTS.md beside this file.

    .venv/bin/python bench/convergence/run.py [--datasets iris,wine,...]

The fixed point of each data set is found first by plain sweeps until the
relative change of the means is below 1e-13 (digits: about 4300 sweeps, a
minute). Errors are max |M - M*| / max |M*| for the means and the largest
relative error of a posterior standard deviation. Needs scikit-learn and SciPy.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from datasets import load  # noqa: E402
from methods import anderson, map_start, plain, rel_change, squarem  # noqa: E402
from sweepmap import init_state, prep, sweep  # noqa: E402

METHODS = {
    "plain, stop when change < tol": lambda P, M, S, tol: plain(P, M, S, tol, 20000, naive=True),
    "plain, corrected stop": lambda P, M, S, tol: plain(P, M, S, tol, 20000),
    "SQUAREM (means and covariances)": lambda P, M, S, tol: squarem(P, M, S, tol, 20000),
    "Anderson(3) (means and covariances)": lambda P, M, S, tol: anderson(P, M, S, tol, 20000, mem=3),
    "Anderson(5) (means and covariances)": lambda P, M, S, tol: anderson(P, M, S, tol, 20000, mem=5),
    "Anderson(10) (means and covariances)": lambda P, M, S, tol: anderson(P, M, S, tol, 20000, mem=10),
    "Anderson(5) (means only)": lambda P, M, S, tol: anderson(
        P, M, S, tol, 20000, mem=5, which="means"
    ),
    "MAP start, then plain": "map_plain",
    "MAP start, then Anderson(5)": "map_aa",
    "Newton means, safeguarded": lambda P, M, S, tol: plain(P, M, S, tol, 500, mode="newton_safe"),
    "Newton means + Anderson(5)": lambda P, M, S, tol: anderson(
        P, M, S, tol, 500, mem=5, mode="newton_safe"
    ),
}


def fixed_point(P):
    M, S = init_state(P)
    changes = []
    for _ in range(20000):
        M1, S1 = sweep(P, M, S)
        changes.append(rel_change(M1, M))
        M, S = M1, S1
        if changes[-1] < 1e-13:
            break
    # the rate where the change is between 1e-9 and 1e-5, clear of rounding
    c = np.array(changes)
    ratios = (c[1:] / c[:-1])[(c[:-1] < 1e-5) & (c[:-1] > 1e-9)]
    return M, S, len(changes), float(np.exp(np.mean(np.log(ratios))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--datasets", default="iris,wine,breast_cancer,digits,synthetic")
    parser.add_argument("--tol", type=float, default=1e-4)
    args = parser.parse_args()
    lines = [
        f"# Reaching the sweeps' fixed point (tol = {args.tol:g}, float64, NumPy)",
        "",
        "Sweeps = passes over the data (a Newton sweep computes a second weighted",
        "gram, about 1.3-2x the work of a plain one; a MAP start adds L-BFGS",
        "gradient evaluations, each about 1/d_aug of a sweep). Errors against the",
        "fixed point found by plain sweeps to a change of 1e-13.",
        "",
    ]
    for name in args.datasets.split(","):
        Xtr, Xte, ytr, yte = load(name)
        P = prep(Xtr, ytr)
        t = time.time()
        Mref, Sref, n_ref, rate = fixed_point(P)
        sd_ref = np.sqrt(np.diagonal(Sref, axis1=1, axis2=2))
        lines += [
            f"## {name}: {Xtr.shape[0]} rows, {Xtr.shape[1]} features, {int(ytr.max()) + 1} classes",
            "",
            f"Fixed point: {n_ref} plain sweeps ({time.time() - t:.0f} s); plain sweeps "
            f"contract by {rate:.4f} a sweep near it.",
            "",
            "| method | sweeps | L-BFGS evaluations | mean error | sd error |",
            "|---|---:|---:|---:|---:|",
        ]
        start = None
        for label, method in METHODS.items():
            M, S = init_state(P)
            evals = 0
            extra = 0
            if isinstance(method, str):
                if start is None:
                    start = map_start(P)
                Mm, Sm, evals = start
                extra = 1  # the pass that gives the covariances at the MAP
                if method == "map_plain":
                    M, S, k = plain(P, Mm, Sm, args.tol, 20000)
                else:
                    M, S, k = anderson(P, Mm, Sm, args.tol, 20000, mem=5)
            else:
                M, S, k = method(P, M, S, args.tol)
            err_m = np.abs(M - Mref).max() / np.abs(Mref).max()
            sd = np.sqrt(np.diagonal(S, axis1=1, axis2=2))
            err_s = np.abs(sd / sd_ref - 1).max()
            lines.append(f"| {label} | {k + extra} | {evals} | {err_m:.1e} | {err_s:.1e} |")
            print(name, lines[-1], flush=True)
        lines.append("")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
