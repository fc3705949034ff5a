"""The model functions' rules, shared by the functions on rows in memory
(``learning``) and on Dask arrays (``distributed.functions``): the
arguments converted and checked in their fixed order with their messages,
the plan of an update read from its record, the record a fit or an update
returns, and a failed sweep explained.

The ranges themselves are checked by ``engine.hyperparameters``, the record
read and written by ``engine.record``.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import NamedTuple

import numpy as np

from ....veltor_io import VeltorModel
from ..engine import hyperparameters, record
from ..engine.arrays import int_argument, linalg_hint, working_dtype
from ..engine.hyperparameters import Hyperparameters
from ..engine.prior import DiagonalPrior

FIT_RANGE = "y out of range for n_classes/label_base"
EMPTY_FIT = "cannot fit on an empty training set: X and y have no rows"
UPDATE_RANGE = "y out of range for label_base"
EMPTY_UPDATE = "cannot update with an empty batch: X and y have no rows"

_FLOAT64_DATA = np.empty(0, dtype=np.float64)


def features_dtype() -> type:
    """Working precision of a fit or an update. X is read as float64 whatever
    type it comes in, so this is the precision of float64 data."""
    return working_dtype(_FLOAT64_DATA)


def check_rows(Xn: np.ndarray, yn: np.ndarray) -> None:
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if yn.ndim != 1:
        raise ValueError("y must be 1D: (n_trials,)")
    if Xn.shape[0] != yn.shape[0]:
        raise ValueError("X and y must have same number of rows")


def run_sweeps(sweep, dtype: type):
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


def fit_arguments(
    n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate, num_steps,
    check_rows=lambda: None,
) -> Hyperparameters:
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
    hyperparameters.check_n_classes(n_classes)
    hyperparameters.check_label_base(label_base)
    hyperparameters.check_scale("w_scale", w_scale)
    hyperparameters.check_scale("b_scale", b_scale)
    hyperparameters.check_rate("learning_rate", learning_rate)
    hyperparameters.check_num_steps(num_steps)
    return Hyperparameters(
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


def check_fit_labels(args: Hyperparameters, lowest: int, highest: int) -> None:
    """The labels' range (their smallest and largest value, before the shift
    by label_base, so that nothing wraps), then the prior's locations."""
    if lowest < args.label_base:
        raise ValueError(FIT_RANGE)
    if highest - args.label_base >= args.n_classes:
        raise ValueError(FIT_RANGE)
    hyperparameters.check_finite("w_loc", args.w_loc)
    hyperparameters.check_finite("b_loc", args.b_loc)


def fitted_model(
    args: Hyperparameters,
    ref_class: int,
    non_ref: np.ndarray,
    posterior: tuple[np.ndarray, np.ndarray],
    counts: np.ndarray,
) -> VeltorModel:
    return record.as_model(record.new_record(args, ref_class, non_ref, posterior, counts))


# ---------------------------------------------------------------------------
# Online update
# ---------------------------------------------------------------------------


class UpdatePlan(NamedTuple):
    """What an update of a record by a batch needs besides the rows."""

    label_base: int
    n_classes: int  # after the update
    growing: bool
    ref_class: int
    non_ref: np.ndarray  # the stored class list
    prior: DiagonalPrior  # of the classes the update adds
    learning_rate: float
    num_steps: int
    dtype: type
    beta_mean: np.ndarray  # the stored posterior's snapshot in dtype
    beta_cov_chol: np.ndarray
    class_counts: np.ndarray  # the stored counts

    def grown(self) -> tuple[np.ndarray, np.ndarray]:
        """The class list and the counts, with every class the update adds."""
        if not self.growing:
            return self.non_ref, self.class_counts
        non_ref = record.grown_class_list(self.non_ref, self.ref_class, self.n_classes)
        added = np.zeros(self.n_classes - self.class_counts.shape[0], dtype=np.int64)
        return non_ref, np.concatenate([self.class_counts, added])


def update_plan(
    params: dict,
    label_base: int,
    lowest: int,
    highest: int,
    X: object,
    require_memory: Callable[[int, int], None],
) -> UpdatePlan:
    """The record's entries read and checked against each other and against
    the batch: its labels' range (smallest and largest, before the shift by
    label_base) and X's shape. Before the stored posterior is copied (the
    snapshot the update computes with, record.working_factors),
    require_memory(n_classes after the update, bytes of the copies) raises
    MemoryError when the update cannot fit."""
    if lowest < label_base:  # min(y0) < 0, compared before the shift
        raise ValueError(UPDATE_RANGE)
    old_n_classes = record.read_int(params, "n_classes")
    record.check_largest_label(label_base, old_n_classes)
    new_n_classes = max(old_n_classes, highest - label_base + 1)
    ref_class = record.read_int(params, "ref_class")
    non_ref = record.read_int_array(params, "non_ref_classes")
    prior = record.read_prior(params)
    alpha = record.read_float(params, "learning_rate")
    num_steps = record.read_int(params, "num_steps")
    hyperparameters.check_rate("learning_rate", alpha)
    hyperparameters.check_num_steps(num_steps)

    dtype = features_dtype()
    stored_mean, stored_chol, _ = record.stored_factors(params, dtype)
    class_counts = record.read_class_counts(params)
    # A stored class list may leave classes out only when the update grows the
    # class set, which adds them; otherwise the model written back would name
    # fewer classes than every prediction needs, and is refused as they refuse it.
    growing = new_n_classes > old_n_classes
    record.check_layout(
        old_n_classes, ref_class, non_ref, stored_mean, stored_chol, every_class=not growing
    )
    require_memory(
        new_n_classes,
        record.copy_bytes(stored_mean, dtype, True) + record.copy_bytes(stored_chol, dtype, True),
    )
    beta_mean, beta_cov_chol = record.working_factors(
        stored_mean, stored_chol, dtype, copy=(True, True)
    )
    record.check_posterior(
        old_n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, every_class=not growing
    )
    record.check_features(X, beta_mean)
    # The counts are padded with zeros up to the classes a growth adds.
    if class_counts.shape[0] > new_n_classes or (
        not growing and class_counts.shape[0] != new_n_classes
    ):
        raise ValueError(
            f"class_counts has {class_counts.shape[0]} entries but the model has "
            f"{new_n_classes} classes"
        )
    if growing:
        hyperparameters.check_finite("w_loc", prior.w_loc)
        hyperparameters.check_finite("b_loc", prior.b_loc)
    return UpdatePlan(
        label_base,
        new_n_classes,
        growing,
        ref_class,
        non_ref,
        prior,
        alpha,
        num_steps,
        dtype,
        beta_mean,
        beta_cov_chol,
        class_counts,
    )


def updated_model(
    params: dict,
    plan: UpdatePlan,
    non_ref: np.ndarray,
    posterior: tuple[np.ndarray, np.ndarray],
    class_counts: np.ndarray,
) -> VeltorModel:
    return record.as_model(
        record.updated_record(params, plan.n_classes, non_ref, posterior, class_counts)
    )
