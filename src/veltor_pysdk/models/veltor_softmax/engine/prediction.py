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
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np

from .. import _core
from .arrays import as_float_values, working_features
from .memory import require_memory, require_prediction_memory
from .record import (
    Posterior,
    StoredPosterior,
    check_features,
    read_int,
    read_posterior,
    stored_posterior,
    stored_precision,
)


class Prepared(NamedTuple):
    """X in the working precision and the record's checked posterior."""

    X: np.ndarray
    posterior: Posterior

    def core_arguments(self, num_samples: int, seed: int) -> tuple:
        """The arguments of the core's predict and predict_labels."""
        post = self.posterior
        return (
            self.X,
            post.beta_mean,
            post.beta_cov_chol,
            num_samples,
            post.non_ref,
            post.ref_class,
            post.n_classes,
            seed,
        )


def prepare(
    Xv: np.ndarray, stored: StoredPosterior, num_samples: int, labels: bool = False
) -> Prepared:
    """X's view (arrays.features_view, 2-d) and the stored posterior ready
    for a prediction of num_samples samples (of labels, or of
    probabilities): MemoryError before anything is allocated when the call
    cannot fit, then the posterior's snapshot (the factors copied when the
    call draws from them; checked), X's feature count checked against it,
    and X in the posterior's precision (refusing values float32 cannot
    hold)."""
    require_prediction_memory(Xv, stored, num_samples, labels)
    post = stored.snapshot(factors=labels or num_samples > 1)
    check_features(Xv, post.beta_mean)
    return Prepared(working_features(as_float_values(Xv), post.beta_mean.dtype.type), post)


def probabilities(prepared: Prepared, num_samples: int, seed: int) -> np.ndarray:
    """(n, K) class probabilities: plug-in for one sample, else Monte Carlo."""
    return _core.predict(*prepared.core_arguments(num_samples, seed))


def label_draws(prepared: Prepared, num_samples: int, seed: int) -> tuple[np.ndarray, int]:
    """(labels (S, n) as class indices, the first row with NaN probabilities or -1)."""
    return _core.predict_labels(*prepared.core_arguments(num_samples, seed))


def first_nan_row(probs: np.ndarray) -> int:
    """The first row of probs that is NaN (in every column, as the core
    writes it), or -1."""
    nan_rows = np.isnan(probs[:, 0])
    return int(np.argmax(nan_rows)) if nan_rows.any() else -1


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
    stored = stored_posterior(params, stored_precision)
    labels, nan_row = label_draws(prepare(X, stored, n_draws, labels=True), n_draws, seed)
    refuse_nan_row(nan_row, "no label can be drawn for it")
    return labels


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
    K, d_aug = post.n_classes, post.beta_mean.shape[1]
    coef = np.zeros((K, d_aug - 1), dtype=post.beta_mean.dtype)
    intercept = np.zeros(K, dtype=post.beta_mean.dtype)
    coef[post.non_ref] = post.beta_mean[:, :-1]
    intercept[post.non_ref] = post.beta_mean[:, -1]
    return coef, intercept
