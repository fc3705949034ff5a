"""The reference posterior: NUTS (NumPyro) on digits, and on iris at
w_scale 10, with the summaries that compare.py scores other posteriors
against (nuts_digits.json, nuts_iris.json; the draws are not kept):

    /work/bench-nuts-venv/bin/python bench/mcmc/nuts_digits.py [--problem iris]
        [--runs 2x500+500 4x1000+1000] [--parallel 1]

A run "CxW+D" is C chains of W warm-up iterations and D kept draws, one
after the other, or P at a time on P XLA host devices with --parallel P.
Parallel chains (NumPyro 0.22, JAX 0.12, pmap on the CPU) hold on to memory
as they draw (on digits a pair took 0.67 GB after 50 warm-up + 50 draws, 1.0
GB after 50 + 300, sequential chains 0.55 GB either way) and a 4 x 1000 +
1000 run in pairs was killed at 20 GB; hence sequential by default. A run's time is its wall time, JAX's compilation included, and its
ESS per second the smallest bulk ESS over the coefficients divided by that
time. Of the runs, the one with the largest smallest bulk ESS is written
out, with the diagnostics and times of all of them.

Per coefficient (K - 1 rows in class order without the reference, d weights
then the bias): mean, sd, 5/50/95% quantiles, split R-hat (classic and
rank-normalised) and bulk ESS. On the held-out part: the draw-averaged class
probabilities, log-loss, ECE (15 bins), accuracy and the reliability table.
"""

import argparse
import json
import re
import time

import diagnostics
import numpy as np
import scores
from nuts_model import nuts
from problems import load, machine, reference_class, reference_path


def parse_run(text):
    match = re.fullmatch(r"(\d+)x(\d+)\+(\d+)", text)
    if not match:
        raise argparse.ArgumentTypeError(f"a run is CHAINSxWARMUP+DRAWS, got {text!r}")
    return tuple(int(g) for g in match.groups())


def rounded(a, digits=6):
    return np.round(np.asarray(a, dtype=float), digits).tolist()


def run_reference(name, chains, warmup, draws, parallel=1, seed=0):
    """One NUTS run on a reference problem: its summary (a dict ready for JSON)."""
    X_train, X_test, y_train, y_test, w_scale, b_scale = load(name)
    K = int(y_train.max()) + 1
    ref = reference_class(y_train, K)
    before = machine()
    start = time.perf_counter()
    beta, non_ref, diverging, steps = nuts(
        X_train, y_train, ref, K, w_scale, b_scale, seed, warmup, draws, chains, parallel
    )
    seconds = time.perf_counter() - start
    r_hat = diagnostics.split_r_hat(beta)
    rank_r_hat = diagnostics.rank_r_hat(beta)
    ess = diagnostics.bulk_ess(beta)
    flat = beta.reshape(-1, *beta.shape[2:])
    probs = scores.predictive(flat, X_test, non_ref)
    return {
        "problem": name,
        "w_scale": w_scale,
        "b_scale": b_scale,
        "n_train": len(y_train),
        "n_test": len(y_test),
        "n_features": X_train.shape[1],
        "n_classes": K,
        "ref_class": ref,
        "non_ref_classes": non_ref.tolist(),
        "run": {
            "chains": chains,
            "warmup": warmup,
            "draws": draws,
            "parallel": parallel,
            "seed": seed,
            "seconds": round(seconds, 2),
            "divergences": int(diverging.sum()),
            "mean_leapfrog_steps": round(float(steps.mean()), 1),
            "split_r_hat_max": round(float(r_hat.max()), 5),
            "rank_r_hat_max": round(float(rank_r_hat.max()), 5),
            "bulk_ess_min": round(float(ess.min()), 1),
            "bulk_ess_median": round(float(np.median(ess)), 1),
            "ess_per_second": round(float(ess.min()) / seconds, 3),
            "machine_before": before,
            "machine_after": machine(),
        },
        "coefficients": {
            "mean": rounded(flat.mean(axis=0)),
            "sd": rounded(flat.std(axis=0, ddof=1)),
            "q05": rounded(np.quantile(flat, 0.05, axis=0)),
            "q50": rounded(np.quantile(flat, 0.50, axis=0)),
            "q95": rounded(np.quantile(flat, 0.95, axis=0)),
            "split_r_hat": rounded(r_hat, 5),
            "rank_r_hat": rounded(rank_r_hat, 5),
            "bulk_ess": rounded(ess, 1),
        },
        "heldout": {
            "log_loss": round(scores.log_loss(probs, y_test), 6),
            "ece": round(scores.calibration_error(probs, y_test), 6),
            "accuracy": round(scores.accuracy(probs, y_test), 6),
            "reliability": [
                [k, round(a, 6), round(c, 6)] for k, a, c in scores.reliability(probs, y_test)
            ],
            "probs": rounded(probs),
        },
    }


