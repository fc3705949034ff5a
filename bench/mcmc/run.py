"""MCMC draws from the softmax posterior, started from the estimator's fit:
the samplers and their settings compared by effective samples per second.

    .venv/bin/python bench/mcmc/run.py [--rounds 3] [--problems digits,...]
        [--candidates "nuts joint;nuts per-class"]

Problems (the estimator's prior, its converged fit with the default Laplace
covariances as the start):
  digits     scikit-learn's load_digits, stratified 75/25 split with
             random_state=0, standardised by the training mean/sd (a
             zero-sd column divided by 1), w_scale 1, b_scale 5, reference
             class the most frequent training class (1347 x 64, K 10)
  cancer     load_breast_cancer split and standardised alike (426 x 30, K 2)
  prior      drawn from the prior, n 2000, d 10, K 3 (w_scale 1, b_scale 5)
  separable  drawn from the prior with w_scale 3, n 100, d 8, K 3, fitted
             with w_scale 3: nearly separable

Every candidate draws 1000 draws (2 chains x 500 after its warm-up). Each
round runs every candidate once, in an order that rotates from round to
round; the best and the median over the rounds are reported, with the CPU
model, the load average around each run and the peak multiply-add rate of
the machine's 2 cores (bench/peak_fma.cpp, compiled here with -march=native).
The linear algebra's share of that peak counts the multiply-adds of the
gradients (2 n (d+1) (K-1) each), of the metric (one product by the inverse
joint Hessian, (m (d+1))^2, per gradient) and of the joint Hessian and its
factor. For digits the held-out log-loss and ECE (15 bins) of the
draw-averaged softmax are given too. Results go to bench/mcmc/results.json
and bench/mcmc/RESULTS.md, merged
with what is there (a problem run again replaces its earlier entry).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [
    os.path.join(HERE, "..", "convergence"),
    os.path.join(HERE, "..", "uncertainty"),
    os.path.join(HERE, "..", "..", "tests"),
    os.path.join(HERE, ".."),
]

from bench import cpu_model  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import sampler as sampling  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

CANDIDATES = {
    "nuts joint": dict(metric="joint", start="mean", warmup=200),
    "nuts joint, warm-up 100": dict(metric="joint", start="mean", warmup=100),
    "nuts joint, target 0.65": dict(metric="joint", start="mean", warmup=200, target_accept=0.65),
    "nuts joint, start drawn": dict(metric="joint", start="draw", warmup=200),
    "nuts per-class": dict(metric="per-class", start="mean", warmup=200),
    "nuts joint, double density": dict(metric="joint", start="mean", warmup=200, precision="double"),
}
PROBLEMS = ("digits", "cancer", "prior", "separable")


def problem(name):
    """(X_train, y_train, X_test, y_test, w_scale, b_scale)."""
    if name in ("digits", "cancer"):
        from datasets import load

        Xtr, Xte, ytr, yte = load("breast_cancer" if name == "cancer" else name)
        return Xtr, ytr, Xte, yte, 1.0, 5.0
    from prior_draws import simulated

    if name == "prior":
        X, y, _ = simulated(n=2000, d=10, K=3, seed=1)
        return X, y, None, None, 1.0, 5.0
    X, y, _ = simulated(n=100, d=8, K=3, seed=2, w_scale=3.0)
    return X, y, None, None, 3.0, 5.0


def fitted(X, y, w_scale, b_scale):
    """The sampler's arguments from the estimator's fit."""
    clf = VeltorSoftmaxClassifier(w_scale=w_scale, b_scale=b_scale, random_state=0).fit(X, y)
    params = clf.model_.params
    d = X.shape[1]
    m = int(params["n_classes"]) - 1
    scales = np.r_[np.full(d, w_scale), b_scale]
    args = dict(
        X=np.ascontiguousarray(X, dtype=np.float64),
        labels=np.searchsorted(clf.classes_, y).astype(np.int64),
        weights=None,
        non_ref=np.asarray(params["non_ref_classes"]),
        ref_class=int(params["ref_class"]),
        n_classes=int(params["n_classes"]),
        prior_mean=np.zeros((m, d + 1)),
        prior_prec=np.tile(np.diag(1 / scales**2), (m, 1, 1)),
        mean=np.asarray(params["beta_mean"], dtype=np.float64),
        cov_chol=np.asarray(params["beta_cov_chol"], dtype=np.float64),
    )
    return clf, args


def multiply_adds(args, settings, result):
    """Multiply-adds of the sampler's linear algebra in one run."""
    n, d = args["X"].shape
    d_aug, m = d + 1, args["mean"].shape[0]
    D = m * d_aug
    gradients = float(np.sum(result.leapfrog_steps) + np.sum(result.warmup_leapfrog_steps))
    joint = settings["metric"] == "joint"
    per_gradient = 2 * n * d_aug * m + (D * D if joint else m * d_aug * d_aug)
    setup = m * (m + 1) / 2 * n * d_aug * d_aug + D**3 / 3 if joint else 0
    return gradients * per_gradient + setup


