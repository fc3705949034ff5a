"""Prediction timings: predict_proba with S = 1 and S = 100, predict_samples.

    .venv/bin/python bench/bench_predict.py [--n 20000] [--d 32] [--K 10] [--S 100]

The model is a random posterior record (means and lower-triangular factors).
Before timing, the compiled probabilities are checked against the NumPy
reference (posterior mean, and Monte Carlo from the same normal draws). Each
time is the best of several calls, for one thread and for all threads; when
JAX is installed, bench/jax_reference.py is timed on the same inputs (first
call, which compiles, excluded).
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import numpy_reference as ref  # noqa: E402

from veltor_pysdk import config  # noqa: E402
from veltor_pysdk.models.veltor_softmax import _core, inference  # noqa: E402
from veltor_pysdk.veltor_io import VeltorModel  # noqa: E402


def random_record(K, d, dtype, seed=0):
    rng = np.random.default_rng(seed)
    m, d_aug = K - 1, d + 1
    chol = np.tril(rng.normal(size=(m, d_aug, d_aug))) * 0.05
    idx = np.arange(d_aug)
    chol[:, idx, idx] = np.abs(chol[:, idx, idx]) + 0.05
    return {
        "backend": np.array("pg_softmax_ref", dtype=object),
        "n_classes": np.array(K),
        "label_base": np.array(0),
        "ref_class": np.array(0),
        "non_ref_classes": np.arange(1, K),
        "beta_mean": (0.3 * rng.normal(size=(m, d_aug))).astype(dtype),
        "beta_cov_chol": chol.astype(dtype),
        "w_loc": np.array(0.0),
        "w_scale": np.array(1.0),
        "b_loc": np.array(0.0),
        "b_scale": np.array(1.0),
        "rng_seed": np.array(0),
        "learning_rate": np.array(1.0),
        "num_steps": np.array(1),
        "class_counts": np.ones(K, dtype=np.int64),
    }


def best_time(call, repeat):
    call()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def check(model, record, X, S, seed, dtype):
    tol = dict(rtol=1e-10, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-4, atol=1e-5)
    probs = inference.veltor_softmax_predict_proba(model, X, 1, seed)
    np.testing.assert_allclose(probs, ref.predict_proba(record, X, None, dtype), **tol)
    K, d_aug = record["beta_mean"].shape[0] + 1, record["beta_mean"].shape[1]
    key = inference._random_key(seed)
    eps = _core.standard_normal(key, S * (K - 1) * d_aug).reshape(S, K - 1, d_aug).astype(dtype)
    probs = inference.veltor_softmax_predict_proba(model, X, S, seed)
    np.testing.assert_allclose(probs, ref.predict_proba(record, X, eps, dtype), **tol)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--d", type=int, default=32)
    parser.add_argument("--K", type=int, default=10)
    parser.add_argument("--S", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n, d, K, S = args.n, args.d, args.K, args.S
    X = np.random.default_rng(1).normal(size=(n, d))
    seed = 7
    all_threads = _core.num_threads()
    print(f"n = {n}, d = {d}, K = {K}, S = {S}; best of {args.repeat} calls, seconds")

    try:
        import jax  # noqa: F401

        import jax_reference
    except ImportError:
        jax_reference = None

    for dtype, x64 in [(np.float64, True), (np.float32, False)]:
        config.update("jax_enable_x64", x64)
        record = random_record(K, d, dtype)
        model = VeltorModel(model_type="veltor_softmax", params=record)
        check(model, record, X[:500], min(S, 20), seed, dtype)
        jobs = [
            (
                "predict_proba S=1",
                lambda: inference.veltor_softmax_predict_proba(model, X, 1, seed),
            ),
            (
                f"predict_proba S={S}",
                lambda: inference.veltor_softmax_predict_proba(model, X, S, seed),
            ),
            (
                f"predict_samples S={S}",
                lambda: inference.veltor_softmax_predict_samples(model, X, S, seed),
            ),
        ]
        print(f"\n{np.dtype(dtype).name}")
        print(f"  {'':24s} {'1 thread':>10s} {f'{all_threads} threads':>10s}", end="")
        print(f" {'JAX':>10s}" if jax_reference else "")
        for (name, call), jax_call in zip(
            jobs,
            [
                lambda: jax_reference.predict_proba(record, X, 1, seed),
                lambda: jax_reference.predict_proba(record, X, S, seed),
                lambda: jax_reference.predict_samples(record, X, S, seed),
            ],
        ):
            _core.set_num_threads(1)
            one = best_time(call, args.repeat)
            _core.set_num_threads(all_threads)
            many = best_time(call, args.repeat)
            print(f"  {name:24s} {one:10.4f} {many:10.4f}", end="")
            if jax_reference:
                jax.config.update("jax_enable_x64", x64)
                print(f" {best_time(jax_call, args.repeat):10.4f}", end="")
            print()
    config.update("jax_enable_x64", None)


if __name__ == "__main__":
    main()
