"""What the deflation of the common moves saves the probes' solves: the
same preconditioned conjugate gradients as the core's (laplace_diagonal.cpp:
relative residual 1e-3, started from x0 = P u), in NumPy on the dense
Hessian of the coverage problems' diagonal fits without a reference class
(prior N(0, 1) for every coefficient), with P = D^{-1} against the
balancing preconditioner; Hessian products per centred Rademacher probe,
the mean of 10:

    .venv/bin/python bench/wide/deflation.py
"""

from __future__ import annotations

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import coverage  # noqa: E402
from diagonal_reference import centring, probing_preconditioner, softmax_hessian  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps  # noqa: E402

PROBES = 10


def products(H, P, u, tolerance=1e-3, most=2000):
    """Products of preconditioned conjugate gradients on H x = u from P u."""
    x = P @ u
    r = u - H @ x
    z = P @ r
    p = z.copy()
    rz = r @ z
    count = 1
    while r @ r > tolerance**2 * (u @ u) and count <= most:
        q = H @ p
        a = rz / (p @ q)
        x += a * p
        r -= a * q
        z = P @ r
        rz_next = r @ z
        p = z + rz_next / rz * p
        rz = rz_next
        count += 1
    return count


def main():
    rng = np.random.default_rng(0)
    print("| design, n, d, q, K | P = D^{-1} | balancing |")
    print("|---|---:|---:|")
    for design in coverage.DESIGNS:
        for n, d, q, K in coverage.PROBLEMS:
            X, y, _ = coverage.draw(n, d, q, K, design, rng)
            post = diagonal_sweeps.fit_diagonal(X, y, K, reference=False, w_scale=1.0, b_scale=1.0,
                                                tol=1e-8).posterior
            H = softmax_hessian(X.toarray(), None, post.beta_mean, np.ones((1, d + 1)), False)
            Pi = centring(K, d + 1)
            preconditioners = {"jacobi": np.diag(1 / np.diag(H)),
                               "balancing": probing_preconditioner(H, K, False)}
            mean = {}
            for name, P in preconditioners.items():
                probes = [Pi @ rng.choice([-1.0, 1.0], size=H.shape[0]) for _ in range(PROBES)]
                mean[name] = np.mean([products(H, P, u) for u in probes])
            print(f"| {design}, {n}, {d}, {q}, {K} | {mean['jacobi']:.1f} | "
                  f"{mean['balancing']:.1f} |", flush=True)


if __name__ == "__main__":
    main()
