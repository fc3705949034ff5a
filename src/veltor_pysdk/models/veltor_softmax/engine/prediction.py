"""Predictions from a checked posterior: the only place that calls the core's
predictions, for the model functions, the estimator and Dask's blocks.

With one sample the probabilities are the plug-in ones, at the posterior
mean (no draw; the seed is unused); with S samples they are the Monte Carlo
average over S weight draws from the seed's key (the core's Philox-4x32-10
generator: the same seed and shapes give bitwise the same draws for any
number of threads, and the draws do not depend on X). Label draws take the
weights from the first key of a split of the seed's key and the labels of
draw s from key s of a split of the second. A row of X whose probabilities
are NaN (NaN features, or logits that overflow) has no most likely label
and no label can be drawn for it: refuse_nan_row names it.

The callers read the record (``record.stored_posterior``) in their own
precision: the model functions by the 64-bit switch, the estimator by the
stored means; prepare counts the memory of the whole call, the posterior's
snapshot included, before it makes the snapshot (the means, and the
factors when the call draws from them) and converts X.

Rows come dense or, for the estimator, as a scipy.sparse matrix: sparse rows
are read as CSR rows (``csr``) and the core computes their logits from the
non-zeros, with the same weight draws, averaging and random numbers as the
same rows dense (cpp/include/veltor/predict.hpp), so that both give the same
probabilities to rounding and the same labels. Nothing of size n x d is
formed for them.

Draws from the posterior (the estimator's posterior="mcmc") take the place
of the Gaussian's weight draws: the probabilities are the average of the
softmax over the stored draws (all of them, or a number of them evenly
spaced over the chains), and a label draw takes one stored draw picked at
random, then a label per row from its probabilities.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np

from .. import _core
from .arrays import as_float_values, is_scipy_sparse, working_features
from .memory import (
    MEMORY_PROBE_BYTES,
    require_csr_prediction_memory,
    require_memory,
    require_prediction_memory,
)
from .record import (
    Posterior,
    StoredPosterior,
    check_features,
    read_int,
    read_posterior,
    stored_posterior,
    stored_precision,
)
from .seeds import numpy_generator


class Prepared(NamedTuple):
    """X in the working precision (an array, or csr.CsrParts for sparse
    rows) and the record's checked posterior."""

    X: Any
    posterior: Posterior
    sparse: bool = False

    def core_arguments(self, num_samples: int, seed: int) -> tuple:
        """The arguments of the core's predict and predict_labels (csr_predict
        and csr_predict_labels for sparse rows)."""
        post = self.posterior
        return (
            *(self.X if self.sparse else (self.X,)),
            post.beta_mean,
            post.beta_cov_chol,
            num_samples,
            post.non_ref,
            post.ref_class,
            post.n_classes,
            seed,
        )

    def mean_probabilities(self, weights: np.ndarray, num_samples: int) -> np.ndarray:
        """(n, K) mean over num_samples weight draws (stacked (S (K - 1),
        d_aug)) of each row's probabilities."""
        post = self.posterior
        layout = (num_samples, post.non_ref, post.ref_class, post.n_classes)
        if self.sparse:
            return _core.csr_predict_proba(*self.X, weights, *layout)
        return _core.predict_proba(self.X, weights, *layout)

    def labels(self, weights: np.ndarray, num_samples: int, labels_key) -> tuple[np.ndarray, int]:
        """(labels (S, n), the first row with NaN probabilities or -1) under
        num_samples weight draws, draw s's labels from key s of a split of
        labels_key."""
        post = self.posterior
        layout = (num_samples, post.non_ref, post.ref_class, post.n_classes, labels_key)
        if self.sparse:
            return _core.csr_sample_labels(*self.X, weights, *layout)
        return _core.sample_labels(self.X, weights, *layout)


def prepare(
    Xv, stored: StoredPosterior, num_samples: int, labels: bool = False
) -> Prepared:
    """X's view (arrays.features_view, 2-d; or a scipy.sparse matrix) and
    the stored posterior ready for a prediction of num_samples samples (of
    labels, or of probabilities): MemoryError before anything is allocated
    when the call cannot fit, then the posterior's snapshot (the factors
    copied when the call draws from them; checked), X's feature count
    checked against it, and X in the posterior's precision (refusing values
    float32 cannot hold; sparse rows read as CSR rows)."""
    if is_scipy_sparse(Xv):
        from . import csr  # scipy: X is a scipy.sparse matrix already

        require_csr_prediction_memory(Xv, stored, num_samples, labels)
        post = stored.snapshot(factors=labels or num_samples > 1)
        check_features(Xv, post.beta_mean)
        return Prepared(csr.csr_parts(Xv, post.beta_mean.dtype), post, True)
    require_prediction_memory(Xv, stored, num_samples, labels)
    post = stored.snapshot(factors=labels or num_samples > 1)
    check_features(Xv, post.beta_mean)
    return Prepared(working_features(as_float_values(Xv), post.beta_mean.dtype.type), post)


