"""VeltorSoftmaxClassifier.fit on Dask arrays against the same fit in memory,
on the same rows and machine:

    .venv/bin/python bench/bench_distributed_estimator.py [--n 200000] [--d 32] [--K 10]
        [--repeats 2] [--chunks 4]

Three fits, alternating in each repeat: in memory, on Dask's default
scheduler, and on a two-worker LocalCluster (one thread each). Two settings:
plain sweeps (solver="sweeps", tol=0, a fixed number of sweeps: the same work
everywhere, so the ratio is the cost of a round against an in-memory class
step) and the default accelerated solver to tol (the in-memory fit takes
Newton mean steps, the Dask fit does not: more sweeps to the same
tolerance). Reported per fit: the median time, sweeps, class-step rounds per
second, and the ratio to the in-memory fit; with the CPU model and the load.
The covariance is "vi" (the Laplace Hessian is one more pass, measured
apart with --laplace).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings

import dask.array as da
import numpy as np
from bench_distributed import cpu_model
from distributed import Client, LocalCluster

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier


def problem(n: int, d: int, K: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = rng.normal(size=(d + 1, K)) / np.sqrt(d) * 2
    logits = np.concatenate([X, np.ones((n, 1))], axis=1) @ W
    return X, np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)


def timed(fit) -> tuple[float, VeltorSoftmaxClassifier]:
    start = time.perf_counter()
    est = fit()
    return time.perf_counter() - start, est


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--d", type=int, default=32)
    parser.add_argument("--K", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--chunks", type=int, default=4, help="row partitions")
    parser.add_argument("--sweeps", type=int, default=10)
    parser.add_argument("--tol", type=float, default=1e-4)
    parser.add_argument("--laplace", action="store_true", help='covariance="laplace"')
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    print(f"CPU: {cpu_model()}, {os.cpu_count()} CPUs")
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    X, y = problem(args.n, args.d, args.K)
    rows = -(-args.n // args.chunks)
    Xd = da.from_array(X, chunks=(rows, -1))
    yd = da.from_array(y, chunks=(rows,))
    covariance = "laplace" if args.laplace else "vi"
    settings = {
        f"sweeps x{args.sweeps}": dict(solver="sweeps", tol=0, max_iter=args.sweeps),
        f"accelerated tol {args.tol:g}": dict(tol=args.tol, max_iter=2000),
    }
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster, set_as_default=False) as client:
        Xc, yc = client.persist([Xd, yd])

        def on_cluster(params):
            with client.as_current():
                return VeltorSoftmaxClassifier(**params).fit(Xc, yc)

        for name, params in settings.items():
            params = dict(params, covariance=covariance, w_scale=1.0)
            runs = {
                "in memory": lambda p=params: VeltorSoftmaxClassifier(**p).fit(X, y),
                "Dask default scheduler": lambda p=params: VeltorSoftmaxClassifier(**p).fit(Xd, yd),
                "Dask 2-worker cluster": lambda p=params: on_cluster(p),
            }
            times = {key: [] for key in runs}
            sweeps = {}
            for _ in range(args.repeats):
                for key, fit in runs.items():  # alternating
                    seconds, est = timed(fit)
                    times[key].append(seconds)
                    sweeps[key] = est.n_iter_
            print(f"\n{name}, n={args.n}, d={args.d}, K={args.K}, {args.chunks} partitions, "
                  f"covariance={covariance}")
            base = statistics.median(times["in memory"])
            for key in runs:
                t = statistics.median(times[key])
                rounds = sweeps[key] * (args.K - 1)
                print(f"  {key:24s} {t:8.3f} s  {sweeps[key]:5d} sweeps  "
                      f"{rounds / t:8.1f} class steps/s  {t / base:6.2f}x in memory")
    print(f"\nload average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
