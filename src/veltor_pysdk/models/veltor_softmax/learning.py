"""Fitting and updating the Bayesian softmax model.

Every number is computed by the C++ core (``_core``) in the working precision
chosen by :func:`_jax_dtype_from_numpy`; this module converts arguments, runs
the checks and assembles the posterior record.

X is read as float64, so the working precision is that of float64 data:
float64 while the 64-bit switch is on, float32 otherwise. An array of float16,
float32 or float64 is converted to it directly (see ``read_features``), which
gives the same values without a float64 copy. X and y must hold real numbers:
masked, complex, date, text and mixed object arrays are refused. A feature
value float32 cannot hold is refused in float32 rather than made infinite.

A fit or update can be interrupted (Ctrl-C raises KeyboardInterrupt within a
fraction of a second, and nothing is returned).
"""

from __future__ import annotations

import math
from typing import Literal, NamedTuple

import numpy as np

from ...veltor_io import VeltorModel
from . import _core, posterior_record
from ._arguments import (
    INT64_MAX,
    INT64_MIN,
    as_core_array,
    count_argument,
    features_bytes,
    int_argument,
    kernel_dtype,
    linalg_hint,
    read_features,
    read_labels,
    require_memory,
    working_dtype,
    working_features,
)
from ._logits import reference_class_logits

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
    return reference_class_logits(
        X_aug, beta_mean, non_ref_classes, ref_class, n_classes, x_name="X_aug", augment=False
    )


_build_logits.__doc__ = (
    "_build_logits(X_aug: jax.Array, beta_mean: jax.Array, non_ref_classes: jax.Array, "
    "int ref_class: int, int n_classes: int) -> jax.Array"
)


# ---------------------------------------------------------------------------
# Shared by the fit and the update
# ---------------------------------------------------------------------------


def _check_rows(Xn: np.ndarray, yn: np.ndarray) -> None:
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if yn.ndim != 1:
        raise ValueError("y must be 1D: (n_trials,)")
    if Xn.shape[0] != yn.shape[0]:
        raise ValueError("X and y must have same number of rows")


def _labels_as_int64(yn: np.ndarray, out_of_range: str, empty: str) -> np.ndarray:
    """The labels cast to int64 (truncation toward zero), as a new array. A NaN,
    an infinity or a value beyond the int64 range has no integer value: it is
    out of range, and is refused before the cast (whose result would be
    undefined)."""
    if yn.size == 0:
        raise ValueError(empty)
    if yn.dtype.kind == "f":
        if not np.isfinite(yn).all():
            raise ValueError(out_of_range)
        if not (INT64_MIN <= float(yn.min()) and float(yn.max()) <= INT64_MAX):
            raise ValueError(out_of_range)
    return yn.astype(np.int64)


_FLOAT64_DATA = np.empty(0, dtype=np.float64)


def _label_range(y0: np.ndarray) -> tuple[int, int]:
    """The smallest and largest label (a few labels without NumPy's reductions,
    whose fixed cost dominates a one-row call)."""
    if y0.size <= 16:
        values = y0.tolist()
        return min(values), max(values)
    return int(y0.min()), int(y0.max())


def _features_dtype() -> type:
    """Working precision of a fit or an update. X is read as float64 whatever
    type it comes in, so this is the precision of float64 data."""
    return _jax_dtype_from_numpy(_FLOAT64_DATA)


def _learning_memory(
    X: object, Xn: np.ndarray, dtype: type, n_rows: int, extra: int, what: str
) -> None:
    """MemoryError before anything is allocated when the call cannot fit:
    the labels (an int64 copy), X's copies (features_bytes) and the core's
    working memory and result for `n_rows` posterior rows, plus `extra`
    bytes of the caller's own."""
    n, d = Xn.shape
    if n_rows >= 2**62:
        require_memory(2**63, what)
    kept, transient = features_bytes(X, Xn, dtype)
    core = int(_core.learning_bytes(n, d, n_rows, dtype is np.float64))
    require_memory(8 * n + extra + kept + max(transient, core), what)


def _run_sweeps(sweep, dtype: type):
    """sweep() with a failed factorisation of the sweeps explained (linalg_hint)."""
    try:
        return sweep()
    except np.linalg.LinAlgError as error:
        if "sweep" not in str(error) and "final covariance" not in str(error):
            raise
        raise linalg_hint(error, dtype) from None


# ---------------------------------------------------------------------------
# Batch fit
# ---------------------------------------------------------------------------