def predictive(draws, non_ref, ref, K, X, y):
    """Held-out log-loss and ECE (15 bins) of the draw-averaged softmax."""
    from heldout import ece

    Xa = np.c_[X, np.ones(len(X))]
    probs = np.zeros((len(X), K))
    for B in draws:
        logits = np.zeros((len(X), K))
        logits[:, non_ref] = Xa @ B.T
        logits -= logits.max(axis=1, keepdims=True)
        p = np.exp(logits)
        probs += p / p.sum(axis=1, keepdims=True)
    probs /= len(draws)
    log_loss = float(-np.mean(np.log(np.clip(probs[np.arange(len(y)), y], 1e-300, None))))
    return log_loss, float(ece(probs, y))


def peak_fma():
    """{threads: double multiply-adds per second} of this machine."""
    exe = os.path.join(HERE, "out", "peak_fma_native")
    os.makedirs(os.path.dirname(exe), exist_ok=True)
    subprocess.run(
        [os.environ.get("CXX", "c++"), "-O2", "-std=c++17", "-march=native",
         "-ffp-contract=fast", "-pthread", os.path.join(HERE, "..", "peak_fma.cpp"), "-o", exe],
        check=True,
    )  # fmt: skip
    rates = {}
    for threads in (1, 2):
        best = 0.0
        for _ in range(3):
            out = subprocess.run([exe, str(threads), "0.5"], capture_output=True, text=True)
            for line in out.stdout.splitlines():
                # precision, chains, threads, rate, rate per CPU-second
                kind, _, t, _, rate = line.split()
                if kind == "double" and int(t) == threads:
                    best = max(best, float(rate))
        rates[str(threads)] = best
    return rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--problems", default=",".join(PROBLEMS))
    parser.add_argument("--candidates", default=";".join(CANDIDATES))
    parser.add_argument("--out", default=os.path.join(HERE, "results.json"))
    opts = parser.parse_args()
    names = opts.candidates.split(";")
    peak = peak_fma()
    report = dict(cpu=cpu_model(), peak_fma=peak, problems={})
    if os.path.exists(opts.out):
        with open(opts.out) as f:
            report["problems"] = json.load(f)["problems"]
    for name in opts.problems.split(","):
        Xtr, ytr, Xte, yte, w_scale, b_scale = problem(name)
        clf, args = fitted(Xtr, ytr, w_scale, b_scale)
        runs = {c: [] for c in names}
        for r in range(opts.rounds):
            order = names[r % len(names):] + names[: r % len(names)]
            for c in order:
                settings = CANDIDATES[c]
                commit = subprocess.run(
                    ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=HERE
                ).stdout.strip()
                load_before = os.getloadavg()[0]
                start = time.perf_counter()
                result = sampling.sample_posterior(
                    *args.values(), n_draws=1000, n_chains=2, seed=r, **settings
                )
                seconds = time.perf_counter() - start
                entry = dict(
                    seconds=seconds, rhat=result.rhat, ess=result.ess,
                    ess_per_second=result.ess / seconds,
                    gradients=int(np.sum(result.leapfrog_steps) + np.sum(result.warmup_leapfrog_steps)),
                    divergences=int(np.sum(result.divergences)),
                    step_size=[float(s) for s in result.step_size],
                    peak_share=multiply_adds(args, settings, result) / seconds / peak["2"],
                    load=[load_before, os.getloadavg()[0]], commit=commit,
                )  # fmt: skip
                if Xte is not None and name == "digits":
                    y_index = np.searchsorted(clf.classes_, yte)
                    entry["log_loss"], entry["ece"] = predictive(
                        result.draws, args["non_ref"], args["ref_class"], args["n_classes"],
                        Xte, y_index,
                    )  # fmt: skip
                runs[c].append(entry)
                print(name, c, {k: v for k, v in entry.items() if k != "step_size"}, flush=True)
        report["problems"][name] = dict(
            shape=[*args["X"].shape, args["n_classes"]], runs=runs, peak_fma=peak
        )
        with open(opts.out, "w") as f:
            json.dump(report, f, indent=1)
        write_markdown(report)


