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

A fit's seed beyond the int64 range is kept as its key (seed_scalar).

Readers take the record from ``model.params`` (params_of) and look entries up
by subscripting (entry), and convert scalars through NumPy with an explicit
type, so a plain number or a one-element array reads the same as the 0-d
array the writers store. A missing entry raises MissingEntry, which is both
the KeyError carrying the key that the model functions document and a
ValueError naming the entry, as every other refusal of a record; a model
without ``params`` (a record passed as the model, say), or a ``params`` that
cannot be read by key, raise the same way (NotAModel, UnreadableRecord).

Every reader of the posterior (the update and each prediction) checks it with
check_posterior before the core touches it, in O(K d_aug^2): the shapes of the
entries against each other, the class indices, and the values, so that a
hand-edited or damaged record is refused with a ValueError naming the entry
instead of being predicted with or written back.

A snapshot rule makes a call see one record whatever other threads write
into its arrays meanwhile (the core runs without the GIL): a reader copies
what it computes with (the class list always; the means, in the working
precision; the factors when it draws from them or writes them back), then
checks the copy and computes with the copy. An entry a call only checks
(the factors of a posterior-mean prediction) is checked where it is; the
call's numbers do not depend on it. stored_posterior reads the entries
without copying the factors, so that the caller can count the snapshot's
memory (StoredPosterior.snapshot_bytes) before it is made; read_posterior is
the two steps in one. It is the one reader of a posterior, whatever precision
its caller computes in (prediction_precision for the model functions,
stored_precision for the estimator, a type for an export); check_record is
the one checker of a whole record, which model files run when they save or
load one.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any, NamedTuple

import numpy as np

from .... import config
from ....veltor_io import VeltorModel
from .. import _core
from . import hyperparameters
from .arrays import INT64_MAX, INT64_MIN, is_native, real_array, to_working
from .hyperparameters import Hyperparameters
from .prior import DiagonalPrior
from .seeds import seed_key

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


def seed_scalar(seed: int) -> np.ndarray:
    """The fit's seed as the record keeps it: a seed in the int64 range as it
    is, a larger one by its key (seed_key) read as an int64, which as a seed
    has the same key and so draws the same numbers."""
    seed = int(seed)
    if not INT64_MIN <= seed <= INT64_MAX:
        seed = seed_key(seed)
        if seed > INT64_MAX:
            seed -= 2**64
    return int_scalar(seed)


def float_scalar(value: float) -> np.ndarray:
    return np.array(value, dtype=np.float64)


class MissingEntry(KeyError, ValueError):
    """A record without one of its entries: the KeyError carrying the key
    (``args == (key,)``) and a ValueError naming the entry."""

    def __str__(self) -> str:
        return f"the record has no entry {self.args[0]!r}"


class UnreadableRecord(TypeError, ValueError):
    """A model whose ``params`` cannot be read by key (None, say): the
    TypeError subscripting raises, and a ValueError saying so."""


class NotAModel(AttributeError, TypeError):
    """A model argument without ``params``: the AttributeError of reading
    it, and the TypeError of an argument of the wrong type."""


def params_of(model: object) -> Mapping[str, Any]:
    """``model.params``, the record of a model (any object that has one);
    NotAModel when there is none."""
    try:
        return model.params
    except AttributeError:
        shown = "a record" if isinstance(model, Mapping) else f"a {type(model).__name__}"
        raise NotAModel(
            f"model must be a VeltorModel (an object whose params is the posterior record), "
            f"got {shown}"
            + (
                f"; wrap a record as VeltorModel(model_type={MODEL_TYPE!r}, params=record)"
                if isinstance(model, Mapping)
                else ""
            )
        ) from None


# A record of a diagonal posterior (engine.diagonal: beta_var in place of
# beta_cov_chol), which only the estimator reads.
DIAGONAL_REFUSAL = (
    "the model holds a diagonal posterior (beta_var, from VeltorSoftmaxClassifier("
    "covariance='diagonal')), which this call cannot use: it needs the full covariance "
    "factors beta_cov_chol; predict with the estimator, or fit with another covariance"
)


def _has(params: Mapping[str, Any], key: str) -> bool:
    try:
        return key in params
    except TypeError:
        return False


