"""The fit on Dask arrays read from disk, on a two-worker LocalCluster whose
workers each have less memory than X, against the in-memory fit of the same
rows on the same machine:

    .venv/bin/python bench/bench_distributed.py [--n 5000000] [--repeats 1] [--dir DIR]

X (n, d) float64 and y are written once as .npy files; the Dask arrays read
them chunk by chunk on the workers (a memmap opened there, so nothing of X
passes through the client or the task graph). The fits run in float64,
alternating in-memory and distributed, `repeats` times each (--float32 for
float32). Reported:

- time of each fit, the distributed fit's first pass (read, check, persist)
  and its rounds, rounds per second;
- bytes one round sends: the means and the covariance to each worker, one
  (d_aug, d_aug) sum and a d_aug vector back per partition (pickled sizes);
- per round, the workers' compute (the task stream's partition_sums tasks)
  and the rest, the overhead: scheduling, transfers, the client's sum and
  step;
- the per-row cost of a partition's statistics, measured in this process on
  one partition with one thread (per_row_costs), beside the in-memory class
  step's;
- a model of a fit of 10^9 rows on N machines from those measurements.
"""

from __future__ import annotations

import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def cpu_model() -> str:
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def load() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def write_problem(directory: str, n: int, d: int, K: int, seed: int = 0) -> tuple[str, str]:
    """X and y as .npy files, written block by block (X never whole in memory)."""
    x_path = os.path.join(directory, f"X_{n}_{d}.npy")
    y_path = os.path.join(directory, f"y_{n}_{d}_{K}.npy")
    if os.path.exists(x_path) and os.path.exists(y_path):
        return x_path, y_path
    rng = np.random.default_rng(seed)
    W = rng.normal(size=(d + 1, K)) / np.sqrt(d) * 2
    X = np.lib.format.open_memmap(x_path + ".part", mode="w+", dtype=np.float64, shape=(n, d))
    y = np.empty(n, dtype=np.int64)
    block = 1 << 18
    for r0 in range(0, n, block):
        r1 = min(n, r0 + block)
        x = rng.normal(size=(r1 - r0, d))
        X[r0:r1] = x
        logits = x @ W[:d] + W[d]
        y[r0:r1] = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    X.flush()
    del X
    np.save(y_path, y)
    os.replace(x_path + ".part", x_path)
    return x_path, y_path


def read_rows(path: str, start: int, stop: int) -> np.ndarray:
    return np.array(np.load(path, mmap_mode="r")[start:stop])


def dask_rows(x_path: str, y_path: str, n: int, d: int, chunk: int):
    import dask
    import dask.array as da

    bounds = [(r0, min(n, r0 + chunk)) for r0 in range(0, n, chunk)]
    read = dask.delayed(read_rows, pure=True)
    X = da.concatenate(
        [da.from_delayed(read(x_path, a, b), shape=(b - a, d), dtype=np.float64) for a, b in bounds]
    )
    y = da.concatenate(
        [da.from_delayed(read(y_path, a, b), shape=(b - a,), dtype=np.int64) for a, b in bounds]
    )
    return X, y


