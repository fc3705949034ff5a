"""Which threads a converged estimator fit keeps busy, and whether OpenBLAS's
threads spin beside it:

    .venv/bin/python bench/blas_threads.py [--fits 5]

Fits VeltorSoftmaxClassifier() (default settings) on digits (standardised)
and on a synthetic set (20,000 x 32, K 10), `fits` times each after one
warm-up fit, with BLAS at its default threads and then held to one
(threadpoolctl), and reads every thread's CPU time from /proc/self/task
before and after: the main thread, the core's team and NumPy's and SciPy's
OpenBLAS workers. A worker that spins after a NumPy call shows CPU time of
its own; the main thread's and the team's are the fit's. Prints the CPU
model and the load.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import threadpoolctl
from sklearn.datasets import load_digits
from sklearn.preprocessing import StandardScaler

from bench import cpu_model
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier


def thread_cpu() -> dict[str, float]:
    """CPU seconds of every thread of this process, by thread id."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # the thread ended meanwhile
            continue
        out[tid] = (int(fields[11]) + int(fields[12])) / ticks
    return out


def problems():
    X, y = load_digits(return_X_y=True)
    yield "digits", StandardScaler().fit_transform(X), y
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20000, 32))
    W = rng.normal(size=(33, 10))
    y = np.argmax(np.c_[X, np.ones(20000)] @ W + rng.gumbel(size=(20000, 10)), axis=1)
    yield "synthetic", X, y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fits", type=int, default=5)
    args = parser.parse_args()
    print(f"CPU: {cpu_model()}; load average before: {os.getloadavg()[0]:.2f}\n")
    print("| data set | BLAS | wall per fit (ms) | CPU per fit (ms) | threads with CPU time (s over the fits) |")
    print("|---|---|---:|---:|---|")
    main_tid = str(os.getpid())
    for name, X, y in problems():
        VeltorSoftmaxClassifier().fit(X, y)
        for limit in (None, 1):
            before = thread_cpu()
            start, cpu = time.perf_counter(), time.process_time()
            with threadpoolctl.threadpool_limits(limit, user_api="blas"):
                for _ in range(args.fits):
                    VeltorSoftmaxClassifier().fit(X, y)
            wall = (time.perf_counter() - start) / args.fits
            cpu = (time.process_time() - cpu) / args.fits
            busy = []
            for tid, seconds in thread_cpu().items():
                spent = seconds - before.get(tid, 0.0)
                if spent > 0:
                    busy.append(("main" if tid == main_tid else tid, round(spent, 2)))
            busy.sort(key=lambda item: -item[1])
            shown = ", ".join(f"{tid} {s}" for tid, s in busy)
            blas = "default" if limit is None else "one thread"
            print(f"| {name} | {blas} | {1e3 * wall:.0f} | {1e3 * cpu:.0f} | {shown} |")
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