def entry(params: Mapping[str, Any], key: str) -> Any:
    """The record's entry `key`, by subscripting: MissingEntry when there is
    none, UnreadableRecord when ``params`` cannot be read by key."""
    try:
        return params[key]
    except KeyError:
        if key == "beta_cov_chol" and _has(params, "beta_var"):
            raise ValueError(DIAGONAL_REFUSAL) from None
        raise MissingEntry(key) from None
    except (TypeError, IndexError):
        if isinstance(params, Mapping):
            raise
        raise UnreadableRecord(
            f"model.params must be the record, a mapping of its entries by name, got "
            f"{type(params).__name__}: {params!r:.60}"
        ) from None


def read_int(params: Mapping[str, Any], key: str) -> int:
    """A scalar integer entry as a Python int."""
    value = entry(params, key)
    if type(value) is np.ndarray and value.dtype.type is np.int64 and value.shape == ():
        return int(value)
    return int(np.asarray(value, dtype=np.int64).item())


def check_largest_label(label_base: int, n_classes: int) -> None:
    """ValueError when the largest label, label_base + n_classes - 1, does
    not fit in int64 (the labels would wrap around to negative ones)."""
    if label_base + n_classes - 1 > INT64_MAX:
        raise ValueError(
            f"label_base {label_base} is too large for {n_classes} classes: the largest "
            f"label, label_base + n_classes - 1, must be at most {INT64_MAX}"
        )


def read_label_base(params: Mapping[str, Any], n_classes: int) -> int:
    """label_base, checked against the n_classes classes it labels (check_largest_label)."""
    label_base = read_int(params, "label_base")
    check_largest_label(label_base, n_classes)
    return label_base


def read_float(params: Mapping[str, Any], key: str) -> float:
    """A scalar real entry as a Python float."""
    value = entry(params, key)
    if type(value) is np.ndarray and value.dtype.type is np.float64 and value.shape == ():
        return float(value)
    return float(np.asarray(value, dtype=np.float64).item())


def read_prior(params: Mapping[str, Any]) -> DiagonalPrior:
    """The fresh prior of the record's settings: w_loc, w_scale, b_loc and
    b_scale, read in this order."""
    return DiagonalPrior(
        read_float(params, "w_loc"),
        read_float(params, "w_scale"),
        read_float(params, "b_loc"),
        read_float(params, "b_scale"),
    )


def read_int_array(params: Mapping[str, Any], key: str) -> np.ndarray:
    """An integer array entry as an int64 copy of its own."""
    return np.array(entry(params, key), dtype=np.int64)


def read_class_counts(params: Mapping[str, Any]) -> np.ndarray:
    """class_counts as a 1-d int64 array."""
    counts = np.asarray(entry(params, "class_counts"), dtype=np.int64)
    if counts.ndim != 1:
        raise ValueError(f"class_counts must be 1-d, got shape {counts.shape}")
    return counts


def prediction_precision(beta_mean: np.ndarray) -> type:
    """The working precision of a model function's prediction, from the
    stored means as an array library's default conversion gives it: float32
    stays float32, float64 (and any other real type) is float64 while the
    64-bit switch is on and float32 otherwise; float16 computes in float32,
    the narrowest type the core has."""
    if beta_mean.dtype.type in (np.float32, np.float16):
        return np.float32
    return np.float64 if config.jax_enable_x64 else np.float32


def stored_precision(beta_mean: np.ndarray) -> type:
    """The estimator's working precision, from the stored means whatever the
    64-bit switch says: float32 (and float16) compute in float32, anything
    else in float64."""
    if beta_mean.dtype.type in (np.float32, np.float16):
        return np.float32
    return np.float64


# A working precision: a type, or a rule that gives it from the stored means.
Precision = type | Callable[[np.ndarray], type]


_SWITCH_HINT = 'compute in float64 with veltor_pysdk.config.update("jax_enable_x64", True)'


def stored_factors(
    params: Mapping[str, Any], dtype: Precision | None
) -> tuple[np.ndarray, np.ndarray, type]:
    """(beta_mean, beta_cov_chol, the working precision): the two entries,
    read in this order, as the arrays of real numbers they are (not copied,
    not converted), and `dtype`, a type or a rule that gives it from the
    stored means (prediction_precision when `dtype` is None)."""
    beta_mean = real_array(entry(params, "beta_mean"), "beta_mean")
    if dtype is None:
        dtype = prediction_precision
    if not isinstance(dtype, type):
        dtype = dtype(beta_mean)
    chol = real_array(entry(params, "beta_cov_chol"), "beta_cov_chol")
    return beta_mean, chol, dtype