def probabilities(prepared: Prepared, num_samples: int, seed: int) -> np.ndarray:
    """(n, K) class probabilities: plug-in for one sample, else Monte Carlo."""
    predict = _core.csr_predict if prepared.sparse else _core.predict
    return predict(*prepared.core_arguments(num_samples, seed))


def label_draws(prepared: Prepared, num_samples: int, seed: int) -> tuple[np.ndarray, int]:
    """(labels (S, n) as class indices, the first row with NaN probabilities or -1)."""
    predict_labels = _core.csr_predict_labels if prepared.sparse else _core.predict_labels
    return predict_labels(*prepared.core_arguments(num_samples, seed))


def first_nan_row(probs: np.ndarray) -> int:
    """The first row of probs that is NaN (in every column, as the core
    writes it), or -1."""
    col = probs[:, 0]
    # probabilities lie in [0, 1] or are NaN, so their sum is NaN only when
    # one is; a single row is read directly (a reduction costs microseconds)
    if not math.isnan(col[0] if col.shape[0] == 1 else col.sum()):
        return -1
    return int(np.argmax(np.isnan(col)))


def refuse_nan_row(row: int, what: str) -> None:
    """ValueError naming `row` (unless it is -1), ending "so `what`"."""
    if row >= 0:
        raise ValueError(
            f"row {row} of X has NaN class probabilities (NaN or infinite features, or "
            f"features so large that its logits overflow), so {what}"
        )


# ---------------------------------------------------------------------------
# The estimator's predictions: the record read in its stored precision, X
# already checked and in that precision, the record's own seed
# ---------------------------------------------------------------------------


def record_probabilities(
    params: Mapping[str, Any], X: np.ndarray, num_samples: int, what: str
) -> np.ndarray:
    """Probabilities at the posterior mean (num_samples 1) or averaged over
    num_samples weight draws from the record's seed. ValueError (ending
    "so `what`") for a row whose probabilities are NaN: X is finite, so its
    logits overflowed."""
    probs = _stored_prediction(_core.predict_stored, params, X, num_samples, None)
    if probs is None:
        stored = stored_posterior(params, stored_precision)
        seed = read_int(params, "rng_seed")
        probs = probabilities(prepare(X, stored, num_samples), num_samples, seed)
    refuse_nan_row(first_nan_row(probs), what)
    return probs


def record_label_draws(
    params: Mapping[str, Any], X: np.ndarray, n_draws: int, seed: int
) -> np.ndarray:
    """(n_draws, n) class indices drawn from the posterior predictive;
    ValueError for a row whose probabilities are NaN (see record_probabilities)."""
    drawn = _stored_prediction(_core.predict_labels_stored, params, X, n_draws, seed)
    if drawn is None:
        stored = stored_posterior(params, stored_precision)
        drawn = label_draws(prepare(X, stored, n_draws, labels=True), n_draws, seed)
    labels, nan_row = drawn
    refuse_nan_row(nan_row, "no label can be drawn for it")
    return labels


def _stored_prediction(predict_stored, params, X: np.ndarray, num_samples: int, seed):
    """The prediction of a small record of the plain kind a fit stores, in
    one core call (predict_stored or predict_labels_stored: the record read,
    its posterior copied and checked there, bitwise the general path's
    result), from `seed` or, when it is None, the record's rng_seed, for X
    a C-contiguous array of float32 or float64. None for other X, and when
    the core declines the call: the general path then reads and checks the
    record, naming what is wrong."""
    dtype = X.dtype
    if not (
        type(X) is np.ndarray
        and X.flags.c_contiguous
        and dtype.type in (np.float32, np.float64)
        and dtype.isnative
        and num_samples < 2**62
    ):
        return None
    return predict_stored(X, params, num_samples, seed, MEMORY_PROBE_BYTES)


def record_logits(params: Mapping[str, Any], X: np.ndarray) -> np.ndarray:
    """(n, K) posterior-mean logits, the reference class's column 0."""
    post = read_posterior(params, stored_precision, factors=False)
    check_features(X, post.beta_mean)
    n, d_aug = X.shape[0], post.beta_mean.shape[1]
    # X in the working precision, X with its column of ones, and the logits
    itemsize = post.beta_mean.dtype.itemsize
    require_memory(itemsize * n * (2 * d_aug + post.n_classes), f"the logits of {n} rows")
    X = working_features(X, post.beta_mean.dtype.type)
    X_aug = np.concatenate([X, np.ones((X.shape[0], 1), dtype=X.dtype)], axis=1)
    return _core.build_logits(X_aug, post.beta_mean, post.non_ref, post.ref_class, post.n_classes)


