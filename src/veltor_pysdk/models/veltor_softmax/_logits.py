"""Reference-class logits: the (n, K) matrix whose column ref_class is 0 and
whose column non_ref_classes[i] is X_aug . beta_mean[i], computed by the core
(the private kernels _build_logits of the learning module and
_logits_from_beta of the inference module)."""

from __future__ import annotations

import numpy as np

from . import _core
from ._arguments import (
    as_class_indices,
    as_core_array,
    class_index,
    count_argument,
    int_argument,
    kernel_dtype,
)


def reference_class_logits(
    X: object,
    beta_mean: object,
    non_ref_classes: object,
    ref_class: object,
    n_classes: object,
    *,
    x_name: str,
    augment: bool,
) -> np.ndarray:
    """(n, K) logits with column ref_class at 0 and column non_ref_classes[i] equal
    to X_aug . beta_mean[i], computed by the core in the type of X. With
    `augment`, X is the plain feature matrix and gets its ones column here."""
    ref_class = int_argument(ref_class, "ref_class")
    n_classes = int_argument(n_classes, "n_classes")
    X = np.asarray(X)
    dtype = kernel_dtype(X, x_name)
    X = as_core_array(X, dtype, 2, x_name)
    if augment:
        X = np.concatenate([X, np.ones((X.shape[0], 1), dtype=dtype)], axis=1)
    beta_mean = as_core_array(beta_mean, dtype, 2, "beta_mean")
    non_ref = as_class_indices(non_ref_classes, "non_ref_classes")
    if n_classes < 0:
        raise ValueError(f"n_classes must be >= 0, got {n_classes}")
    count_argument(n_classes, "n_classes")
    class_index(ref_class, n_classes, "ref_class")
    return _core.build_logits(X, beta_mean, non_ref, ref_class, n_classes)