def working_factors(
    beta_mean: np.ndarray,
    chol: np.ndarray,
    dtype: type,
    hint: str | None = None,
    copy: tuple[bool, bool] = (False, False),
) -> tuple[np.ndarray, np.ndarray]:
    """beta_mean and beta_cov_chol as C-contiguous arrays of `dtype` (copies
    of their own where `copy` says). A value the precision cannot hold is
    refused, with `hint` (by default the 64-bit switch, which sets the
    working precision)."""
    hint = _SWITCH_HINT if hint is None else hint
    return (
        to_working(beta_mean, dtype, "beta_mean", hint, copy=copy[0]),
        to_working(chol, dtype, "beta_cov_chol", hint, copy=copy[1]),
    )


def read_factors(
    params: Mapping[str, Any], dtype: Precision | None, hint: str | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """beta_mean and beta_cov_chol (read in this order) as C-contiguous arrays
    of `dtype`, a type or a rule that gives it from the stored means
    (prediction_precision when `dtype` is None), without copies where they
    already are (working_factors): for a record no other thread can change
    (a snapshot, a file's)."""
    beta_mean, chol, dtype = stored_factors(params, dtype)
    return working_factors(beta_mean, chol, dtype, hint)


def copy_bytes(array: np.ndarray, dtype: type, copy: bool) -> int:
    """Bytes to_working allocates for `array` in `dtype` (with `copy`, or
    without)."""
    if not copy and is_native(array, dtype) and array.flags.c_contiguous:
        return 0
    return np.dtype(dtype).itemsize * math.prod(array.shape)  # exact: Python ints


def check_layout(
    n_classes: int,
    ref_class: int,
    non_ref: np.ndarray,
    beta_mean: np.ndarray,
    beta_cov_chol: np.ndarray,
    *,
    every_class: bool,
) -> None:
    """check_posterior without the values: the shapes of the entries and the
    class indices, which a call checks before it counts its memory (and
    copies the posterior); the arrays may be of any real type."""
    _check_shapes(non_ref, beta_mean, beta_cov_chol)
    _core.check_class_layout(non_ref, ref_class, n_classes, every_class)


def _check_shapes(non_ref: np.ndarray, beta_mean: np.ndarray, beta_cov_chol: np.ndarray) -> None:
    if beta_mean.ndim != 2 or beta_mean.shape[1] < 1:
        raise ValueError(
            "beta_mean must have shape (rows, d_aug) with d_aug >= 1, one row per "
            f"non-reference class; got shape {beta_mean.shape}"
        )
    rows, d_aug = beta_mean.shape
    if non_ref.shape != (rows,):
        raise ValueError(
            f"non_ref_classes has shape {non_ref.shape} but beta_mean has shape "
            f"{beta_mean.shape}: expected ({rows},)"
        )
    if beta_cov_chol.shape != (rows, d_aug, d_aug):
        raise ValueError(
            f"beta_cov_chol has shape {beta_cov_chol.shape} but beta_mean has shape "
            f"{beta_mean.shape}: expected ({rows}, {d_aug}, {d_aug})"
        )


def check_posterior(
    n_classes: int,
    ref_class: int,
    non_ref: np.ndarray,
    beta_mean: np.ndarray,
    beta_cov_chol: np.ndarray,
    *,
    every_class: bool,
) -> None:
    """ValueError naming the entry when the posterior cannot be used: in this
    order, beta_mean not (rows, d_aug) with d_aug >= 1; non_ref_classes not
    one entry per row; beta_cov_chol not (rows, d_aug, d_aug); ref_class
    outside [0, n_classes); with `every_class` (a prediction), not exactly
    n_classes - 1 rows; a class index outside [0, n_classes), equal to
    ref_class or repeated; a non-finite mean or factor entry; a factor entry
    above the diagonal or a diagonal entry <= 0. The arrays must be of one
    floating type, as read_factors gives them."""
    _check_shapes(non_ref, beta_mean, beta_cov_chol)
    _core.check_posterior(beta_mean, beta_cov_chol, non_ref, ref_class, n_classes, every_class)


def check_features(X: np.ndarray, beta_mean: np.ndarray) -> None:
    """ValueError when the rows of X (2-d) do not have the d_aug - 1 features
    of the checked posterior."""
    d_aug = beta_mean.shape[1]
    if X.shape[1] != d_aug - 1:
        raise ValueError(
            f"X has shape {X.shape} but the model has {d_aug - 1} features "
            f"(beta_mean has shape {beta_mean.shape})"
        )


def grown_class_list(non_ref: np.ndarray, ref_class: int, n_classes: int) -> np.ndarray:
    """The checked class list followed by every class below n_classes that is
    neither the reference nor listed, in increasing order (gaps below the
    stored class count included): a row for every class but the reference."""
    taken = np.zeros(n_classes, dtype=bool)
    taken[non_ref] = True
    taken[ref_class] = True
    return np.concatenate([non_ref, np.flatnonzero(~taken).astype(np.int64)])


class Posterior(NamedTuple):
    """A record's posterior as predictions use it: checked, in the working
    precision; the class list and the means copies of their own, the
    factors too when the call computes with them (StoredPosterior.snapshot)."""

    n_classes: int
    ref_class: int
    non_ref: np.ndarray  # int64 (K-1,)
    beta_mean: np.ndarray  # T (K-1, d_aug)
    beta_cov_chol: np.ndarray  # T (K-1, d_aug, d_aug)

    # A Posterior is a snapshot already, which a call given one (a Dask
    # block, say, whose posterior the client read) uses as it is: the
    # methods of StoredPosterior that a prediction calls.

    @property
    def shape(self) -> tuple[int, int]:
        return self.beta_mean.shape

    @property
    def dtype(self) -> type:
        return self.beta_mean.dtype.type

    def snapshot_bytes(self, factors: bool) -> int:
        return 0

    def snapshot(self, factors: bool) -> Posterior:
        return self


class StoredPosterior(NamedTuple):
    """The entries a prediction reads, before the snapshot: the scalars and
    the class list (a copy) read, the factors as stored."""

    n_classes: int
    ref_class: int
    non_ref: np.ndarray  # int64 (K-1,), a copy
    beta_mean: np.ndarray  # as stored
    beta_cov_chol: np.ndarray  # as stored
    dtype: type  # the working precision
    hint: str | None

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, d_aug) of the stored means, (0, 0) when they are not 2-d
        (which check_posterior refuses)."""
        shape = self.beta_mean.shape
        return (shape[0], shape[1]) if len(shape) == 2 else (0, 0)

    def snapshot_bytes(self, factors: bool) -> int:
        """Bytes snapshot(factors) allocates."""
        return copy_bytes(self.beta_mean, self.dtype, True) + copy_bytes(
            self.beta_cov_chol, self.dtype, factors
        )

    def snapshot(self, factors: bool) -> Posterior:
        """The posterior in the working precision, the means copied, the
        factors copied when `factors` (the call draws from them), then
        checked (check_posterior)."""
        beta_mean, chol = working_factors(
            self.beta_mean, self.beta_cov_chol, self.dtype, self.hint, copy=(True, factors)
        )
        check_posterior(
            self.n_classes, self.ref_class, self.non_ref, beta_mean, chol, every_class=True
        )
        return Posterior(self.n_classes, self.ref_class, self.non_ref, beta_mean, chol)


def stored_posterior(
    params: Mapping[str, Any], dtype: Precision | None = None, hint: str | None = None
) -> StoredPosterior:
    """The entries a prediction reads, in this order: n_classes, ref_class,
    non_ref_classes, beta_mean, beta_cov_chol (stored_factors: `dtype` a type
    or a rule of the stored means, prediction_precision when it is None),
    their shapes and class indices checked (check_layout), to be snapshot
    with `hint` for values the precision cannot hold."""
    n_classes = read_int(params, "n_classes")
    ref_class = read_int(params, "ref_class")
    non_ref = read_int_array(params, "non_ref_classes")
    beta_mean, beta_cov_chol, dtype = stored_factors(params, dtype)
    check_layout(n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, every_class=True)
    return StoredPosterior(n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, dtype, hint)


def read_posterior(
    params: Mapping[str, Any],
    dtype: Precision | None = None,
    hint: str | None = None,
    factors: bool = True,
) -> Posterior:
    """stored_posterior, then its snapshot (the factors copied when `factors`)."""
    return stored_posterior(params, dtype, hint).snapshot(factors)


def check_record(params: Mapping[str, Any]) -> None:
    """ValueError naming the entry when ``params`` is not a record that a fit
    or an update writes, for the model files, which keep only such records.
    Read through the readers above, in key order: n_classes >= 2, label_base
    0 or 1, beta_mean and beta_cov_chol of one precision (float32 or
    float64, in either byte order), then check_posterior for a prediction
    (every class but the reference has a posterior); w_loc and b_loc finite,
    w_scale and b_scale > 0, learning_rate in (0, 1], num_steps >= 1
    (the ranges of hyperparameters), and one count >= 0 per class. The
    posterior arrays are checked where they are, without a copy when they
    are C-contiguous and in native byte order."""
    n_classes = read_int(params, "n_classes")
    hyperparameters.check_n_classes(n_classes, shown=n_classes)
    label_base = read_int(params, "label_base")
    hyperparameters.check_label_base(label_base, shown=label_base)
    ref_class = read_int(params, "ref_class")
    non_ref = read_int_array(params, "non_ref_classes")
    dtypes = [np.asarray(entry(params, key)).dtype for key in ("beta_mean", "beta_cov_chol")]
    types = [dtype.type for dtype in dtypes]
    if types[0] is not types[1] or types[0] not in (np.float32, np.float64):
        raise ValueError(
            "beta_mean and beta_cov_chol must be of one precision, float32 or float64; got "
            f"{dtypes[0]} and {dtypes[1]}"
        )
    beta_mean, beta_cov_chol = read_factors(params, types[0])
    check_posterior(n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, every_class=True)
    for key in ("w_loc", "b_loc"):
        value = read_float(params, key)
        hyperparameters.check_finite(key, value, shown=value)
    for key in ("w_scale", "b_scale"):
        value = read_float(params, key)
        hyperparameters.check_scale(key, value, shown=value)
    learning_rate = read_float(params, "learning_rate")
    hyperparameters.check_rate("learning_rate", learning_rate, shown=learning_rate)
    num_steps = read_int(params, "num_steps")
    hyperparameters.check_num_steps(num_steps, shown=num_steps)
    counts = read_class_counts(params)
    if counts.shape != (n_classes,):
        raise ValueError(
            f"class_counts has {counts.shape[0]} entries but the model has {n_classes} classes"
        )
    if counts.size and counts.min() < 0:
        raise ValueError(f"class_counts[{int(np.argmin(counts))}] is negative")


def new_record(
    settings: Hyperparameters,
    ref_class: int,
    non_ref_classes: np.ndarray,
    posterior: tuple[np.ndarray, np.ndarray],
    class_counts: np.ndarray,
) -> dict:
    """The record a fit writes: the fifteen entries in key order, scalars as
    typed 0-d arrays, the posterior (beta_mean, beta_cov_chol) in its own
    precision."""
    beta_mean, beta_cov_chol = posterior
    return {
        "backend": backend_entry(),
        "n_classes": int_scalar(settings.n_classes),
        "label_base": int_scalar(settings.label_base),
        "ref_class": int_scalar(ref_class),
        "non_ref_classes": np.asarray(non_ref_classes, dtype=np.int64),
        "beta_mean": np.asarray(beta_mean),
        "beta_cov_chol": np.asarray(beta_cov_chol),
        "w_loc": float_scalar(settings.w_loc),
        "w_scale": float_scalar(settings.w_scale),
        "b_loc": float_scalar(settings.b_loc),
        "b_scale": float_scalar(settings.b_scale),
        "rng_seed": seed_scalar(settings.rng_seed),
        "learning_rate": float_scalar(settings.learning_rate),
        "num_steps": int_scalar(settings.num_steps),
        "class_counts": np.asarray(class_counts, dtype=np.int64),
    }


def updated_record(
    params: Mapping[str, Any],
    n_classes: int,
    non_ref_classes: np.ndarray,
    posterior: tuple[np.ndarray, np.ndarray],
    class_counts: np.ndarray,
    ref_class: int | None = None,
) -> dict:
    """The record an update writes: a shallow copy of ``params`` (same key
    order, the other entries shared, not copied) with these entries, the
    posterior (beta_mean, beta_cov_chol) and ``backend`` replaced (and
    ref_class, when given: the classes renamed as labels were added);
    ``params`` itself is left untouched."""
    beta_mean, beta_cov_chol = posterior
    record = dict(params)
    record["backend"] = backend_entry()
    record["n_classes"] = int_scalar(n_classes)
    if ref_class is not None:
        record["ref_class"] = int_scalar(ref_class)
    record["non_ref_classes"] = np.asarray(non_ref_classes, dtype=np.int64)
    record["beta_mean"] = np.asarray(beta_mean)
    record["beta_cov_chol"] = np.asarray(beta_cov_chol)
    record["class_counts"] = np.asarray(class_counts, dtype=np.int64)
    return record


def as_model(params: dict) -> VeltorModel:
    """A record as the model the functions take and return."""
    return VeltorModel(model_type=MODEL_TYPE, params=params)
