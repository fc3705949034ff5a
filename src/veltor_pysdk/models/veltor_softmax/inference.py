"""Prediction with a fitted Bayesian softmax model.

Class probabilities (at the posterior mean for one sample, averaged over
Monte Carlo draws of the weights for several), the most likely label of each
row, and labels drawn from the posterior predictive distribution. The C++ core
(``_core``) computes every number, the softmax included (row maximum
subtracted); this module converts the arguments, reads and checks the
posterior record, and makes the random keys.

Working precision T: float32 records compute in float32; float64 records in
float64 while the 64-bit switch (``veltor_pysdk.config.jax_enable_x64``) is
on, else in float32. X is read as float64 and converted to T; an array of
float16, float32 or float64 goes to T directly, which rounds the same (float64
holds its values exactly) and copies nothing when it is already C-contiguous T.

Random numbers: the core's Philox-4x32-10 generator. ``rng_seed`` may be any
Python integer; it is written as the 64-bit words of its shortest two's
complement form (one word for seeds in the int64 range, which is the key
itself) and the further words are folded into the key, so no two seeds share
a key by construction. A key is split into independent keys; weight draws are
mean + L.eps with eps the standard normal numbers of one key for the shape
(S, K-1, d_aug). The same seed and shapes give bitwise the same draws, for any
number of threads, and the draws do not depend on X.

A row of X holding NaN gets NaN probabilities (that row only). Such a row has
no most likely label and no label can be drawn for it: label prediction and
label sampling raise ValueError naming the row.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from ... import config
from ...veltor_io import VeltorModel

# Bound for callers; the core computes the softmax itself.
from ...veltor_math import veltor_softmax  # noqa: F401
from . import _core
from ._arguments import (
    int_argument,
    read_features,
    reference_class_logits,
    require_memory,
)
from .posterior_record import read_int, read_int_array

__all__ = [
    "veltor_softmax_predict_proba",
    "veltor_softmax_predict",
    "veltor_softmax_predict_samples",
]

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_WORD_MASK = 2**64 - 1


def _logits_from_beta(
    X: jax.Array,
    beta_mean: jax.Array,
    non_ref_classes: np.ndarray,
    ref_class: int,
    n_classes: int,
) -> jax.Array:
    return reference_class_logits(
        X, beta_mean, non_ref_classes, ref_class, n_classes, x_name="X", augment=True
    )


_logits_from_beta.__doc__ = (
    "_logits_from_beta(X: jax.Array, beta_mean: jax.Array, non_ref_classes: np.ndarray, "
    "int ref_class: int, int n_classes: int) -> jax.Array"
)


class _Posterior(NamedTuple):
    """The record's posterior and X, converted to the working precision and checked."""

    n_classes: int
    ref_class: int
    non_ref: np.ndarray  # int64 (K-1,)
    beta_mean: np.ndarray  # T (K-1, d_aug)
    beta_cov_chol: np.ndarray  # T (K-1, d_aug, d_aug)
    X: np.ndarray  # T (n, d_aug-1)


def _working_dtype(beta_mean: np.ndarray) -> type:
    """T of a stored beta_mean, as an array library's default conversion gives
    it: float32 stays float32, float64 (and any other real type) is float64
    while the 64-bit switch is on and float32 otherwise; float16 computes in
    float32, the narrowest type the core has."""
    if beta_mean.dtype in (np.float32, np.float16):
        return np.float32
    if np.issubdtype(beta_mean.dtype, np.complexfloating):
        raise TypeError(f"beta_mean must hold real numbers, got dtype {beta_mean.dtype}")
    return np.float64 if config.jax_enable_x64 else np.float32


def _check_posterior(post: _Posterior) -> None:
    """The record against itself and against X: every shape and class index the
    core relies on, with a message naming the entry."""
    K, ref_class, non_ref = post.n_classes, post.ref_class, post.non_ref
    beta_mean, chol, X = post.beta_mean, post.beta_cov_chol, post.X
    if beta_mean.ndim != 2 or beta_mean.shape[1] < 1:
        raise ValueError(
            f"beta_mean must have shape (K-1, d_aug) with d_aug >= 1, got {beta_mean.shape}"
        )
    if not 0 <= ref_class < K:
        raise ValueError(f"ref_class {ref_class} is out of range for n_classes {K}")
    if non_ref.shape != (K - 1,):
        raise ValueError(
            f"non_ref_classes has shape {non_ref.shape} but n_classes is {K}: expected ({K - 1},)"
        )
    for i, c in enumerate(non_ref.tolist()):
        if not 0 <= c < K:
            raise ValueError(f"non_ref_classes[{i}] = {c} is out of range for n_classes {K}")
        if c == ref_class:
            raise ValueError(f"non_ref_classes[{i}] = {c} is the reference class")
    classes, counts = np.unique(non_ref, return_counts=True)
    if (counts > 1).any():
        raise ValueError(f"non_ref_classes holds class {classes[counts > 1][0]} more than once")
    d_aug = beta_mean.shape[1]
    if beta_mean.shape[0] != K - 1:
        raise ValueError(
            f"beta_mean has shape {beta_mean.shape} but n_classes is {K}: "
            f"expected ({K - 1}, {d_aug})"
        )
    if chol.shape != (K - 1, d_aug, d_aug):
        raise ValueError(
            f"beta_cov_chol has shape {chol.shape} but beta_mean has shape {beta_mean.shape}: "
            f"expected ({K - 1}, {d_aug}, {d_aug})"
        )
    if X.shape[1] != d_aug - 1:
        raise ValueError(
            f"X has shape {X.shape} but the model has {d_aug - 1} features "
            f"(beta_mean has shape {beta_mean.shape})"
        )


