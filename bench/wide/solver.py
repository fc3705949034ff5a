"""How a diagonal class step solves for its mean, chosen by the time a fit
takes to the same fixed point:

    .venv/bin/python bench/wide/solver.py [--rounds R] [--tol TOL]

Variants: conjugate gradients preconditioned with diag(A), warm-started from
the current mean, at most k products per class step (k = 1, 2, 4, 8; and
stopping early once the residual has fallen by 1e-3), against
coordinate-wise solves (Gauss-Seidel over the coordinates, p passes per
step, on one thread). Every variant fits to the stopping rule's tol with
plain sweeps (learning rate 1); its means are then compared with a
reference fixed point fitted to 1e-10 with solves to rounding. Rounds
alternate the variants; times are best and median of the rounds.
Data: the package corpus (tf-idf) and a synthetic set (n 50,000,
d 20,000, 30 non-zeros per row, K 10, N(0, 1) values).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
import data  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps  # noqa: E402

VARIANTS = {
    "CG, 1 product": dict(iterations=1, tolerance=0.0),
    "CG, 2 products": dict(iterations=2, tolerance=0.0),
    "CG, 4 products": dict(iterations=4, tolerance=0.0),
    "CG, 8 products": dict(iterations=8, tolerance=0.0),
    "CG, <= 8 products, residual / 1e3": dict(iterations=8, tolerance=1e-3),
    "coordinate-wise, 1 pass": dict(iterations=1, coordinate_wise=True),
    "coordinate-wise, 2 passes": dict(iterations=2, coordinate_wise=True),
}


def distance(mean, reference):
    return float(np.max(np.abs(mean - reference)) / np.max(np.abs(reference)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tol", type=float, default=1e-5)
    parser.add_argument("--out", default=str(Path(__file__).parent / "cache" / "solver.json"))
    args = parser.parse_args()
    X_corpus, y_corpus, *_ = data.corpus()
    X_synth, y_synth, _ = data.synthetic(50_000, 20_000, 30, 10, scale=0.5)
    problems = {"corpus": (X_corpus, y_corpus), "synthetic": (X_synth, y_synth)}
    report = dict(machine=common.machine(), tol=args.tol, rounds=args.rounds, problems={})
    for name, (X, y) in problems.items():
        reference = diagonal_sweeps.fit_diagonal(X, y, tol=1e-10, max_iter=5000, iterations=200,
                                                 tolerance=1e-12)
        rows = {}

        def record(variant, fit):
            rows.setdefault(variant, []).append(
                dict(sweeps=fit.n_iter, converged=fit.converged,
                     products=fit.solver_iterations,
                     distance=distance(fit.posterior.beta_mean, reference.posterior.beta_mean)))

        calls = {v: (lambda o=o: diagonal_sweeps.fit_diagonal(X, y, tol=args.tol, max_iter=3000,
                                                              **o))
                 for v, o in VARIANTS.items()}
        times = common.rounds(calls, args.rounds, record)
        report["problems"][name] = dict(
            n=X.shape[0], d=X.shape[1], nnz=int(X.nnz), K=int(y.max()) + 1,
            reference_sweeps=reference.n_iter,
            variants={v: dict(best=min(t), median=float(np.median(t)), **rows[v][0])
                      for v, t in times.items()})
        print(f"\n{name}: n {X.shape[0]}, d {X.shape[1]}, nnz {X.nnz}, load {common.load()}")
        print("| mean solve | sweeps | products (or passes) | time best (s) | median | "
              "distance to the fixed point |")
        print("|---|---:|---:|---:|---:|---:|")
        for v, row in report["problems"][name]["variants"].items():
            print(f"| {v} | {row['sweeps']} | {row['products']} | {row['best']:.2f} | "
                  f"{row['median']:.2f} | {row['distance']:.1e} |")
    report["machine"]["load_after"] = common.load()
    Path(args.out).parent.mkdir(exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
