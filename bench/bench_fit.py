"""Fit time of veltor_softmax_fit against the NumPy reference.

A mid-size problem (n = 20000 rows, d = 32 features, K = 10 classes,
20 sweeps) in float64 and float32. The compiled fit's result is checked
against the reference before any time is printed.

    .venv/bin/python bench/bench_fit.py [--threads N] [--repeat R] [--no-reference]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import numpy_reference as ref  # noqa: E402

from veltor_pysdk import config  # noqa: E402
from veltor_pysdk.models.veltor_softmax import _core  # noqa: E402
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit  # noqa: E402

N, D, K, SWEEPS = 20000, 32, 10, 20
RTOL = {np.float32: 1e-3, np.float64: 1e-9}


def make_problem(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, D))
    W = 0.3 * rng.normal(size=(D + 1, K))
    logits = np.concatenate([X, np.ones((N, 1))], axis=1) @ W
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    y = (p.cumsum(axis=1) < rng.random((N, 1))).sum(axis=1)
    return X, np.minimum(y, K - 1)


def best_time(run, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None, help="core threads (default: all)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of the compiled fit")
    parser.add_argument(
        "--no-reference", action="store_true", help="skip the (slow) NumPy reference and its check"
    )
    args = parser.parse_args()
    if args.threads is not None:
        _core.set_num_threads(args.threads)

    X, y = make_problem()
    fit_args = (X, y, K, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.8, SWEEPS)
    print(f"fit: n={N} d={D} K={K} sweeps={SWEEPS} threads={_core.num_threads()}")
    print(f"{'precision':<10}{'compiled [s]':>14}{'numpy ref [s]':>15}{'speed-up':>10}")
    for dtype in (np.float64, np.float32):
        config.update("jax_enable_x64", dtype == np.float64)
        t_fit, model = best_time(lambda: veltor_softmax_fit(*fit_args), args.repeat)
        if args.no_reference:
            print(f"{np.dtype(dtype).name:<10}{t_fit:>14.3f}{'-':>15}{'-':>10}")
            continue
        t_ref, expected = best_time(lambda: ref.fit(*fit_args, dtype), 1)
        for key in ("beta_mean", "beta_cov_chol"):
            got, want = model.params[key], expected[key]
            assert got.dtype == dtype, (key, got.dtype)
            scale = float(np.max(np.abs(want)))
            np.testing.assert_allclose(got, want, rtol=RTOL[dtype], atol=RTOL[dtype] * scale)
        print(f"{np.dtype(dtype).name:<10}{t_fit:>14.3f}{t_ref:>15.3f}{t_ref / t_fit:>9.1f}x")
    config.update("jax_enable_x64", None)


if __name__ == "__main__":
    main()
