"""The reference problems and the prior draws of the coverage study.

digits and iris: scikit-learn's bundled sets split 75/25 (stratified,
random_state 0) and standardised with the training part's mean and sd (a
constant pixel keeps sd 1), as in bench/convergence/datasets.py; the
reference class is the most frequent training class (digits: 3, with 137
rows; iris: 2). Their prior scales are those of the comparison against NUTS:
digits w_scale 1, b_scale 5 (the estimator's default); iris w_scale 10.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [
    os.path.join(HERE, "..", "convergence"),
    os.path.join(HERE, "..", "..", "tests"),
    os.path.join(HERE, ".."),
]
from datasets import load as _split
from prior_draws import reference_class, simulated  # noqa: F401

from bench import cpu_model

SCALES = {"digits": (1.0, 5.0), "iris": (10.0, 5.0)}  # (w_scale, b_scale)


def load(name):
    """(X_train, X_test, y_train, y_test, w_scale, b_scale) of a reference problem."""
    w_scale, b_scale = SCALES[name]
    return (*_split(name), w_scale, b_scale)


def reference_path(name):
    """The committed NUTS summary of a reference problem."""
    return os.path.join(HERE, f"nuts_{name}.json")


def machine():
    """The CPU model (lscpu) and the load averages now, for a report."""
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"{cpu_model()}, {os.cpu_count()} CPUs, load average {load}"
