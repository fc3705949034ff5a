"""A class step spread over the cores when rows are few: time per sweep of
the estimator's compiled sweeps (Sweeper64) on digits-sized data, by row-piece size and
thread count, measured side by side.

    .venv/bin/python bench/bench_row_pieces.py [--rounds 9] [--sweeps 20]

Data: scikit-learn's digits, 75/25 split (stratified, seed 0), standardised
on the training part: 1347 rows, 65 augmented features, 9 non-reference
classes. The sweeps' passes are cut into pieces of at least
``min_piece_rows`` rows; 1024 (the batch fit's cut) leaves digits one piece,
which two threads share by the gram's tiles (the sums of one thread, bit for
bit); 256 gives 5 pieces. Each round times ``--sweeps`` sweeps of
every configuration, the order rotating from round to round; the table gives
the median and range of the time per sweep and the ratio to the first row.
Prints the CPU model and the machine's load.
"""

import argparse
import os
import statistics
import time

import numpy as np
from bench_estimator import cpu_model, load

from veltor_pysdk.models.veltor_softmax import _core, build_info

CONFIGURATIONS = [  # (min_piece_rows, threads, Newton mean step)
    (1024, 1, False),
    (1024, 2, False),
    (256, 1, False),
    (256, 2, False),
    (1024, 1, True),
    (1024, 2, True),
    (256, 1, True),
    (256, 2, True),
]


def sweeps(X, y, min_piece_rows, newton):
    m, d_aug = 9, X.shape[1] + 1
    prior_mean = np.zeros((m, d_aug))
    prior_prec = np.tile(np.eye(d_aug), (m, 1, 1))
    return _core.Sweeper64(
        X, y.astype(np.int64), None, np.arange(1, 10, dtype=np.int64), prior_mean, prior_prec,
        prior_mean, prior_prec, 1.0, newton, min_piece_rows,
    )  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--sweeps", type=int, default=20)
    args = parser.parse_args()
    Xtr, _, ytr, _ = load("digits")
    Xtr = np.ascontiguousarray(Xtr)
    print(f"CPU: {cpu_model()}; core level {build_info()['isa']}, {os.cpu_count()} CPUs")
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    times = {c: [] for c in CONFIGURATIONS}
    for rnd in range(args.rounds):
        shift = rnd % len(CONFIGURATIONS)
        order = CONFIGURATIONS[shift:] + CONFIGURATIONS[:shift]
        for rows, threads, newton in order:
            _core.set_num_threads(threads)
            s = sweeps(Xtr, ytr, rows, newton)
            start = time.perf_counter()
            s.sweep(args.sweeps)
            times[(rows, threads, newton)].append((time.perf_counter() - start) / args.sweeps)
    _core.set_num_threads(-1)
    print(
        "\n| mean step | min_piece_rows | threads | median ms / sweep | range | x one piece |"
        "\n|---|---:|---:|---:|---:|---:|"
    )
    for rows, threads, newton in CONFIGURATIONS:
        t = times[(rows, threads, newton)]
        base = statistics.median(times[(1024, 1, newton)])
        print(
            f"| {'Newton' if newton else 'plain'} | {rows} | {threads} | "
            f"{1e3 * statistics.median(t):.2f} | {1e3 * min(t):.2f}-{1e3 * max(t):.2f} | "
            f"{statistics.median(t) / base:.2f} |"
        )
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