def _prepare(model: VeltorModel, X: np.ndarray, num_posterior_samples: int) -> _Posterior:
    """Reads X and the record (checks and key reads in their fixed order),
    then checks them against each other."""
    Xn = read_features(X)
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if num_posterior_samples < 1:
        raise ValueError("num_posterior_samples must be >= 1")
    params = model.params
    n_classes = read_int(params, "n_classes")
    ref_class = read_int(params, "ref_class")
    non_ref = np.ascontiguousarray(read_int_array(params, "non_ref_classes"))
    beta_mean = np.asarray(params["beta_mean"])
    dtype = _working_dtype(beta_mean)
    beta_mean = np.ascontiguousarray(beta_mean, dtype=dtype)
    beta_cov_chol = np.ascontiguousarray(params["beta_cov_chol"], dtype=dtype)
    Xj = np.ascontiguousarray(Xn, dtype=dtype)
    post = _Posterior(n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, Xj)
    _check_posterior(post)
    return post


def _require_memory(post: _Posterior, S: int, labels: bool) -> None:
    """MemoryError before anything is allocated when the call's arrays cannot fit:
    the S weight draws, and either the (n, K) probabilities with their running
    sums or the (S, n) labels with their S keys."""
    if S > _INT64_MAX:
        raise MemoryError(f"num_posterior_samples {S} is too large")
    n, (m, d_aug) = post.X.shape[0], post.beta_mean.shape
    item = post.beta_mean.itemsize
    draws = S * m * d_aug * item if S > 1 or labels else 0
    if labels:
        nbytes, what = draws + S * (n + 1) * 8, f"drawing {S} x {n} labels"
    else:
        nbytes = draws + n * post.n_classes * (item + 8)
        what = f"predicting {n} rows with {S} samples"
    require_memory(nbytes, what)


def _seed_words(seed: int) -> np.ndarray:
    """The little-endian 64-bit words of the shortest two's complement form of
    `seed` (any Python int); the core turns them into a key."""
    words = []
    while True:
        words.append(seed & _WORD_MASK)
        if _INT64_MIN <= seed <= _INT64_MAX:
            return np.array(words, dtype=np.uint64)
        seed >>= 64


def _random_key(seed: int) -> np.ndarray:
    return _core.random_key(_seed_words(seed))


def _raise_for_nan_rows(bad_rows: np.ndarray, what: str) -> None:
    if bad_rows.any():
        row = int(np.argmax(bad_rows))
        raise ValueError(
            f"row {row} of X has NaN class probabilities (NaN or infinite features), so {what}"
        )


def veltor_softmax_predict_proba(
    model: VeltorModel, X: np.ndarray, num_posterior_samples: int, rng_seed: int
) -> np.ndarray:
    num_posterior_samples = int_argument(num_posterior_samples, "num_posterior_samples")
    rng_seed = int_argument(rng_seed, "rng_seed")
    post = _prepare(model, X, num_posterior_samples)
    _require_memory(post, num_posterior_samples, labels=False)
    if num_posterior_samples == 1:
        weights = post.beta_mean  # the posterior mean; no draw, the seed is unused
    else:
        weights = _core.draw_weights(
            post.beta_mean, post.beta_cov_chol, _random_key(rng_seed), num_posterior_samples
        )
    return _core.predict_proba(
        post.X, weights, num_posterior_samples, post.non_ref, post.ref_class, post.n_classes
    )


veltor_softmax_predict_proba.__doc__ = (
    "veltor_softmax_predict_proba(model: VeltorModel, X: np.ndarray, "
    "int num_posterior_samples: int, int rng_seed: int) -> np.ndarray\n"
    "\n"
    "Predict class probabilities for Bayesian multinomial softmax regression."
)


def veltor_softmax_predict(
    model: VeltorModel, X: np.ndarray, num_posterior_samples: int, rng_seed: int
) -> np.ndarray:
    probs = veltor_softmax_predict_proba(model, X, num_posterior_samples, rng_seed)
    label_base = read_int(model.params, "label_base")
    _raise_for_nan_rows(np.isnan(probs).any(axis=1), "it has no most likely label")
    # argmax takes the lowest class index on ties
    return np.argmax(probs, axis=1).astype(np.int64) + label_base


veltor_softmax_predict.__doc__ = (
    "veltor_softmax_predict(model: VeltorModel, X: np.ndarray, "
    "int num_posterior_samples: int, int rng_seed: int) -> np.ndarray\n"
    "\n"
    "Predict the most likely class label for each row of X."
)


def veltor_softmax_predict_samples(
    model: VeltorModel, X: np.ndarray, num_posterior_samples: int, rng_seed: int
) -> np.ndarray:
    num_posterior_samples = int_argument(num_posterior_samples, "num_posterior_samples")
    rng_seed = int_argument(rng_seed, "rng_seed")
    post = _prepare(model, X, num_posterior_samples)
    _require_memory(post, num_posterior_samples, labels=True)
    key_eps, key_cat = _core.split_key(_random_key(rng_seed), 2)
    weights = _core.draw_weights(post.beta_mean, post.beta_cov_chol, key_eps, num_posterior_samples)
    y0 = _core.sample_labels(
        post.X,
        weights,
        num_posterior_samples,
        post.non_ref,
        post.ref_class,
        post.n_classes,
        _core.split_key(key_cat, num_posterior_samples),
    )
    label_base = read_int(model.params, "label_base")
    _raise_for_nan_rows((y0 < 0).any(axis=0), "no label can be drawn for it")
    y0 += label_base
    return y0


veltor_softmax_predict_samples.__doc__ = (
    "veltor_softmax_predict_samples(model: VeltorModel, X: np.ndarray, "
    "int num_posterior_samples: int, int rng_seed: int) -> np.ndarray\n"
    "\n"
    "Draw label samples from the posterior predictive distribution."
)
