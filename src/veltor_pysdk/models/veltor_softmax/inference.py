"""Prediction with a fitted Bayesian softmax model.

Class probabilities, the most likely label of each row, and labels drawn
from the posterior predictive distribution. With num_posterior_samples = 1,
``veltor_softmax_predict_proba`` (and ``veltor_softmax_predict``) give the
probabilities at the posterior mean, without a draw: rng_seed is not used.
With S > 1 they average the probabilities over S draws of the weights from
the posterior. ``veltor_softmax_predict_samples`` always draws. The C++ core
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

A row of X holding NaN gets NaN probabilities (that row only), and so does a
finite row whose logits overflow to +inf: such a logit lies beyond the
working precision's range, maybe near another logit, maybe far above it, so
no probabilities can be given. (A logit of -inf below a finite largest one
gives its class probability 0, exact to rounding.) Such a row has no most
likely label and no label can be drawn for it: label prediction and label
sampling raise ValueError naming the row. X must hold real numbers
(masked, complex, date, text and mixed object arrays are refused), and in
float32 a feature value float32 cannot hold is refused rather than made
infinite.

The posterior record is read and checked by ``engine.record`` (shapes, class
indices, finite means and lower-triangular factors with a positive diagonal)
before the core touches it, and the call computes with a copy of what it
checked (the means, and the factors it draws from), so that another thread
writing into the record meanwhile cannot change its result. Its memory,
that copy included, is checked before anything is allocated (MemoryError
naming the call). The prediction itself is ``engine.prediction``'s, shared
with the estimator and Dask. A prediction can be interrupted (Ctrl-C
raises KeyboardInterrupt within a fraction of a second, and nothing is
returned).
"""

from __future__ import annotations

import numpy as np

from ...veltor_io import VeltorModel

# Bound for callers; the core computes the softmax itself.
from ...veltor_math import veltor_softmax  # noqa: F401
from .engine import memory, prediction, record
from .engine.arrays import features_view, int_argument
from .functions import kernels

__all__ = [
    "veltor_softmax_predict_proba",
    "veltor_softmax_predict",
    "veltor_softmax_predict_samples",
]

# The kernels of the earlier array-library version, under the names its
# callers reach them by (functions.kernels)
_logits_from_beta = kernels.logits_from_beta
_random_key = kernels.random_key


def _prepare(
    model: VeltorModel, X: object, num_posterior_samples: int, labels: bool = False
) -> prediction.Prepared:
    """Reads X and the record (checks and key reads in their fixed order),
    checks the memory the call needs, then snapshots and checks the
    posterior, checks X against it and converts X to the working
    precision (prediction.prepare)."""
    Xv = features_view(X)
    if Xv.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if num_posterior_samples < 1:
        raise ValueError("num_posterior_samples must be >= 1")
    stored = record.stored_posterior(record.params_of(model))
    return prediction.prepare(Xv, stored, num_posterior_samples, labels)


def veltor_softmax_predict_proba(
    model: VeltorModel, X: np.ndarray, num_posterior_samples: int, rng_seed: int
) -> np.ndarray:
    num_posterior_samples = int_argument(num_posterior_samples, "num_posterior_samples")
    rng_seed = int_argument(rng_seed, "rng_seed")
    prepared = _prepare(model, X, num_posterior_samples)
    return prediction.probabilities(prepared, num_posterior_samples, rng_seed)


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
    label_base = record.read_label_base(record.params_of(model), probs.shape[1])
    memory.require_labelling_memory(probs.shape[0])
    prediction.refuse_nan_row(prediction.first_nan_row(probs), "it has no most likely label")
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
    y0, nan_row = prediction.label_draws(prepared, num_posterior_samples, rng_seed)
    label_base = record.read_label_base(record.params_of(model), prepared.posterior.n_classes)
    prediction.refuse_nan_row(nan_row, "no label can be drawn for it")
    y0 += label_base
    return y0


veltor_softmax_predict_samples.__doc__ = (
    "veltor_softmax_predict_samples(model: VeltorModel, X: np.ndarray, "
    "int num_posterior_samples: int, int rng_seed: int) -> np.ndarray\n"
    "\n"
    "Draw label samples from the posterior predictive distribution."
)
