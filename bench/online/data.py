"""The data of the online study.

- digits: scikit-learn's, split 75/25 (stratified, seed 0) and standardised
  on the training part, as in bench/convergence (1347 training rows, 64
  features, 10 classes).
- synthetic: n 2000 training rows (d 10, K 4; bench/convergence's generator:
  X ~ N(0, 1), labels from a softmax of weights N(0, 0.5^2)), 500 more held
  out, standardised on the training part.

A stream cuts the training rows, as given or shuffled with a fixed seed, into
chunks; "fit + stream" fits the first half in one batch and streams the rest
in chunks of the same size.
"""

from __future__ import annotations

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "convergence"))
from datasets import load as load_split  # noqa: E402
from datasets import synthetic  # noqa: E402

SHUFFLE_SEED = 1


def load(name: str):
    """(X_train, X_test, y_train, y_test)."""
    if name == "digits":
        return load_split("digits")
    if name == "synthetic":
        X, y = synthetic(n=2500, d=10, K=4, seed=0)
        mean, sd = X[:2000].mean(axis=0), X[:2000].std(axis=0)
        X = (X - mean) / sd
        return X[:2000], X[2000:], y[:2000], y[2000:]
    raise ValueError(name)


def order(n: int, shuffled: bool) -> np.ndarray:
    return np.random.default_rng(SHUFFLE_SEED).permutation(n) if shuffled else np.arange(n)


def chunks(rows: np.ndarray, n_chunks: int, fit_first_half: bool) -> list[np.ndarray]:
    """The row indices of each call: n_chunks chunks of the rows, or the
    first half as one batch followed by the rest in chunks of the same size."""
    if not fit_first_half:
        return np.array_split(rows, n_chunks)
    half = rows.shape[0] // 2
    return [rows[:half]] + np.array_split(rows[half:], max(1, n_chunks // 2))
