"""Time and memory of the Laplace covariances, joint against per-class, as
(K - 1) d_aug grows; the size where the joint form stops being worth it sets
engine.laplace.JOINT_MAX:

    .venv/bin/python bench/uncertainty/laplace_size.py

Each row: n rows, K classes, d features; the two forms alternate, best of
`ROUNDS`; the joint form's memory is its three (m d_aug)^2 float64 matrices
at the peak (the factor, the factor's inverse, the inverse).
"""

import sys
import time

import numpy as np

from veltor_pysdk.models.veltor_softmax.engine import laplace

ROUNDS = 3
SHAPES = [(2000, 4, 63), (2000, 6, 127), (2000, 9, 127), (2000, 11, 199), (2000, 17, 199),
          (2000, 11, 399), (2000, 21, 199)]


def case(n, K, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    beta = rng.normal(scale=0.3, size=(K - 1, d + 1))
    prior = np.tile(np.eye(d + 1), (K - 1, 1, 1))
    return X, beta, prior


def best(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    print("| n | K | d | (K-1) d_aug | joint (s) | per-class (s) | joint / per-class "
          "| joint memory (MB) |")
    print("|---|---|---|---|---|---|---|---|")
    for n, K, d in SHAPES:
        X, beta, prior = case(n, K, d)
        size = (K - 1) * (d + 1)
        times = {True: [], False: []}
        for _ in range(ROUNDS):
            for joint in (True, False):
                times[joint].append(
                    best(lambda: laplace.covariance_factors(X, beta, None, prior, joint=joint))
                )
        j, p = min(times[True]), min(times[False])
        print(f"| {n} | {K} | {d} | {size} | {j:.3f} | {p:.3f} | {j / p:.1f} "
              f"| {3 * size * size * 8 / 1e6:.0f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