def write(summary, runs, path):
    """The summary as JSON, one line per field or per coefficient row."""
    summary = dict(summary, runs=runs)
    lines = []
    for key, value in summary.items():
        if isinstance(value, dict) and key in ("coefficients", "heldout"):
            inner = [
                f'  "{k}": [\n' + ",\n".join("   " + json.dumps(row) for row in v) + "\n  ]"
                if isinstance(v, list) and v and isinstance(v[0], list)
                else f'  "{k}": {json.dumps(v)}'
                for k, v in value.items()
            ]
            lines.append(f'"{key}": {{\n' + ",\n".join(inner) + "\n }")
        elif key == "runs":
            lines.append(f'"{key}": [\n' + ",\n".join("  " + json.dumps(r) for r in value) + "\n ]")
        else:
            lines.append(f'"{key}": {json.dumps(value)}')
    with open(path, "w") as f:
        f.write("{\n " + ",\n ".join(lines) + "\n}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--problem", default="digits", choices=["digits", "iris"])
    parser.add_argument(
        "--runs", nargs="+", type=parse_run, default=[(2, 500, 500), (4, 1000, 1000)],
        help="runs as CHAINSxWARMUP+DRAWS",
    )  # fmt: skip
    parser.add_argument("--parallel", type=int, default=1, help="chains run at once")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", help="summary file (default: nuts_PROBLEM.json here)")
    args = parser.parse_args()

    import numpyro

    numpyro.set_host_device_count(args.parallel)  # before JAX starts
    best, runs = None, []
    for chains, warmup, draws in args.runs:
        parallel = args.parallel if chains % args.parallel == 0 else 1
        summary = run_reference(args.problem, chains, warmup, draws, parallel, args.seed)
        run, heldout = summary["run"], summary["heldout"]
        runs.append(run)
        print(
            f"{args.problem} {chains}x{warmup}+{draws} ({parallel} at a time): "
            f"{run['seconds']:.1f} s, {run['divergences']} divergences, "
            f"{run['mean_leapfrog_steps']:.1f} leapfrog steps per draw, "
            f"split R-hat <= {run['split_r_hat_max']:.4f} (rank {run['rank_r_hat_max']:.4f}), "
            f"bulk ESS >= {run['bulk_ess_min']:.0f} (median {run['bulk_ess_median']:.0f}), "
            f"{run['ess_per_second']:.2f} ESS/s; held-out log-loss {heldout['log_loss']:.4f}, "
            f"ECE {heldout['ece']:.4f}, accuracy {heldout['accuracy']:.4f}\n"
            f"  {run['machine_before']} -> {run['machine_after']}",
            flush=True,
        )
        if best is None or run["bulk_ess_min"] > best["run"]["bulk_ess_min"]:
            best = summary
    path = args.out or reference_path(args.problem)
    write(best, runs, path)
    run = best["run"]
    print(f"kept {run['chains']}x{run['warmup']}+{run['draws']}: {path}")


if __name__ == "__main__":
    main()