def write_markdown(report):
    lines = [
        "# MCMC samplers, started from the fit",
        "",
        f"CPU: {report['cpu']}, 2 cores. The peak double multiply-add rate (bench/peak_fma.cpp, "
        "-march=native) is measured at the start of each run of the script, under the "
        "same load, and given per problem. The machine is shared with other "
        "builds and benchmarks: the load average (1 min) before and after each "
        "run is given; candidates alternate within each round, best and median over the rounds.",
        "",
        "1000 draws (2 chains x 500) after each candidate's warm-up, per chain; time is the "
        "whole call (the joint Hessian, warm-up, draws and diagnostics). ESS: smallest bulk "
        "ESS over the coefficients; R-hat: largest rank-normalised split R-hat.",
        "",
    ]
    for name, entry in report["problems"].items():
        n, d, K = entry["shape"]
        peak = entry["peak_fma"]
        lines += [
            f"## {name} (n {n}, d {d}, K {K})",
            "",
            f"Peak: {float(peak['1']) / 1e9:.1f} G multiply-adds/s on 1 core, "
            f"{float(peak['2']) / 1e9:.1f} on 2.",
            "",
        ]
        digits = name == "digits"
        head = "| candidate | time s (best / median) | min ESS (median) | max R-hat (worst) | ESS/s (best / median) | gradients | divergences | share of 2-core peak | load |"
        if digits:
            head += " log-loss | ECE |"
        lines += [head, "|" + "---|" * (head.count("|") - 1)]
        for c, runs in entry["runs"].items():
            if not runs:
                continue
            t = [r["seconds"] for r in runs]
            e = [r["ess_per_second"] for r in runs]
            row = (
                f"| {c} | {min(t):.2f} / {statistics.median(t):.2f} | "
                f"{statistics.median([r['ess'] for r in runs]):.0f} | "
                f"{max(r['rhat'] for r in runs):.3f} | {max(e):.0f} / {statistics.median(e):.0f} | "
                f"{statistics.median([r['gradients'] for r in runs]):.0f} | "
                f"{sum(r['divergences'] for r in runs)} | "
                f"{max(r['peak_share'] for r in runs):.0%} | "
                f"{min(min(r['load']) for r in runs):.1f}-{max(max(r['load']) for r in runs):.1f} |"
            )
            if digits:
                row += (
                    f" {statistics.median([r['log_loss'] for r in runs]):.3f} |"
                    f" {statistics.median([r['ece'] for r in runs]):.3f} |"
                )
            lines.append(row)
        lines.append("")
    with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
