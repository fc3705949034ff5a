"""The posterior record: the ``params`` of a model of type "veltor_softmax".

Fifteen entries, in this order; every value is a NumPy array (K classes,
d_aug = number of features + 1, T the working precision of the call that wrote
it):

====================  ==========================  ================================
key                   value                       meaning
====================  ==========================  ================================
``backend``           0-d object, "pg_softmax_ref"  fitting method
``n_classes``         0-d int64                   K
``label_base``        0-d int64                   label of class 0 (0 or 1)
``ref_class``         0-d int64                   class whose logit is fixed at 0
``non_ref_classes``   int64 (K-1,)                class of each posterior row
``beta_mean``         T (K-1, d_aug)              posterior means (bias last)
``beta_cov_chol``     T (K-1, d_aug, d_aug)       lower Cholesky factors of the covariances
``w_loc``             0-d float64                 prior mean of the feature weights
``w_scale``           0-d float64                 prior sd of the feature weights
``b_loc``             0-d float64                 prior mean of the bias
``b_scale``           0-d float64                 prior sd of the bias
``rng_seed``          0-d int64                   the fit's seed, kept for the record
``learning_rate``     0-d float64                 damping of the sweeps
``num_steps``         0-d int64                   sweeps per fit or update
``class_counts``      int64 (K,)                  rows seen per class
====================  ==========================  ================================

Readers look entries up by subscripting (a missing key raises KeyError with the
key) and convert scalars through NumPy with an explicit type, so a plain number
or a one-element array reads the same as the 0-d array the writers store.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

MODEL_TYPE = "veltor_softmax"
BACKEND = "pg_softmax_ref"

KEYS = (
    "backend",
    "n_classes",
    "label_base",
    "ref_class",
    "non_ref_classes",
    "beta_mean",
    "beta_cov_chol",
    "w_loc",
    "w_scale",
    "b_loc",
    "b_scale",
    "rng_seed",
    "learning_rate",
    "num_steps",
    "class_counts",
)

INT_SCALARS = ("n_classes", "label_base", "ref_class", "rng_seed", "num_steps")
FLOAT_SCALARS = ("w_loc", "w_scale", "b_loc", "b_scale", "learning_rate")


def backend_entry() -> np.ndarray:
    return np.array(BACKEND, dtype=object)


def int_scalar(value: int) -> np.ndarray:
    return np.array(value, dtype=np.int64)


def float_scalar(value: float) -> np.ndarray:
    return np.array(value, dtype=np.float64)


def read_int(params: Mapping[str, Any], key: str) -> int:
    """A scalar integer entry as a Python int."""
    return int(np.asarray(params[key], dtype=np.int64).item())


def read_float(params: Mapping[str, Any], key: str) -> float:
    """A scalar real entry as a Python float."""
    return float(np.asarray(params[key], dtype=np.float64).item())


def read_int_array(params: Mapping[str, Any], key: str) -> np.ndarray:
    """An integer array entry as int64."""
    return np.asarray(params[key], dtype=np.int64)
