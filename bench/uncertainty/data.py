"""The data of the uncertainty study: scikit-learn's bundled sets split 75/25
(stratified, seed 0, standardised on the training part, as in
bench/convergence) and a problem simulated from the model's prior. Puts
bench/mcmc on the path too, for the pieces the two studies share."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "convergence"), os.path.join(HERE, "..", "..", "tests")]
sys.path.append(os.path.join(HERE, "..", "mcmc"))  # the NUTS model, diagnostics and scores
from datasets import load as load_split
from prior_draws import B_SCALE, W_SCALE, reference_class, simulated  # noqa: F401


def load(name):
    """(X_train, X_test, y_train, y_test) of a named problem."""
    if name == "synthetic":
        # a fixed draw from the prior (n 300 for training, 100 held out); the
        # estimator and NUTS both take its most frequent class as reference
        X, y, _ = simulated(n=400, seed=17)
        return X[:300], X[300:], y[:300], y[300:]
    return load_split(name)
