"""Fitting and updating the Bayesian softmax model.

Every number is computed by the C++ core (``_core``) in the working precision
chosen by :func:`_jax_dtype_from_numpy`; this module converts arguments, runs
the checks and assembles the posterior record.
"""

from __future__ import annotations

from typing import Literal

import numpy as np

from ...veltor_io import VeltorModel
from . import _core
from ._arguments import (
    as_class_indices,
    as_core_array,
    class_index,
    int_argument,
    kernel_dtype,
    working_dtype,
)

__all__ = ["veltor_softmax_fit", "veltor_softmax_update"]


def _jax_dtype_from_numpy(x: np.ndarray) -> jnp.dtype:
    return working_dtype(x)


_jax_dtype_from_numpy.__doc__ = "_jax_dtype_from_numpy(x: np.ndarray) -> jnp.dtype"


def _pg_expected_omega(c: jax.Array) -> jax.Array:
    c = np.asarray(c)
    dtype = kernel_dtype(c, "c")
    flat = np.ascontiguousarray(c, dtype=dtype).reshape(-1)
    return _core.pg_expected_omega(flat).reshape(c.shape)


_pg_expected_omega.__doc__ = "_pg_expected_omega(c: jax.Array) -> jax.Array"


def _pg_binary_update(
    Xa: jax.Array,
    z: jax.Array,
    offset: jax.Array,
    m0: jax.Array,
    prec0: jax.Array,
    m: jax.Array,
    S: jax.Array,
) -> tuple[jax.Array, jax.Array]:
    Xa = np.asarray(Xa)
    dtype = kernel_dtype(Xa, "Xa")
    return _core.pg_binary_update(
        as_core_array(Xa, dtype, 2, "Xa"),
        as_core_array(z, dtype, 1, "z"),
        as_core_array(offset, dtype, 1, "offset"),
        as_core_array(m0, dtype, 1, "m0"),
        as_core_array(prec0, dtype, 2, "prec0"),
        as_core_array(m, dtype, 1, "m"),
        as_core_array(S, dtype, 2, "S"),
    )


_pg_binary_update.__doc__ = (
    "_pg_binary_update(Xa: jax.Array, z: jax.Array, offset: jax.Array, m0: jax.Array, "
    "prec0: jax.Array, m: jax.Array, S: jax.Array) -> tuple[jax.Array, jax.Array]"
)


def _build_logits(
    X_aug: jax.Array,
    beta_mean: jax.Array,
    non_ref_classes: jax.Array,
    ref_class: int,
    n_classes: int,
) -> jax.Array:
    ref_class = int_argument(ref_class, "ref_class")
    n_classes = int_argument(n_classes, "n_classes")
    X_aug = np.asarray(X_aug)
    dtype = kernel_dtype(X_aug, "X_aug")
    X_aug = as_core_array(X_aug, dtype, 2, "X_aug")
    beta_mean = as_core_array(beta_mean, dtype, 2, "beta_mean")
    non_ref = as_class_indices(non_ref_classes, "non_ref_classes")
    if n_classes < 0:
        raise ValueError(f"n_classes must be >= 0, got {n_classes}")
    if n_classes >= 2**63:
        raise MemoryError(f"n_classes {n_classes} is too large")
    class_index(ref_class, n_classes, "ref_class")
    return _core.build_logits(X_aug, beta_mean, non_ref, ref_class, n_classes)


_build_logits.__doc__ = (
    "_build_logits(X_aug: jax.Array, beta_mean: jax.Array, non_ref_classes: jax.Array, "
    "int ref_class: int, int n_classes: int) -> jax.Array"
)
