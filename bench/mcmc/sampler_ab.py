"""The sampler of two revisions on digits, outside Python, runs alternating:
wall and CPU time, gradients (warm-up and draws), CPU time per gradient, the
smallest bulk ESS and largest split R-hat (engine/diagnostics.py), and
compare.py's scores of the draws against the NUTS reference.

    .venv/bin/python bench/mcmc/sampler_ab.py [--revisions main HEAD] [--rounds 2]
        [--warmup 200] [--warmup-depth 5] [--threads 2] [--level x86-64-v4]
        [--float-density 1 0]

Each revision's core sources (git archive) are compiled with the level's
flags (those of CMakeLists.txt, -O3) together with profile_sampler.cpp of
the working tree; the package need not be built. The chains start at the
posterior mode (scipy's L-BFGS on the log posterior), where the joint
Laplace metric is taken, with 1000 draws (2 chains x 500) after each
chain's warm-up. The CPU time (the process's, every thread) is the figure to
compare on a machine shared with other work; the load average is printed
with every run. --float-density gives each revision's log posterior in float
(1) or double (0), for revisions that have the choice (the last argument of
profile_sampler).
"""

import argparse
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from compare import score_draws  # noqa: E402
from problems import load, machine  # noqa: E402

SOURCES = ("sampling", "nuts", "softmax_density", "laplace", "random", "parallel", "row_blocks",
           "csr", "logits")  # fmt: skip
FLAGS = {"x86-64-v4": ["-march=x86-64-v4", "-mtune=skylake-avx512"],
         "x86-64-v3": ["-march=x86-64-v3"], "x86-64": ["-march=x86-64"]}  # fmt: skip