def record_class_rows(params: Mapping[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """(coef (K, d), intercept (K,)) of the posterior means, the reference
    class's row 0."""
    post = read_posterior(params, stored_precision, factors=False)
    return class_rows_of(post.beta_mean, post.non_ref, post.n_classes)


def class_rows_of(
    beta_mean: np.ndarray, non_ref: np.ndarray, n_classes: int
) -> tuple[np.ndarray, np.ndarray]:
    """(coef (K, d), intercept (K,)) of class rows' means (m, d + 1), bias
    last, placed at their classes non_ref; 0 for the classes without a row."""
    coef = np.zeros((n_classes, beta_mean.shape[1] - 1), dtype=beta_mean.dtype)
    intercept = np.zeros(n_classes, dtype=beta_mean.dtype)
    coef[non_ref] = beta_mean[:, :-1]
    intercept[non_ref] = beta_mean[:, -1]
    return coef, intercept


# ---------------------------------------------------------------------------
# Predictions from stored draws of the posterior: the estimator's
# posterior="mcmc"
# ---------------------------------------------------------------------------


def checked_draws(draws: object, post: Posterior) -> np.ndarray:
    """Draws (S, K - 1, d_aug) of the record's posterior: of its precision
    and shape, S >= 1, finite (ValueError otherwise)."""
    draws = np.asarray(draws)
    m, d_aug = post.beta_mean.shape
    if draws.ndim != 3 or draws.shape[0] < 1 or draws.shape[1:] != (m, d_aug):
        raise ValueError(
            f"posterior_draws_ has shape {draws.shape} but the model has {m} class rows of "
            f"{d_aug} coefficients: expected (draws >= 1, {m}, {d_aug})"
        )
    if draws.dtype != post.beta_mean.dtype:
        raise ValueError(
            f"posterior_draws_ is {draws.dtype} but the model's means are {post.beta_mean.dtype}"
        )
    if not np.isfinite(draws).all():
        raise ValueError("posterior_draws_ holds values that are not finite")
    return draws


def spread_draws(S: int, count: int) -> np.ndarray:
    """Indices of `count` of S draws, evenly spaced (every draw when count >= S)."""
    if count >= S:
        return np.arange(S)
    return np.round(np.linspace(0, S - 1, count)).astype(np.int64)


def _stacked(draws: np.ndarray, which: np.ndarray | None) -> np.ndarray:
    """The draws (all, or those indexed by `which`) as the core's weight
    stack (S (K - 1), d_aug)."""
    picked = draws if which is None else draws[which]
    return np.ascontiguousarray(picked).reshape(-1, draws.shape[2])


def draw_probabilities(
    params: Mapping[str, Any], draws: object, X: np.ndarray, num_samples: int, what: str
) -> np.ndarray:
    """(n, K) probabilities averaged over the stored draws: all of them when
    num_samples is 1 or at least their number, else num_samples of them
    evenly spaced (spread_draws). ValueError (ending "so `what`") for a row
    whose probabilities are NaN, as record_probabilities."""
    stored = stored_posterior(params, stored_precision)
    S = np.shape(draws)[0] if np.ndim(draws) == 3 else 0
    which = None if num_samples == 1 or num_samples >= S else spread_draws(S, num_samples)
    count = S if which is None else which.shape[0]
    # the memory of a Monte Carlo call of as many draws: the stack of weights
    prepared = prepare(X, stored, max(count, 1))
    draws = checked_draws(draws, prepared.posterior)
    probs = prepared.mean_probabilities(_stacked(draws, which), count)
    refuse_nan_row(first_nan_row(probs), what)
    return probs


def draw_labels(
    params: Mapping[str, Any], draws: object, X: np.ndarray, n_draws: int, seed: int
) -> np.ndarray:
    """(n_draws, n) class indices drawn from the posterior predictive: for
    each, a stored draw picked uniformly at random (NumPy's generator of the
    seed's key) and a label per row from its probabilities (the core's
    generator, with key 1 of a split of the seed's key). ValueError for a row
    whose probabilities are NaN."""
    stored = stored_posterior(params, stored_precision)
    prepared = prepare(X, stored, n_draws, labels=True)
    draws = checked_draws(draws, prepared.posterior)
    which = numpy_generator(seed).integers(0, draws.shape[0], n_draws)
    labels_key = _core.split_key(_core.random_key(seed), 2)[1]
    labels, nan_row = prepared.labels(_stacked(draws, which), n_draws, labels_key)
    refuse_nan_row(nan_row, "no label can be drawn for it")
    return labels


def draw_logits(probs: np.ndarray, ref_class: int) -> np.ndarray:
    """Logits of averaged probabilities: their logarithms less the reference
    class's (so that the largest is the most likely class); without a
    reference class (ref_class < 0, a diagonal posterior), the logarithms."""
    logs = np.log(np.maximum(probs, np.finfo(probs.dtype).tiny))
    return logs - logs[:, [ref_class]] if ref_class >= 0 else logs
