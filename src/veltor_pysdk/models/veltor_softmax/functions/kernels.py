"""The kernels that code written against the earlier array-library version
of the model reaches as ``learning._pg_expected_omega``,
``learning._pg_binary_update``, ``learning._build_logits``,
``learning._jax_dtype_from_numpy``, ``inference._logits_from_beta`` and
``inference._random_key``: defined here under public names, bound there under
those. Each keeps the documentation text and annotations of its earlier
signature; the core computes every number.

Reference-class logits: the (n, K) matrix whose column ref_class is 0 and
whose column non_ref_classes[i] is X_aug . beta_mean[i].
"""

from __future__ import annotations

import numpy as np

from .. import _core
from ..engine.arrays import (
    as_class_indices,
    as_core_array,
    class_index,
    count_argument,
    int_argument,
    kernel_dtype,
    working_dtype,
)


def jax_dtype_from_numpy(x: np.ndarray) -> jnp.dtype:
    return working_dtype(x)


jax_dtype_from_numpy.__doc__ = "_jax_dtype_from_numpy(x: np.ndarray) -> jnp.dtype"


def pg_expected_omega(c: jax.Array) -> jax.Array:
    c = np.asarray(c)
    dtype = kernel_dtype(c, "c")
    flat = np.ascontiguousarray(c, dtype=dtype).reshape(-1)
    return _core.pg_expected_omega(flat).reshape(c.shape)


pg_expected_omega.__doc__ = "_pg_expected_omega(c: jax.Array) -> jax.Array"


def pg_binary_update(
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


pg_binary_update.__doc__ = (
    "_pg_binary_update(Xa: jax.Array, z: jax.Array, offset: jax.Array, m0: jax.Array, "
    "prec0: jax.Array, m: jax.Array, S: jax.Array) -> tuple[jax.Array, jax.Array]"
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


def build_logits(
    X_aug: jax.Array,
    beta_mean: jax.Array,
    non_ref_classes: jax.Array,
    ref_class: int,
    n_classes: int,
) -> jax.Array:
    return reference_class_logits(
        X_aug, beta_mean, non_ref_classes, ref_class, n_classes, x_name="X_aug", augment=False
    )


build_logits.__doc__ = (
    "_build_logits(X_aug: jax.Array, beta_mean: jax.Array, non_ref_classes: jax.Array, "
    "int ref_class: int, int n_classes: int) -> jax.Array"
)


def logits_from_beta(
    X: jax.Array,
    beta_mean: jax.Array,
    non_ref_classes: np.ndarray,
    ref_class: int,
    n_classes: int,
) -> jax.Array:
    return reference_class_logits(
        X, beta_mean, non_ref_classes, ref_class, n_classes, x_name="X", augment=True
    )


logits_from_beta.__doc__ = (
    "_logits_from_beta(X: jax.Array, beta_mean: jax.Array, non_ref_classes: np.ndarray, "
    "int ref_class: int, int n_classes: int) -> jax.Array"
)


def random_key(seed: int) -> np.ndarray:
    """The key (two uint32 words) the core makes from an integer seed: the
    seed's 64-bit words in the shortest two's complement form, the first the
    key itself, the further ones folded in."""
    return _core.random_key(seed)