FIT_RANGE = "y out of range for n_classes/label_base"
EMPTY_FIT = "cannot fit on an empty training set: X and y have no rows"


class FitArguments(NamedTuple):
    """The fit's parameters, converted and checked."""

    n_classes: int
    label_base: int
    w_loc: float
    w_scale: float
    b_loc: float
    b_scale: float
    rng_seed: int
    learning_rate: float
    num_steps: int


def fit_arguments(
    n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate, num_steps,
    check_rows=lambda: None,
) -> FitArguments:
    """The parameters converted (TypeError for a non-number), then
    `check_rows()` (the data's shapes), then the parameters' checks, in the
    fit's order; the prior's locations are checked later (check_fit_labels)."""
    n_classes = int_argument(n_classes, "n_classes")
    w_loc = float(w_loc)
    w_scale = float(w_scale)
    b_loc = float(b_loc)
    b_scale = float(b_scale)
    rng_seed = int_argument(rng_seed, "rng_seed")
    learning_rate = float(learning_rate)
    num_steps = int_argument(num_steps, "num_steps")
    check_rows()
    if n_classes < 2:
        raise ValueError("n_classes must be >= 2")
    if label_base != 0 and label_base != 1:
        raise ValueError("label_base must be 0 or 1")
    # "not > 0" rather than "<= 0", so that a NaN scale is refused as well.
    if not w_scale > 0:
        raise ValueError("w_scale must be > 0")
    if not b_scale > 0:
        raise ValueError("b_scale must be > 0")
    if not 0 < learning_rate <= 1:
        raise ValueError("learning_rate must be in (0, 1]")
    if num_steps < 1:
        raise ValueError("num_steps must be >= 1")
    return FitArguments(
        n_classes,
        int(label_base),
        w_loc,
        w_scale,
        b_loc,
        b_scale,
        rng_seed,
        learning_rate,
        num_steps,
    )


def check_fit_labels(args: FitArguments, lowest: int, highest: int) -> None:
    """The labels' range (their smallest and largest value, before the shift
    by label_base, so that nothing wraps), then the prior's locations."""
    if lowest < args.label_base:
        raise ValueError(FIT_RANGE)
    if highest - args.label_base >= args.n_classes:
        raise ValueError(FIT_RANGE)
    if not math.isfinite(args.w_loc):
        raise ValueError("w_loc must be finite")
    if not math.isfinite(args.b_loc):
        raise ValueError("b_loc must be finite")


def reference_layout(counts: np.ndarray) -> tuple[int, np.ndarray]:
    """The reference class (the most frequent label, the first of a tie) and
    the other classes in order."""
    ref_class = int(np.argmax(counts))
    return ref_class, np.delete(np.arange(counts.shape[0], dtype=np.int64), ref_class)


def fitted_model(
    args: FitArguments,
    ref_class: int,
    non_ref: np.ndarray,
    posterior: tuple[np.ndarray, np.ndarray],
    counts: np.ndarray,
) -> VeltorModel:
    beta_mean, beta_cov_chol = posterior
    params = posterior_record.new_record(
        n_classes=args.n_classes,
        label_base=args.label_base,
        ref_class=ref_class,
        non_ref_classes=non_ref,
        beta_mean=beta_mean,
        beta_cov_chol=beta_cov_chol,
        w_loc=args.w_loc,
        w_scale=args.w_scale,
        b_loc=args.b_loc,
        b_scale=args.b_scale,
        rng_seed=args.rng_seed,
        learning_rate=args.learning_rate,
        num_steps=args.num_steps,
        class_counts=counts,
    )
    return VeltorModel(model_type=posterior_record.MODEL_TYPE, params=params)


def veltor_softmax_fit(
    X: np.ndarray,
    y: np.ndarray,
    n_classes: int,
    label_base: Literal[0, 1],
    w_loc: float,
    w_scale: float,
    b_loc: float,
    b_scale: float,
    rng_seed: int,
    learning_rate: float,
    num_steps: int,
) -> VeltorModel:
    Xn = yn = None

    def check_rows() -> None:
        nonlocal Xn, yn
        Xn = read_features(X)
        yn = read_labels(y)
        _check_rows(Xn, yn)

    args = fit_arguments(
        n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate,
        num_steps, check_rows,
    )
    n_classes = args.n_classes
    y0 = _labels_as_int64(yn, FIT_RANGE, EMPTY_FIT)
    check_fit_labels(args, *_label_range(y0))

    dtype = _features_dtype()
    _learning_memory(X, Xn, dtype, n_classes - 1, 16 * n_classes, f"a fit with {n_classes} classes")
    Xc = working_features(Xn, dtype)
    Xn = None  # read_features' copy, if it made one, is no longer needed
    y0 -= args.label_base
    counts = np.bincount(y0, minlength=n_classes).astype(np.int64)
    ref_class, non_ref = reference_layout(counts)
    posterior = _run_sweeps(
        lambda: _core.softmax_fit(
            Xc,
            y0,
            non_ref,
            args.w_loc,
            args.w_scale,
            args.b_loc,
            args.b_scale,
            args.learning_rate,
            count_argument(args.num_steps, "num_steps"),
        ),
        dtype,
    )
    return fitted_model(args, ref_class, non_ref, posterior, counts)


