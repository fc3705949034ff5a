"""H^{-1} after a batch: Woodbury's update against computing it whole.

    .venv/bin/python bench/online/inverse.py [--rounds 5]

For a carried Laplace Hessian H of m class rows of d_aug coordinates (the
prior plus the Hessian of rows drawn like the bench's, d = 16, K = 5; and
digits' shape, d = 64, K = 10, where H is 585 x 585), a batch of r rows
adds a term of rank k = r m. Timed, alternating, best of the rounds:
- whole: the joint Laplace factors and H^{-1} from H + H_b
  (laplace.inverse_of_hessian);
- Woodbury: the rows' roots V (V V^T = H_b), H^{-1} - Z (I + V^T Z)^{-1} Z^T
  and the factors of its diagonal blocks (carried.hessian_roots,
  inverse_after, laplace.factors_of_inverse),
for k from one row up to the size, which places LOW_RANK_MAX. Then the
rounding the updates accumulate: one-row updates until their ranks add up
to four times the size, the largest |H^{-1} - inv(H)| relative to the largest
entry after each multiple of the size (which places REFRESH_RANK). Prints
the CPU model and the load average.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench import cpu_model  # noqa: E402

from veltor_pysdk.models.veltor_softmax import build_info  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import carried as carrying  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import laplace  # noqa: E402


def problem(n, d, K, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    M = 0.5 * rng.normal(size=(K - 1, d + 1))
    return X, M


def likelihood(X, M):
    """The rows' Laplace Hessian at M, without the prior."""
    m, d_aug = M.shape
    return laplace.hessian(X, M, None, np.zeros((m, d_aug, d_aug)), True)


def hessian(X, M):
    """The prior (w_scale 1, b_scale 5) plus the rows' Laplace Hessian."""
    m, d_aug = M.shape
    P0 = np.diag([1.0] * (d_aug - 1) + [1 / 25])
    return likelihood(X, M) + np.kron(np.eye(m), P0)


def best(f, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    info = build_info()
    print(f"CPU: {cpu_model()}; core level {info['isa']}, {info['num_threads']} threads")
    print(f"load average before: {os.getloadavg()[0]:.2f}\n")
    print("| d, K | size | rows r | rank k | k / size | whole (ms) | Woodbury (ms) | whole / Woodbury |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for d, K in ((16, 5), (64, 10)):
        X, M = problem(4000, d, K)
        m, d_aug = M.shape
        size = m * d_aug
        H = hessian(X[:2000], M)
        _, G = laplace.inverse_of_hessian(H, m, d_aug, np.float64)
        for fraction in (None, 0.05, 0.1, 0.25, 0.5, 1.0):
            r = 1 if fraction is None else max(1, int(round(fraction * size / m)))
            Xb = X[2000 : 2000 + r]
            H_new = H + likelihood(Xb, M)

            def whole():
                laplace.inverse_of_hessian(H_new, m, d_aug, np.float64)

            def woodbury():
                V = carrying.hessian_roots(Xb, None, M)
                G_new = carrying.inverse_after(G, V)
                laplace.factors_of_inverse(G_new, m, d_aug, np.float64)

            t_whole, t_wood = [], []
            for _ in range(args.rounds):
                t_whole.append(best(whole, 1))
                t_wood.append(best(woodbury, 1))
            a, b = min(t_whole), min(t_wood)
            print(f"| {d}, {K} | {size} | {r} | {r * m} | {r * m / size:.2f} | {1e3 * a:.2f} | "
                  f"{1e3 * b:.2f} | {a / b:.1f} |")
    print("\nRounding of one-row updates (d = 64, K = 10, size 585): max |G - inv(H)| / max |inv(H)|")
    X, M = problem(4000, 64, 10, seed=1)
    m, d_aug = M.shape
    size = m * d_aug
    H = hessian(X[:1000], M)
    _, G = laplace.inverse_of_hessian(H, m, d_aug, np.float64)
    rank = 0
    marks = {size // 4, size // 2, size, 2 * size, 4 * size}
    r = 1000
    while rank < 4 * size:
        x = X[r : r + 1]
        G = carrying.inverse_after(G, carrying.hessian_roots(x, None, M))
        H = H + likelihood(x, M)
        rank += m
        r += 1
        if any(rank >= mark > rank - m for mark in marks):
            want = np.linalg.inv(H)
            err = np.abs(G - want).max() / np.abs(want).max()
            print(f"- rank followed {rank} ({rank / size:.2f} of the size): {err:.1e}")
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