def per_row_costs(X: np.ndarray, y: np.ndarray, K: int, rows: int, dtype: type) -> dict:
    """Seconds per row, one thread: a partition's statistics in a round (the
    logits of the class that moved computed again, the others' kept), in a
    first round (every class's logits computed), and with the rows' layout
    made for the call too (what a round cost before partitions kept their
    layout and logits); the in-memory fit's class step (the difference of a
    3-sweep and a 1-sweep fit, per class step); the layout alone."""
    from veltor_pysdk.models.veltor_softmax import _core, set_num_threads

    set_num_threads(1)
    try:
        x = np.ascontiguousarray(X[:rows], dtype=dtype)
        labels = np.ascontiguousarray(y[:rows])
        d_aug = x.shape[1] + 1
        rng = np.random.default_rng(1)
        means = [(rng.normal(size=(K - 1, d_aug)) * 0.1).astype(dtype) for _ in range(2)]
        means[1][1:] = means[0][1:]  # class row 0 moved, as between two rounds
        S = np.eye(d_aug, dtype=dtype) * dtype(0.01)
        blocked = _core.blocked_rows(x)
        logits = _core.PartitionLogits64 if x.dtype == np.float64 else _core.PartitionLogits32
        kept = logits()
        turn = []

        def moved():
            turn.append(None)
            m = means[len(turn) % 2]
            return _core.partition_statistics(blocked, rows, labels, kept, m, 1, 2, S)

        def best(call, repeats=5):
            times = []
            for _ in range(repeats):
                t0 = time.perf_counter()
                call()
                times.append(time.perf_counter() - t0)
            return min(times) / rows

        def first(layout):
            b = _core.blocked_rows(x) if layout else blocked
            return _core.partition_statistics(b, rows, labels, logits(), means[0], 1, 2, S)

        non_ref = np.arange(1, K, dtype=np.int64)

        def fit(sweeps):
            return _core.softmax_fit(x, labels, non_ref, 0.0, 1.0, 0.0, 1.0, 1.0, sweeps)

        one, three = best(lambda: fit(1), 3), best(lambda: fit(3), 3)
        return {
            "round": best(moved),
            "first_round": best(lambda: first(False)),
            "from_scratch": best(lambda: first(True)),
            "local_step": (three - one) / (2 * (K - 1)),
            "layout": best(lambda: _core.blocked_rows(x)),
        }
    finally:
        set_num_threads(-1)