veltor_softmax_fit.__doc__ = "\n".join(
    [
        "veltor_softmax_fit(X: np.ndarray, y: np.ndarray, int n_classes: int, "
        "label_base: Literal[0, 1], double w_loc: float, double w_scale: float, "
        "double b_loc: float, double b_scale: float, int rng_seed: int, "
        "double learning_rate: float, int num_steps: int) -> VeltorModel",
        "",
        "Fit Bayesian multinomial softmax regression using Polya-Gamma VI.",
        "",
        "This uses a reference-class softmax model and iteratively updates each",
        "class's parameters using a coupled one-vs-rest Polya-Gamma update.",
        "",
        "Args:",
        "    X: Feature matrix of shape (n_trials, n_features).",
        "    y: Integer labels of shape (n_trials,). Labels must be in",
        "        {label_base, ..., label_base + n_classes - 1}.",
        "    n_classes: Number of classes.",
        "    label_base: 0 or 1, describing the minimum label value in y.",
        "    w_loc: Scalar prior mean for weights (broadcast per feature).",
        "    w_scale: Prior weight scale (>0).",
        "    b_loc: Scalar prior mean for bias.",
        "    b_scale: Prior bias scale (>0).",
        "    rng_seed: Seed reserved for future use.",
        "    learning_rate: Damping factor in (0, 1].",
        "    num_steps: Number of coordinate sweeps (>=1).",
        "",
        "Returns:",
        "    VeltorModel containing a Gaussian posterior approximation per class.",
        "",
        "Raises:",
        "    ValueError: If inputs have invalid shapes, label ranges, or hyperparameters.",
    ]
)


# ---------------------------------------------------------------------------
# Online update
# ---------------------------------------------------------------------------

UPDATE_RANGE = "y out of range for label_base"
EMPTY_UPDATE = "cannot update with an empty batch: X and y have no rows"


class UpdatePlan(NamedTuple):
    """What an update of a record by a batch needs besides the rows."""

    label_base: int
    n_classes: int  # after the update
    growing: bool
    ref_class: int
    non_ref: np.ndarray  # the stored class list
    w_loc: float
    w_scale: float
    b_loc: float
    b_scale: float
    learning_rate: float
    num_steps: int
    dtype: type
    beta_mean: np.ndarray
    beta_cov_chol: np.ndarray
    class_counts: np.ndarray  # the stored counts
    copies: int  # bytes of the posterior's conversion to dtype

    def grown(self) -> tuple[np.ndarray, np.ndarray]:
        """The class list and the counts, with every class the update adds."""
        if not self.growing:
            return self.non_ref, self.class_counts
        non_ref = posterior_record.grown_class_list(self.non_ref, self.ref_class, self.n_classes)
        added = np.zeros(self.n_classes - self.class_counts.shape[0], dtype=np.int64)
        return non_ref, np.concatenate([self.class_counts, added])