def diagnostics():
    path = os.path.join(ROOT, "src", "veltor_pysdk", "models", "veltor_softmax", "engine",
                        "diagnostics.py")  # fmt: skip
    spec = importlib.util.spec_from_file_location("diagnostics", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_problem(path):
    """digits at its posterior mode, in profile_sampler.cpp's layout; returns
    (non_ref, ref_class)."""
    from scipy.optimize import minimize

    X, _, y, _, w_scale, b_scale = load("digits")
    n, d = X.shape
    K, ref = 10, 3
    non_ref = np.array([c for c in range(K) if c != ref])
    m, d_aug = K - 1, d + 1
    Xa = np.c_[X, np.ones(n)]
    prec = np.r_[np.full(d, 1 / w_scale**2), 1 / b_scale**2]
    Y = (y[:, None] == non_ref[None, :]).astype(float)

    def negative(b):
        B = b.reshape(m, d_aug)
        E = Xa @ B.T
        top = np.maximum(E.max(axis=1), 0.0)
        lse = top + np.log(np.exp(-top) + np.exp(E - top[:, None]).sum(axis=1))
        value = (Y * E).sum() - lse.sum() - 0.5 * (B**2 * prec).sum()
        grad = (Y - np.exp(E - lse[:, None])).T @ Xa - B * prec
        return -value, -grad.ravel()

    mode = minimize(negative, np.zeros(m * d_aug), jac=True, method="L-BFGS-B",
                    options=dict(maxiter=5000, gtol=1e-8)).x.reshape(m, d_aug)  # fmt: skip
    with open(path, "wb") as f:
        np.array([n, d, m, K, ref], dtype=np.int64).tofile(f)
        X.astype(np.float64).tofile(f)
        y.astype(np.int64).tofile(f)
        non_ref.astype(np.int64).tofile(f)
        chol = np.tile(np.diag(1 / np.sqrt(prec)), (m, 1, 1))  # unused by the joint metric
        for a in (np.zeros((m, d_aug)), np.tile(np.diag(prec), (m, 1, 1)), mode, chol):
            np.ascontiguousarray(a, dtype=np.float64).tofile(f)
    return non_ref, ref


def build(revision, level, out):
    """profile_sampler of the working tree over `revision`'s core; the path."""
    src = os.path.join(out, revision.replace("/", "_"))
    os.makedirs(src, exist_ok=True)
    archive = subprocess.run(["git", "-C", ROOT, "archive", revision, "cpp"], check=True,
                             capture_output=True).stdout  # fmt: skip
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    eigen = os.path.join(sys.prefix, "lib", f"python{sys.version_info.major}.{sys.version_info.minor}",
                         "site-packages", "cmeel.prefix", "include", "eigen3")  # fmt: skip
    exe = os.path.join(src, "profile_sampler")
    subprocess.run(
        [os.environ.get("CXX", "c++"), "-O3", "-DNDEBUG", "-std=c++17", *FLAGS[level],
         "-ffp-contract=fast", "-pthread", "-I", os.path.join(src, "cpp", "include"),
         "-I", os.path.join(src, "cpp", "src"), "-I", eigen,
         os.path.join(HERE, "profile_sampler.cpp"),
         *[os.path.join(src, "cpp", "src", f"{name}.cpp") for name in SOURCES], "-o", exe],
        check=True,
    )  # fmt: skip
    return exe


def run(exe, problem, opts, seed, draws_path, float_density):
    load_before = os.getloadavg()[0]
    args = [exe, problem, "2", str(opts.warmup), "500", str(opts.threads), "1",
            str(opts.target), str(opts.max_depth), str(seed), draws_path,
            str(opts.warmup_depth)] + ([str(float_density)] if float_density is not None else [])  # fmt: skip
    line = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    numbers = dict(
        wall=float(re.search(r"run ([\d.]+) s", line).group(1))
        + float(re.search(r"setup ([\d.]+) s", line).group(1)),
        cpu=float(re.search(r"cpu ([\d.]+) s", line).group(1)),
        gradients=int(re.search(r"(\d+) gradients", line).group(1)),
        warmup_gradients=int(re.search(r"warm-up (\d+)", line).group(1)),
        us_cpu=float(re.search(r"([\d.]+) us CPU per gradient", line).group(1)),
    )
    numbers["load"] = f"{load_before:.1f}-{os.getloadavg()[0]:.1f}"
    return numbers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--revisions", nargs=2, default=["main", "HEAD"])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--target", type=float, default=0.8)
    parser.add_argument("--max-depth", type=int, default=10)
    parser.add_argument("--warmup-depth", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--level", default="x86-64-v4", choices=sorted(FLAGS))
    parser.add_argument("--float-density", nargs=2, type=int, default=None)
    opts = parser.parse_args()
    diag = diagnostics()
    out = tempfile.mkdtemp(prefix="sampler_ab_")
    problem = os.path.join(out, "digits.bin")
    non_ref, ref = write_problem(problem)
    exes = [build(rev, opts.level, out) for rev in opts.revisions]
    print(f"Machine: {machine()}")
    print("| revision | round | wall s | CPU s | gradients (warm-up) | us CPU per gradient "
          "| min bulk ESS | max R-hat | ESS per CPU s | log-loss | ECE | mean shift | sd ratio | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in range(opts.rounds):
        order = range(len(exes)) if r % 2 == 0 else reversed(range(len(exes)))
        for i in order:
            draws_path = os.path.join(out, "draws.bin")
            precision = opts.float_density[i] if opts.float_density else None
            t = run(exes[i], problem, opts, opts.seed + r, draws_path, precision)
            draws = np.fromfile(draws_path, dtype=np.float64).reshape(2, 500, -1)
            rhat, ess = diag.rhat_and_ess(draws)
            scores = score_draws(draws.reshape(1000, len(non_ref), -1), non_ref, ref)
            print(f"| {opts.revisions[i]} | {r} | {t['wall']:.1f} | {t['cpu']:.2f} | "
                  f"{t['gradients']} ({t['warmup_gradients']}) | {t['us_cpu']:.0f} | "
                  f"{np.min(ess):.0f} | {np.max(rhat):.4f} | {np.min(ess) / t['cpu']:.0f} | "
                  f"{scores['log_loss']:.4f} | {scores['ece']:.4f} | {scores['shift']:.3f} | "
                  f"{scores['ratio']:.2f} | {t['load']} |", flush=True)  # fmt: skip
    print(f"After: {machine()}")


if __name__ == "__main__":
    main()
