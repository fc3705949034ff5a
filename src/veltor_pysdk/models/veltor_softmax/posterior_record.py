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


def new_record(
    *,
    n_classes: int,
    label_base: int,
    ref_class: int,
    non_ref_classes: np.ndarray,
    beta_mean: np.ndarray,
    beta_cov_chol: np.ndarray,
    w_loc: float,
    w_scale: float,
    b_loc: float,
    b_scale: float,
    rng_seed: int,
    learning_rate: float,
    num_steps: int,
    class_counts: np.ndarray,
) -> dict:
    """The record a fit writes: the fifteen entries in key order, scalars as
    typed 0-d arrays, the posterior arrays in their own precision."""
    return {
        "backend": backend_entry(),
        "n_classes": int_scalar(n_classes),
        "label_base": int_scalar(label_base),
        "ref_class": int_scalar(ref_class),
        "non_ref_classes": np.asarray(non_ref_classes, dtype=np.int64),
        "beta_mean": np.asarray(beta_mean),
        "beta_cov_chol": np.asarray(beta_cov_chol),
        "w_loc": float_scalar(w_loc),
        "w_scale": float_scalar(w_scale),
        "b_loc": float_scalar(b_loc),
        "b_scale": float_scalar(b_scale),
        "rng_seed": int_scalar(rng_seed),
        "learning_rate": float_scalar(learning_rate),
        "num_steps": int_scalar(num_steps),
        "class_counts": np.asarray(class_counts, dtype=np.int64),
    }


def updated_record(
    params: Mapping[str, Any],
    *,
    n_classes: int,
    non_ref_classes: np.ndarray,
    beta_mean: np.ndarray,
    beta_cov_chol: np.ndarray,
    class_counts: np.ndarray,
) -> dict:
    """The record an update writes: a shallow copy of ``params`` (same key order,
    the other entries shared, not copied) with these entries and ``backend``
    replaced; ``params`` itself is left untouched."""
    record = dict(params)
    record["backend"] = backend_entry()
    record["n_classes"] = int_scalar(n_classes)
    record["non_ref_classes"] = np.asarray(non_ref_classes, dtype=np.int64)
    record["beta_mean"] = np.asarray(beta_mean)
    record["beta_cov_chol"] = np.asarray(beta_cov_chol)
    record["class_counts"] = np.asarray(class_counts, dtype=np.int64)
    return record
