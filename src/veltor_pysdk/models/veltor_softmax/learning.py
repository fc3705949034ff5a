"""Fitting and updating the Bayesian softmax model.

Every number is computed by the C++ core (``_core``) in the working precision
chosen by :func:`_jax_dtype_from_numpy`; this module converts arguments, runs
the checks (the model functions' rules: ``functions.rules``) and assembles
the posterior record (``engine.record``). Its fit and update are the core's
fixed number of sweeps over rows in memory, in one call
(``_core.softmax_fit`` / ``softmax_update``).

X is read as float64, so the working precision is that of float64 data:
float64 while the 64-bit switch is on, float32 otherwise. An array of float16,
float32 or float64 is converted to it directly (see ``read_features``), which
gives the same values without a float64 copy. X and y must hold real numbers:
masked, complex, date, text and mixed object arrays are refused. A feature
value float32 cannot hold is refused in float32 rather than made infinite.

Labels are integers from label_base (0 or 1): label l is class l -
label_base, so a fit's labels lie in {label_base, ..., label_base +
n_classes - 1} (the fit's documented text calls label_base "the minimum
label value": the smallest label a class can have, not necessarily one y
holds). An update runs num_steps sweeps over its new rows alone, each class
step taking the class's current posterior as its prior; a label beyond the
model's classes adds classes, which start at the prior of the record's
settings.

A fit or an update checks the memory it needs (the copies of X and the
labels it makes, the core's working memory and its result) before it
allocates anything, and raises MemoryError naming the call when it cannot
fit. It can be interrupted (Ctrl-C raises KeyboardInterrupt within a
fraction of a second, and nothing is returned).
"""

from __future__ import annotations

from typing import Literal

import numpy as np

from ...veltor_io import VeltorModel
from . import _core
from .engine import memory, record
from .engine.rows import reference_layout
from .engine.arrays import (
    as_float_values,
    count_argument,
    features_view,
    labels_range,
    read_labels,
    working_features,
)
from .functions import kernels, rules

__all__ = ["veltor_softmax_fit", "veltor_softmax_update"]

# The kernels of the earlier array-library version, under the names its
# callers reach them by (functions.kernels)
_jax_dtype_from_numpy = kernels.jax_dtype_from_numpy
_pg_expected_omega = kernels.pg_expected_omega
_pg_binary_update = kernels.pg_binary_update
_build_logits = kernels.build_logits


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
    Xv = yn = None

    def check_rows() -> None:
        nonlocal Xv, yn
        Xv = features_view(X)
        yn = read_labels(y)
        rules.check_rows(Xv, yn)

    args = rules.fit_arguments(
        n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate,
        num_steps, check_rows,
    )
    n_classes = args.n_classes
    rules.check_fit_labels(args, *labels_range(yn, rules.FIT_RANGE, rules.EMPTY_FIT))

    dtype = rules.features_dtype()
    memory.require_learning_memory(
        Xv, dtype, n_classes - 1, 16 * n_classes, f"a fit with {n_classes} classes"
    )
    y0 = yn.astype(np.int64)  # labels_range has checked what the cast can hold
    Xc = working_features(as_float_values(Xv), dtype)
    Xv = None  # X's view, a copy when X was a sequence or an object array, is not needed now
    y0 -= args.label_base
    counts = np.bincount(y0, minlength=n_classes).astype(np.int64)
    ref_class, non_ref = reference_layout(counts)
    posterior = rules.run_sweeps(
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
    return rules.fitted_model(args, ref_class, non_ref, posterior, counts)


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


def veltor_softmax_update(model: VeltorModel, X: np.ndarray, y: np.ndarray) -> VeltorModel:
    Xv = features_view(X)
    yn = read_labels(y)
    rules.check_rows(Xv, yn)
    params = record.params_of(model)
    label_base = record.read_int(params, "label_base")
    lowest, highest = labels_range(yn, rules.UPDATE_RANGE, rules.EMPTY_UPDATE)

    def require_memory(n_classes: int, copies: int) -> None:
        # after the update every class but the reference has a row
        memory.require_learning_memory(
            Xv,
            rules.features_dtype(),
            n_classes - 1,
            32 * n_classes + copies,
            f"an update to {n_classes} classes",
        )

    plan = rules.update_plan(params, label_base, lowest, highest, Xv, require_memory)
    new_n_classes = plan.n_classes
    y0 = yn.astype(np.int64)  # labels_range has checked what the cast can hold
    non_ref, class_counts = plan.grown()
    if label_base:
        y0 -= label_base
    class_counts = class_counts + np.bincount(y0, minlength=new_n_classes).astype(
        np.int64, copy=False
    )

    Xc = working_features(as_float_values(Xv), plan.dtype)
    Xv = None  # X's view, a copy when X was a sequence or an object array, is not needed now
    posterior = rules.run_sweeps(
        lambda: _core.softmax_update(
            Xc,
            y0,
            non_ref,
            plan.beta_mean,
            plan.beta_cov_chol,
            plan.prior.w_loc,
            plan.prior.w_scale,
            plan.prior.b_loc,
            plan.prior.b_scale,
            plan.learning_rate,
            count_argument(plan.num_steps, "num_steps"),
        ),
        plan.dtype,
    )
    return rules.updated_model(params, plan, non_ref, posterior, class_counts)


veltor_softmax_update.__doc__ = "\n".join(
    [
        "veltor_softmax_update(model: VeltorModel, X: np.ndarray, y: np.ndarray) -> VeltorModel",
        "",
        "Update a softmax model with additional labeled observations.",
        "",
        "Note:",
        "    Each of the model's num_steps sweeps takes every class's current posterior as",
        "    its prior, so the new rows are counted once per sweep, not once. A label",
        "    beyond the model's classes adds a class, learnt from the update's rows",
        "    alone: the rows the model was fitted on are not kept, and the evidence that",
        "    the class did not occur among them is lost. An update whose rows are all of",
        "    a new class makes it the most likely class almost everywhere (after a",
        "    500-row fit of 3 classes, 50 rows of a fourth: 497 of the 500 rows predicted",
        "    as it); a batch that mixes the new class with rows of the known ones keeps a",
        "    sensible model. The estimator's VeltorSoftmaxClassifier.partial_fit counts",
        "    every row once and learns a new class against the rows seen before.",
    ]
)
