"""The data of the uncertainty study: scikit-learn's bundled sets split 75/25
(stratified, seed 0, standardised on the training part, as in
bench/convergence) and a problem simulated from the model's prior."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "convergence"))
from datasets import load as load_split  # noqa: E402

W_SCALE, B_SCALE = 1.0, 5.0  # the estimator's default prior


def simulated(n=300, d=5, K=4, seed=0, w_scale=W_SCALE, b_scale=B_SCALE):
    """(X, y, beta): rows drawn from the model with weights from its prior;
    class 0 is the reference (logit 0), beta (K - 1, d + 1) holds classes
    1 .. K-1, bias last. The estimator takes the most frequent class as its
    reference, which is class 0 only by chance (coverage.py keeps the sets
    where it is)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    beta = np.concatenate(
        [rng.normal(0, w_scale, size=(K - 1, d)), rng.normal(0, b_scale, size=(K - 1, 1))], axis=1
    )
    logits = np.concatenate([np.zeros((n, 1)), np.c_[X, np.ones(n)] @ beta.T], axis=1)
    p = np.exp(logits - logits.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    y = (p.cumsum(1) > rng.random((n, 1))).argmax(1)
    return X, y, beta


def reference_class(y, K):
    """The estimator's reference class: the most frequent, lowest index on ties."""
    return int(np.argmax(np.bincount(y, minlength=K)))


def load(name):
    """(X_train, X_test, y_train, y_test) of a named problem."""
    if name == "synthetic":
        # a fixed draw from the prior (n 300 for training, 100 held out); the
        # estimator and NUTS both take its most frequent class as reference
        X, y, _ = simulated(n=400, seed=17)
        return X[:300], X[300:], y[:300], y[300:]
    return load_split(name)