def update_plan(
    params: dict, label_base: int, lowest: int, highest: int, X: object
) -> UpdatePlan:
    """The record's entries read and checked against each other and against
    the batch: its labels' range (smallest and largest, before the shift by
    label_base) and X's shape."""
    if lowest < label_base:  # min(y0) < 0, compared before the shift
        raise ValueError(UPDATE_RANGE)
    old_n_classes = posterior_record.read_int(params, "n_classes")
    posterior_record.check_label_base(label_base, old_n_classes)
    new_n_classes = max(old_n_classes, highest - label_base + 1)
    ref_class = posterior_record.read_int(params, "ref_class")
    non_ref = posterior_record.read_int_array(params, "non_ref_classes")
    w_loc = posterior_record.read_float(params, "w_loc")
    w_scale = posterior_record.read_float(params, "w_scale")
    b_loc = posterior_record.read_float(params, "b_loc")
    b_scale = posterior_record.read_float(params, "b_scale")
    alpha = posterior_record.read_float(params, "learning_rate")
    num_steps = posterior_record.read_int(params, "num_steps")
    if not 0 < alpha <= 1:
        raise ValueError("learning_rate must be in (0, 1]")
    if num_steps < 1:
        raise ValueError("num_steps must be >= 1")

    dtype = _features_dtype()
    beta_mean, beta_cov_chol = posterior_record.read_factors(params, dtype)
    class_counts = posterior_record.read_class_counts(params)
    # A stored class list may leave classes out only when the update grows the
    # class set, which adds them; otherwise the model written back would name
    # fewer classes than every prediction needs, and is refused as they refuse it.
    growing = new_n_classes > old_n_classes
    posterior_record.check_posterior(
        old_n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, every_class=not growing
    )
    posterior_record.check_features(X, beta_mean)
    # The counts are padded with zeros up to the classes a growth adds.
    if class_counts.shape[0] > new_n_classes or (
        not growing and class_counts.shape[0] != new_n_classes
    ):
        raise ValueError(
            f"class_counts has {class_counts.shape[0]} entries but the model has "
            f"{new_n_classes} classes"
        )
    if growing and not (math.isfinite(w_loc) and math.isfinite(b_loc)):
        raise ValueError(
            "w_loc must be finite" if not math.isfinite(w_loc) else "b_loc must be finite"
        )
    # the posterior, when read_factors converted it to the working precision
    copies = (beta_mean.nbytes if beta_mean is not params["beta_mean"] else 0) + (
        beta_cov_chol.nbytes if beta_cov_chol is not params["beta_cov_chol"] else 0
    )
    return UpdatePlan(
        label_base,
        new_n_classes,
        growing,
        ref_class,
        non_ref,
        w_loc,
        w_scale,
        b_loc,
        b_scale,
        alpha,
        num_steps,
        dtype,
        beta_mean,
        beta_cov_chol,
        class_counts,
        copies,
    )


def updated_model(
    params: dict,
    plan: UpdatePlan,
    non_ref: np.ndarray,
    posterior: tuple[np.ndarray, np.ndarray],
    class_counts: np.ndarray,
) -> VeltorModel:
    beta_mean, beta_cov_chol = posterior
    new_params = posterior_record.updated_record(
        params,
        n_classes=plan.n_classes,
        non_ref_classes=non_ref,
        beta_mean=beta_mean,
        beta_cov_chol=beta_cov_chol,
        class_counts=class_counts,
    )
    return VeltorModel(model_type=posterior_record.MODEL_TYPE, params=new_params)


def veltor_softmax_update(model: VeltorModel, X: np.ndarray, y: np.ndarray) -> VeltorModel:
    Xn = read_features(X)
    yn = read_labels(y)
    _check_rows(Xn, yn)
    params = model.params
    label_base = posterior_record.read_int(params, "label_base")
    y0 = _labels_as_int64(yn, UPDATE_RANGE, EMPTY_UPDATE)
    plan = update_plan(params, label_base, *_label_range(y0), Xn)
    new_n_classes = plan.n_classes
    # after the update every class but the reference has a row
    _learning_memory(
        X,
        Xn,
        plan.dtype,
        new_n_classes - 1,
        32 * new_n_classes + plan.copies,
        f"an update to {new_n_classes} classes",
    )
    non_ref, class_counts = plan.grown()
    if label_base:
        y0 -= label_base
    class_counts = class_counts + np.bincount(y0, minlength=new_n_classes).astype(
        np.int64, copy=False
    )

    Xc = working_features(Xn, plan.dtype)
    Xn = None  # read_features' copy, if it made one, is no longer needed
    posterior = _run_sweeps(
        lambda: _core.softmax_update(
            Xc,
            y0,
            non_ref,
            plan.beta_mean,
            plan.beta_cov_chol,
            plan.w_loc,
            plan.w_scale,
            plan.b_loc,
            plan.b_scale,
            plan.learning_rate,
            count_argument(plan.num_steps, "num_steps"),
        ),
        plan.dtype,
    )
    return updated_model(params, plan, non_ref, posterior, class_counts)


veltor_softmax_update.__doc__ = "\n".join(
    [
        "veltor_softmax_update(model: VeltorModel, X: np.ndarray, y: np.ndarray) -> VeltorModel",
        "",
        "Update a softmax model with additional labeled observations.",
    ]
)