def round_bytes(d: int, K: int, partitions: int, workers: int) -> dict:
    d_aug = d + 1
    means = np.zeros((K - 1, d_aug))
    S = np.zeros((d_aug, d_aug))
    sums = (np.zeros((d_aug, d_aug)), np.zeros(d_aug))
    out = len(pickle.dumps(means)) + len(pickle.dumps(S))
    back = len(pickle.dumps(sums))
    return {"to_workers": out * workers, "from_partitions": back * partitions}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=5_000_000)
    parser.add_argument("--d", type=int, default=32)
    parser.add_argument("--classes", type=int, default=10)
    parser.add_argument("--sweeps", type=int, default=10)
    parser.add_argument("--chunk", type=int, default=250_000, help="rows per partition")
    parser.add_argument("--memory-limit", default="1.2GB", help="per worker")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--skip-local", action="store_true")
    parser.add_argument("--float32", action="store_true", help="compute in float32")
    args = parser.parse_args()

    import dask
    from distributed import Client, LocalCluster, get_task_stream

    from veltor_pysdk import config
    from veltor_pysdk.models.veltor_softmax import distributed
    from veltor_pysdk.models.veltor_softmax.distributed import functions as dask_functions
    from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit

    config.update("jax_enable_x64", not args.float32)
    # The persisted rows are the fit's working set: spilling them to disk
    # would turn every round into a read of X, so the workers keep them in
    # memory and stop (pause) only near their limit.
    dask.config.set(
        {
            "distributed.worker.memory.target": False,
            "distributed.worker.memory.spill": False,
            "distributed.worker.memory.pause": 0.9,
        }
    )
    n, d, K, sweeps = args.n, args.d, args.classes, args.sweeps
    x_path, y_path = write_problem(args.dir, n, d, K)
    x_bytes = n * d * 8
    print(f"CPU: {cpu_model()}, {os.cpu_count()} CPUs")
    print(f"load before: {load()}")
    print(f"n={n} d={d} K={K} sweeps={sweeps}; X {x_bytes / 2**30:.2f} GiB on disk "
          f"(float64), computed in {'float32' if args.float32 else 'float64'}; "
          f"partitions of {args.chunk} rows; 2 workers x 1 thread, memory limit "
          f"{args.memory_limit} each")
    fit_args = dict(w_loc=0.0, w_scale=1.0, b_loc=0.0, b_scale=1.0, rng_seed=0,
                    learning_rate=1.0, num_steps=sweeps)
    rounds = (K - 1) * sweeps
    partitions = -(-n // args.chunk)

    results = {"local": [], "dask": []}
    with LocalCluster(n_workers=2, threads_per_worker=1, memory_limit=args.memory_limit,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # one core thread per worker: the two workers share the machine's two cores
        client.run(lambda: __import__("veltor_pysdk.models.veltor_softmax",
                                      fromlist=["x"]).set_num_threads(1))
        Xd, yd = dask_rows(x_path, y_path, n, d, args.chunk)
        model_dask = model_local = None
        for repeat in range(args.repeats):
            if not args.skip_local:
                t0 = time.perf_counter()
                X = np.load(x_path)
                y = np.load(y_path)
                t_read = time.perf_counter() - t0
                t0 = time.perf_counter()
                model_local = veltor_softmax_fit(X, y, K, 0, **fit_args)
                results["local"].append((time.perf_counter() - t0, t_read))
                del X, y
            times = {}
            original = dask_functions.run_fixed_steps

            def timed_rounds(*a):
                times["first_pass_end"] = time.perf_counter()
                return original(*a)

            dask_functions.run_fixed_steps = timed_rounds
            try:
                with get_task_stream(client) as stream:
                    t0 = time.perf_counter()
                    model_dask = distributed.veltor_softmax_fit(Xd, yd, K, 0, **fit_args)
                    total = time.perf_counter() - t0
            finally:
                dask_functions.run_fixed_steps = original
            first = times["first_pass_end"] - t0
            busy = [
                sum(s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute")
                for task in stream.data
                if "partition_sums" in str(task["key"])
            ]
            results["dask"].append((total, first, sum(busy)))
            print(f"repeat {repeat}: local {results['local'][-1] if results['local'] else '-'} "
                  f"dask (total, first pass, task compute) {results['dask'][-1]}", flush=True)

    print(f"load after: {load()}")
    if model_local is not None:
        a = np.asarray(model_dask.params["beta_mean"])
        b = np.asarray(model_local.params["beta_mean"])
        difference = np.abs(a - b).max() / np.abs(b).max()
        print(f"largest relative difference of the means: {difference:.2e}")

    total, first, busy = (statistics.median(v) for v in zip(*results["dask"]))
    round_time = (total - first) / rounds
    # both workers compute at once: the busy time of a round is spread over two
    overhead = round_time - busy / rounds / 2
    sizes = round_bytes(d, K, partitions, 2)
    X, y = np.load(x_path, mmap_mode="r"), np.load(y_path, mmap_mode="r")
    costs = per_row_costs(X, y, K, min(n, 200_000), np.float32 if args.float32 else np.float64)
    print()
    print("| | value |")
    print("|---|---|")
    if results["local"]:
        t_local = statistics.median(r[0] for r in results["local"])
        print(f"| in-memory fit, s (X read from disk beforehand, not counted) | {t_local:.1f} |")
    print(f"| distributed fit, s | {total:.1f} |")
    print(f"| of which first pass (read, check, persist, label counts), s | {first:.1f} |")
    print(f"| rounds ({rounds}), s | {total - first:.1f} |")
    print(f"| rounds per second | {rounds / (total - first):.2f} |")
    print(f"| per round: partition_sums compute summed over workers, s | {busy / rounds:.3f} |")
    print(f"| per round: overhead (round time - compute / 2 workers), s | {overhead:.3f} |")
    print(f"| bytes per round to the workers (means + S, each worker) | {sizes['to_workers']} |")
    print(f"| bytes per round back ({partitions} partitions' sums) | {sizes['from_partitions']} |")
    print(f"| partition statistics per row in a round, one thread, ns | "
          f"{costs['round'] * 1e9:.1f} |")
    print(f"| ... in a first round (every class's logits), ns | {costs['first_round'] * 1e9:.1f} |")
    print(f"| ... with the layout made for the call as well, ns | "
          f"{costs['from_scratch'] * 1e9:.1f} |")
    print(f"| the layout alone (blocked_rows), ns | {costs['layout'] * 1e9:.1f} |")
    print(f"| in-memory class step per row, one thread, ns | {costs['local_step'] * 1e9:.1f} |")
    print()
    # T(N) = rounds * (overhead + per_row * 1e9 / (N * cores)), cores per machine 2 here
    per_row = costs["round"]
    for N in (1, 10, 100, 1000):
        t = rounds * (overhead + per_row * 1e9 / (N * 2))
        print(f"model: 10^9 rows on {N} machines of 2 cores: {t:.0f} s "
              f"({rounds} rounds x ({overhead:.3f} s + {per_row * 1e9:.1f} ns x 1e9 / {2 * N}))")


if __name__ == "__main__":
    sys.exit(main())
