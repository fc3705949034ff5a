"""Converged fits: VeltorSoftmaxClassifier against scikit-learn's
LogisticRegression (lbfgs), per data set, measured side by side.

    .venv/bin/python bench/bench_estimator.py [--rounds 7] [--datasets iris,...]
        [--blas-threads 1] [--threads 1]

Data: iris, wine, breast_cancer, digits (scikit-learn's bundled sets) and a
synthetic set of 20000 rows (20 features, 5 classes, drawn from a softmax
model), each split 75/25 (stratified, seed 0) and standardised on the
training part. Each round fits every implementation once, the order rotating
from round to round; the table gives the median and range of the times, the
sweeps (iterations for lbfgs), the held-out log-loss, and the ratio of the
medians to lbfgs. The same prior on the weights: LogisticRegression's penalty
|w|^2 / (2 w_scale^2), biases left free (the estimator's b_scale = 5 is
nearly free). Prints the CPU model and the machine's load. With
--blas-threads, NumPy's and scikit-learn's BLAS run on that many threads
(threadpoolctl): on a busy machine a threaded BLAS call waits for the other
cores, which slows lbfgs and the estimator's extrapolation alike. With
--threads 1 the estimator's core runs on one thread too, and the table adds
the CPU time of each fit (median, and its ratio to lbfgs's): with every
implementation on one thread, the work itself, which a busy machine
lengthens far less than the wall time.
"""

import argparse
import os
import platform
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.linear_model import LogisticRegression

from veltor_pysdk.models.veltor_softmax import build_info
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "convergence"))
from datasets import load  # noqa: E402  (the convergence study's data, split and scaled alike)

TOL = 1e-4


def log_loss(probs, y):
    return float(-np.mean(np.log(np.maximum(probs[np.arange(len(y)), y], 1e-15))))


def implementations():
    penalty = {"alpha": 1.0}
    if "alpha" not in LogisticRegression().get_params():
        penalty = {"C": 1.0}
    return {
        "veltor accelerated": lambda: VeltorSoftmaxClassifier(tol=TOL),
        "veltor sweeps": lambda: VeltorSoftmaxClassifier(tol=TOL, solver="sweeps", max_iter=5000),
        "sklearn lbfgs": lambda: LogisticRegression(**penalty, max_iter=5000),
    }


def iterations(est):
    return int(np.max(est.n_iter_))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--datasets", default="iris,wine,breast_cancer,digits,synthetic")
    parser.add_argument("--skip", default="", help="implementations to leave out, comma-separated")
    parser.add_argument("--blas-threads", type=int, default=None, help="default: BLAS's own")
    parser.add_argument("--threads", type=int, default=None, help="the core's threads")
    args = parser.parse_args()
    if args.blas_threads is not None:
        from threadpoolctl import threadpool_limits

        threadpool_limits(limits=args.blas_threads, user_api="blas")
    if args.threads is not None:
        from veltor_pysdk.models.veltor_softmax import set_num_threads

        set_num_threads(args.threads)
    impls = {k: v for k, v in implementations().items() if k not in args.skip.split(",")}
    info = build_info()
    print(f"CPU: {cpu_model()}; core level {info['isa']}, {info['num_threads']} threads")
    print(f"BLAS threads: {args.blas_threads or 'BLAS default'}")
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    cpu = args.threads == 1
    print(
        f"\n| data set | implementation | sweeps | median time (ms) | range (ms) | "
        f"log-loss | x lbfgs |"
        + (" median CPU time (ms) | x lbfgs |" if cpu else "")
        + "\n|---|---|---:|---:|---:|---:|---:|"
        + ("---:|---:|" if cpu else "")
    )
    for name in args.datasets.split(","):
        Xtr, Xte, ytr, yte = load(name)
        times = {k: [] for k in impls}
        cpu_times = {k: [] for k in impls}
        fitted = {}
        order = list(impls)
        for rnd in range(args.rounds):
            for k in order[rnd % len(order) :] + order[: rnd % len(order)]:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    cpu_start, start = time.process_time(), time.perf_counter()
                    fitted[k] = impls[k]().fit(Xtr, ytr)
                    times[k].append(time.perf_counter() - start)
                    cpu_times[k].append(time.process_time() - cpu_start)
        base = statistics.median(times["sklearn lbfgs"]) if "sklearn lbfgs" in times else None
        cpu_base = statistics.median(cpu_times["sklearn lbfgs"]) if base else None
        for k in impls:
            med = statistics.median(times[k])
            ratio = f"{med / base:.1f}" if base else ""
            cpu_med = statistics.median(cpu_times[k])
            cpu_cells = (
                f" {1e3 * cpu_med:.1f} | {cpu_med / cpu_base:.1f} |" if cpu and cpu_base else ""
            )
            print(
                f"| {name} | {k} | {iterations(fitted[k])} | {1e3 * med:.1f} | "
                f"{1e3 * min(times[k]):.1f}-{1e3 * max(times[k]):.1f} | "
                f"{log_loss(fitted[k].predict_proba(Xte), yte):.4f} | {ratio} |" + cpu_cells,
                flush=True,
            )
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
