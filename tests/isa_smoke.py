"""Fit, update and the three predictions on small data, for comparing one
instruction-set level (or one emulated CPU) with another.

    python tests/isa_smoke.py OUT.npz

writes the results of `results()` and the level in use (`isa`) to OUT.npz.
"""

import sys

import numpy as np

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import build_info
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update

# Several pieces of rows and blocks, a narrow last tile of features (d_aug = 10).
N, D, K = 3000, 9, 4


def problem(seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, D))
    W = rng.normal(size=(D, K))
    y = np.argmax(X @ W + rng.gumbel(size=(N, K)), axis=1)
    return X, y


def results() -> dict:
    """Every array the public functions give for the same inputs, float64
    (64-bit switch on) and float32 fits."""
    X, y = problem(0)
    X_new, y_new = problem(1)
    y_new[::7] = K  # a new class
    out = {}
    saved = config.jax_enable_x64
    try:
        for name, x64 in (("float64", True), ("float32", False)):
            config.update("jax_enable_x64", x64)
            model = veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.8, 5)
            updated = veltor_softmax_update(model, X_new[:500], y_new[:500])
            for stage, m in (("fit", model), ("update", updated)):
                for key in ("beta_mean", "beta_cov_chol"):
                    out[f"{stage}_{key}_{name}"] = m.params[key]
            if x64:
                out["proba_mean"] = veltor_softmax_predict_proba(updated, X, 1, 0)
                out["proba_mc"] = veltor_softmax_predict_proba(updated, X, 20, 3)
                out["labels"] = veltor_softmax_predict(updated, X, 1, 0)
                out["samples"] = veltor_softmax_predict_samples(updated, X, 20, 5)
    finally:
        config.update("jax_enable_x64", saved)
    return out


if __name__ == "__main__":
    np.savez(sys.argv[1], isa=build_info()["isa"], **results())
