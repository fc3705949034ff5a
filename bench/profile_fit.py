"""Where the fit's time goes: one class step of ours against its parts.

    .venv/bin/python bench/profile_fit.py [n d K num_steps]

Times ours's whole fit per class step, the core's binary Polya-Gamma update
alone (psi_var, prec, factorisation and solves) on the same augmented
matrix, and NumPy's products of the same shapes, in both precisions. A
development aid for bench/analysis.md; not part of the suite.
"""

import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import case  # noqa: E402
from veltor_pysdk import config  # noqa: E402
from veltor_pysdk.models.veltor_softmax import _core  # noqa: E402
from veltor_pysdk.models.veltor_softmax.learning import (  # noqa: E402
    veltor_softmax_fit)


def med(f, reps):
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t0)
    return sorted(ts)[len(ts) // 2]


def main():
    n, d, K, steps = (int(a) for a in (sys.argv[1:5] or (20000, 32, 10, 20)))
    d_aug = d + 1
    for dt in (np.float32, np.float64):
        config.update("jax_enable_x64", dt is np.float64)
        X, y, W, b = case.make_data(n, d, K, 0, dt)
        time.sleep(0.5)
        t_fit = med(lambda: veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0,
                                               1.0, 0, 0.7, steps), 5)
        step = t_fit / ((K - 1) * steps)
        Xa = np.ascontiguousarray(np.concatenate([X, np.ones((n, 1), dt)], 1))
        rng = np.random.default_rng(1)
        z = (y == 1).astype(dt)
        off = rng.standard_normal(n).astype(dt)
        m0 = np.zeros(d_aug, dt)
        prec0 = np.eye(d_aug, dtype=dt)
        m = (rng.standard_normal(d_aug) * 0.1).astype(dt)
        S = (np.eye(d_aug) * 0.5).astype(dt)
        t_pg = med(lambda: _core.pg_binary_update(Xa, z, off, m0, prec0, m,
                                                  S), 50)
        om = rng.random(n).astype(dt)
        t_psi = med(lambda: Xa @ S, 50)
        t_prec = med(lambda: Xa.T @ (Xa * om[:, None]), 50)
        B = rng.standard_normal((K - 1, d_aug)).astype(dt)
        t_log = med(lambda: Xa @ B.T, 50)
        fl = 4.0 * n * d_aug ** 2 + 2.0 * n * d_aug
        print(f"{np.dtype(dt).name} n={n} d_aug={d_aug} K={K}: fit "
              f"{t_fit * 1e3:.1f} ms = {step * 1e3:.3f} ms per class step "
              f"({fl / step / 1e9:.1f} GFLOP/s counted); core "
              f"pg_binary_update alone {t_pg * 1e3:.3f} ms "
              f"({t_pg / step:.0%} of a step); NumPy: X_aug@S "
              f"{t_psi * 1e3:.3f} ms, X_aug'(w X_aug) {t_prec * 1e3:.3f} ms, "
              f"all K-1 logits {t_log * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
