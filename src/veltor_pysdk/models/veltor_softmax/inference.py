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
label sampling raise ValueError naming the row. X must hold real numbers
(masked, complex, date, text and mixed object arrays are refused), and in
float32 a feature value float32 cannot hold is refused rather than made
infinite.

The posterior record is read and checked by posterior_record (shapes, class
indices, finite means and lower-triangular factors with a positive diagonal)
before the core touches it. A prediction can be interrupted (Ctrl-C raises
KeyboardInterrupt within a fraction of a second, and nothing is returned).
"""

from __future__ import annotations

import numpy as np

from ...veltor_io import VeltorModel

# Bound for callers; the core computes the softmax itself.
from ...veltor_math import veltor_softmax  # noqa: F401
from . import _core
from ._arguments import (
    INT64_MAX,
    features_bytes,
    int_argument,
    read_features,
    require_memory,
    working_features,
)
from ._logits import reference_class_logits
from .posterior_record import Posterior, check_features, read_label_base, read_posterior

__all__ = [
    "veltor_softmax_predict_proba",
    "veltor_softmax_predict",
    "veltor_softmax_predict_samples",
]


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


class _Prepared:
    """X in the working precision and the record's checked posterior."""

    __slots__ = ("X", "posterior")

    def __init__(self, X: np.ndarray, posterior: Posterior) -> None:
        self.X = X
        self.posterior = posterior

    def core_arguments(self, num_posterior_samples: int, rng_seed: int) -> tuple:
        """The arguments of the core's predict and predict_labels."""
        post = self.posterior
        return (
            self.X,
            post.beta_mean,
            post.beta_cov_chol,
            num_posterior_samples,
            post.non_ref,
            post.ref_class,
            post.n_classes,
            rng_seed,
        )


def _prepare(
    model: VeltorModel, X: object, num_posterior_samples: int, labels: bool = False
) -> _Prepared:
    """Reads X and the record (checks and key reads in their fixed order),
    checks them against each other and against the memory the call needs,
    then converts X to the working precision."""
    Xn = read_features(X)
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if num_posterior_samples < 1:
        raise ValueError("num_posterior_samples must be >= 1")
    post = read_posterior(model.params)
    check_features(Xn, post.beta_mean)
    _require_memory(X, Xn, post, num_posterior_samples, labels)
    return _Prepared(working_features(Xn, post.beta_mean.dtype.type), post)


def _require_memory(X: object, Xn: np.ndarray, post: Posterior, S: int, labels: bool) -> None:
    """MemoryError before anything is allocated when the call's arrays cannot
    fit: X's copies (features_bytes), the core's draws, buffers and result
    (for labels, also the most likely labels' argmax of the probabilities)."""
    if S > INT64_MAX:
        raise MemoryError(f"num_posterior_samples {S} is too large")
    n = Xn.shape[0]
    m, d_aug = post.beta_mean.shape
    dtype = post.beta_mean.dtype.type
    kept, transient = features_bytes(X, Xn, dtype)
    core = int(_core.predict_bytes(n, d_aug, m, post.n_classes, S, labels, dtype is np.float64))
    if labels:
        what = f"drawing {S} x {n} labels"
    else:
        what = f"predicting {n} rows with {S} samples"
    require_memory(kept + max(transient, core), what)


def _random_key(seed: int) -> np.ndarray:
    """The key (two uint32 words) the core makes from an integer seed: the
    seed's 64-bit words in the shortest two's complement form, the first the
    key itself, the further ones folded in."""
    return _core.random_key(seed)


def _raise_for_nan_row(row: int, what: str) -> None:
    if row >= 0:
        raise ValueError(
            f"row {row} of X has NaN class probabilities (NaN or infinite features, or "
            f"features so large that its logits overflow), so {what}"
        )


def _first_nan_row(probs: np.ndarray) -> int:
    """The first row of probs that is NaN (in every column, as the core
    writes it), or -1."""
    nan_rows = np.isnan(probs[:, 0])
    return int(np.argmax(nan_rows)) if nan_rows.any() else -1


def veltor_softmax_predict_proba(
    model: VeltorModel, X: np.ndarray, num_posterior_samples: int, rng_seed: int
) -> np.ndarray:
    num_posterior_samples = int_argument(num_posterior_samples, "num_posterior_samples")
    rng_seed = int_argument(rng_seed, "rng_seed")
    prepared = _prepare(model, X, num_posterior_samples)
    # with one sample the posterior mean is used, without a draw (the seed is unused)
    return _core.predict(*prepared.core_arguments(num_posterior_samples, rng_seed))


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
    label_base = read_label_base(model.params, probs.shape[1])
    n = probs.shape[0]
    require_memory(9 * n, f"labelling {n} rows")  # the labels and a NaN mark per row
    _raise_for_nan_row(_first_nan_row(probs), "it has no most likely label")
    # argmax takes the lowest class index on ties
    labels = np.argmax(probs, axis=1).astype(np.int64, copy=False)
    labels += label_base
    return labels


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
    prepared = _prepare(model, X, num_posterior_samples, labels=True)
    # the weights from the first key of a split of the seed's key, the labels
    # of draw s from key s of a split of the second
    y0, nan_row = _core.predict_labels(*prepared.core_arguments(num_posterior_samples, rng_seed))
    label_base = read_label_base(model.params, prepared.posterior.n_classes)
    _raise_for_nan_row(nan_row, "no label can be drawn for it")
    y0 += label_base
    return y0


veltor_softmax_predict_samples.__doc__ = (
    "veltor_softmax_predict_samples(model: VeltorModel, X: np.ndarray, "
    "int num_posterior_samples: int, int rng_seed: int) -> np.ndarray\n"
    "\n"
    "Draw label samples from the posterior predictive distribution."
)
