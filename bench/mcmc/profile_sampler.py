"""The sampler outside Python, for profilers: writes a problem of run.py
(the estimator's fit as the start) to bench/mcmc/out/PROBLEM.bin, builds
profile_sampler.cpp against the core's static library of an instruction-set
level in build/dev (bash scripts/setup_env.sh builds it), and prints the
command that runs it, e.g. under perf:

    .venv/bin/python bench/mcmc/profile_sampler.py digits [--level x86-64-v3]
    perf record -g bench/mcmc/out/profile_sampler_x86-64-v3 bench/mcmc/out/digits.bin 2 50 50 2
"""

import argparse
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, HERE)
from run import fitted, problem  # noqa: E402


def write_problem(name, path):
    Xtr, ytr, _, _, w_scale, b_scale = problem(name)
    _, args = fitted(Xtr, ytr, w_scale, b_scale)
    n, d = args["X"].shape
    m = args["mean"].shape[0]
    with open(path, "wb") as f:
        np.array([n, d, m, args["n_classes"], args["ref_class"]], dtype=np.int64).tofile(f)
        args["X"].astype(np.float64).tofile(f)
        args["labels"].astype(np.int64).tofile(f)
        args["non_ref"].astype(np.int64).tofile(f)
        for key in ("prior_mean", "prior_prec", "mean", "cov_chol"):
            np.ascontiguousarray(args[key], dtype=np.float64).tofile(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("problem")
    parser.add_argument("--level", default="x86-64-v3")
    opts = parser.parse_args()
    out = os.path.join(HERE, "out")
    os.makedirs(out, exist_ok=True)
    data = os.path.join(out, f"{opts.problem}.bin")
    write_problem(opts.problem, data)
    level = opts.level.replace("-", "_")
    eigen = os.path.join(sys.prefix, "lib", f"python{sys.version_info.major}.{sys.version_info.minor}",
                         "site-packages", "cmeel.prefix", "include", "eigen3")  # fmt: skip
    exe = os.path.join(out, f"profile_sampler_{opts.level}")
    subprocess.run(
        [os.environ.get("CXX", "c++"), "-O2", "-g", "-std=c++17", f"-march={opts.level}",
         "-I", os.path.join(ROOT, "cpp", "include"), "-I", eigen,
         os.path.join(HERE, "profile_sampler.cpp"),
         os.path.join(ROOT, "build", "dev", f"libveltor_core_{level}.a"), "-pthread", "-o", exe],
        check=True,
    )  # fmt: skip
    print(f"{exe} {data} CHAINS WARMUP DRAWS_PER_CHAIN THREADS [JOINT 0/1]")


if __name__ == "__main__":
    main()
