"""What a fitted estimator holds: its fitted attributes, set by a fit, and
their plain values for a model file.

A fit installs its result whole (the record ``model_``, ``n_iter_``,
``converged_``, the stream's ``carried_state_``; a fit from the prior also
the prior scales of the fit and the feature count; posterior="mcmc" also
the draws ``posterior_draws_`` and their diagnostics ``rhat_`` and
``ess_``). A model file keeps the parameters (a dtype given as a type by its
name), the fitted attributes that are plain values, those that are arrays
(``carried_state_`` as its arrays, ``carried_state_.<name>``, and its flag;
the diagnostics as 0-d arrays, which hold the NaN of draws too few to
judge), and ``model_`` as the record; restored() checks them against each
other as a fit would have set them. The format itself (``files.format``)
knows records and plain values only.
"""

from __future__ import annotations

import math
import warnings
from typing import NamedTuple

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import check_is_fitted

from ..engine import carried as carrying
from ..engine import record as posterior_record
from ..engine.fitting import Fitted, Sampled, Settings
from ..engine.prediction import checked_draws
from ....veltor_io import VeltorModel
from .locks import is_fitted_attribute
from .prior_scale import CHOICE_ATTRIBUTES
from .settings import checked, is_dtype

# The fitted attributes of posterior="mcmc": the draws, the largest split
# R-hat and the smallest bulk ESS over the coefficients.
DRAWS_ATTRIBUTES = ("posterior_draws_", "rhat_", "ess_")
DIAGNOSTICS = ("rhat_", "ess_")
# Thresholds of the warning about draws that may not represent the posterior
# (Stan's and ArviZ's: R-hat above 1.01, fewer than 100 effective draws).
RHAT_MAX = 1.01
ESS_MIN = 100

# The fitted attributes a model file holds: plain values, then arrays.
CARRIED = "carried_state_"
CARRIED_FLAG = CARRIED + ".declared"
CARRIED_ARRAYS = tuple(f"{CARRIED}.{name}" for name in carrying.ARRAYS)
# The carried inverses, H^{-1} and Pi^{-1}, each with the rank it followed,
# when the state holds them (files without them continue with each computed
# whole when next needed): (field, its entry, its rank's field and entry).
CARRIED_INVERSES = tuple(
    (name, f"{CARRIED}.{name}", f"{name}_rank", f"{CARRIED}.{name}_rank")
    for name in ("inverse", "precision_inverse")
)
# The start's v part N_1 b_1, when the state holds it (files without it
# continue without the correction: the plain Jacobian, as they were written).
CARRIED_START_V = CARRIED + ".start_v"
SAVED_VALUES = (
    "n_features_in_", "n_iter_", "converged_", "w_scale_", "b_scale_", CARRIED_FLAG,
    *(rank for _, _, _, rank in CARRIED_INVERSES),
)
SAVED_ARRAYS = (
    ("classes_", "feature_names_in_") + CHOICE_ATTRIBUTES + CARRIED_ARRAYS
    + tuple(entry for _, entry, _, _ in CARRIED_INVERSES) + (CARRIED_START_V,)
    + DRAWS_ATTRIBUTES
)
# The plain fitted attributes every fit sets (the prior scales and the
# carried state came later: files of 0.1.0 have none).
REQUIRED_VALUES = ("n_features_in_", "n_iter_", "converged_")


def require_fitted(estimator) -> None:
    """scikit-learn's NotFittedError unless the estimator is fitted; a fitted
    one (model_ set, as __sklearn_is_fitted__ asks) returns at once, which
    matters to one-row calls."""
    if "model_" not in vars(estimator):
        check_is_fitted(estimator)


def fitted_state(estimator) -> tuple:
    """(model_, classes_) of one fit: a fit or partial_fit in another thread
    replaces the fitted attributes all at once (locks.fitting), so the two
    are read from one state, never a label list with another fit's
    posterior."""
    require_fitted(estimator)
    state = vars(estimator)
    return state["model_"], state["classes_"]


class FittedPosterior(NamedTuple):
    """The posterior of one fit: the record, the labels of its classes and
    the draws of posterior="mcmc" (None for a Gaussian posterior)."""

    model: VeltorModel
    classes: np.ndarray
    draws: np.ndarray | None


def fitted_posterior(estimator) -> FittedPosterior:
    """model_, classes_ and posterior_draws_ (or None) of one fit, read from
    one state as fitted_state reads it."""
    require_fitted(estimator)
    state = vars(estimator)
    return FittedPosterior(state["model_"], state["classes_"], state.get("posterior_draws_"))


def install(estimator, fitted: Fitted, settings: Settings) -> None:
    """A fit's result as the estimator's fitted attributes, the draws of an
    earlier posterior="mcmc" fit dropped; ConvergenceWarning when it stopped
    short of the tolerance."""
    for name in DRAWS_ATTRIBUTES:
        vars(estimator).pop(name, None)
    estimator.model_ = fitted.model
    estimator.carried_state_ = fitted.carried
    estimator.n_iter_ = fitted.n_iter
    estimator.converged_ = fitted.converged
    if not fitted.converged and settings.tol > 0:
        warnings.warn(
            f"{settings.name} did not converge in {settings.max_iter} sweeps "
            f"(estimated distance to the fixed point {fitted.distance:.2g}, tol "
            f"{settings.tol:g}); increase max_iter, or standardise the features",
            ConvergenceWarning,
            stacklevel=3,
        )


def install_draws(estimator, sampled: Sampled, settings: Settings) -> None:
    """Draws from the posterior and the fit they started from as the
    estimator's fitted attributes (install, then posterior_draws_, rhat_,
    ess_); ConvergenceWarning when the chains may not have mixed (R-hat
    above RHAT_MAX, or ESS below ESS_MIN, or too few draws per chain to
    tell)."""
    install(estimator, sampled.fitted, settings)
    estimator.posterior_draws_ = sampled.draws
    estimator.rhat_ = float(sampled.run.rhat)
    estimator.ess_ = float(sampled.run.ess)
    if not (estimator.rhat_ <= RHAT_MAX and estimator.ess_ >= ESS_MIN):
        found = (
            "fewer than 4 draws per chain, too few to judge them"
            if math.isnan(estimator.rhat_)
            else f"the largest split R-hat is {estimator.rhat_:.3f} and the smallest bulk "
            f"effective sample size {estimator.ess_:.0f}"
        )
        warnings.warn(
            f"{settings.name} with posterior='mcmc': {found}, so the draws may not represent "
            f"the posterior (wanted: R-hat <= {RHAT_MAX}, ESS >= {ESS_MIN}); increase n_draws",
            ConvergenceWarning,
            stacklevel=3,
        )


def install_shape(estimator, n_features: int, settings: Settings) -> None:
    """The attributes a fit from the prior sets besides the posterior where
    scikit-learn's validate_data and the choice of scales do not run (rows
    on Dask): the feature count and the scales of the fit."""
    for name in (*CHOICE_ATTRIBUTES, "feature_names_in_"):
        vars(estimator).pop(name, None)
    estimator.n_features_in_ = n_features
    estimator.w_scale_ = settings.w_scale
    estimator.b_scale_ = settings.b_scale


def saved(estimator) -> tuple[object, dict, dict, dict]:
    """(model_, params, attributes, arrays) of a fitted estimator for a
    model file, all of one fit: the record, the parameters (a dtype as its
    name), the fitted attributes that are plain values, and those that are
    arrays."""
    check_is_fitted(estimator)
    state = vars(estimator)  # replaced whole by a fit in another thread, never changed
    params = estimator.get_params(deep=False)
    if is_dtype(params["dtype"]) and not isinstance(params["dtype"], str):
        params["dtype"] = np.dtype(params["dtype"]).name
    attributes, arrays = {}, {}
    for name, value in dict(state).items():
        if not is_fitted_attribute(name) or name == "model_":
            continue
        if name == CARRIED:
            if value is not None:
                attributes[CARRIED_FLAG] = bool(value.declared)
                arrays.update(zip(CARRIED_ARRAYS, (getattr(value, a) for a in carrying.ARRAYS)))
                for field, entry, rank_field, rank_entry in CARRIED_INVERSES:
                    if getattr(value, field) is not None:
                        arrays[entry] = getattr(value, field)
                        attributes[rank_entry] = getattr(value, rank_field)
                if value.start_v is not None:
                    arrays[CARRIED_START_V] = value.start_v
            continue
        if name in DIAGNOSTICS:
            arrays[name] = np.array(value, dtype=np.float64)
        elif isinstance(value, np.ndarray):
            arrays[name] = value
        elif value is None or isinstance(value, (bool, int, float, str, np.generic)):
            attributes[name] = value
        else:
            raise TypeError(f"{name} is a {type(value).__name__}, which a model file cannot hold")
    return state["model_"], params, attributes, arrays


def restored(cls, model, params: dict, attributes: dict, arrays: dict):
    """The estimator of class `cls` of a model file's parts, checked against
    each other (ValueError naming the fault): known and valid parameters,
    sorted distinct labels, one per class of the record, the record's
    feature count. The dicts given are not changed."""
    attributes, arrays = dict(attributes), dict(arrays)
    for kind, names, known in (
        ("parameters", params, cls().get_params(deep=False)),
        ("fitted attributes", attributes, SAVED_VALUES),
        ("fitted arrays", arrays, SAVED_ARRAYS),
    ):
        unknown = sorted(set(names) - set(known))
        if unknown:
            raise ValueError(f"unknown {kind} of {cls.__name__}: {', '.join(unknown)}")
    _check_saved_values(attributes)
    estimator = cls(**params)
    checked(estimator)
    record = model.params
    n_classes = int(record["n_classes"])
    d = np.asarray(record["beta_mean"]).shape[1] - 1
    classes = arrays.get("classes_")
    if classes is None or classes.ndim != 1 or classes.shape[0] != n_classes:
        raise ValueError(f"the estimator needs classes_: {n_classes} labels, one per class")
    if classes.shape[0] > 1 and not np.all(classes[1:] > classes[:-1]):
        raise ValueError("classes_ must be sorted and distinct")
    if int(record["label_base"]) != 0:
        raise ValueError("an estimator's record has label_base 0")
    n_features = attributes.get("n_features_in_")
    if not isinstance(n_features, int) or isinstance(n_features, bool) or n_features != d:
        raise ValueError(f"n_features_in_ must be {d}, the record's number of features")
    names = arrays.get("feature_names_in_")
    if names is not None:
        check_feature_names(names, d)
    carried = _restored_carried(record, attributes, arrays)
    arrays = _restored_draws(model, arrays)
    vars(estimator).update(attributes)
    vars(estimator).update(arrays)
    estimator.model_ = model
    if carried is not None:
        estimator.carried_state_ = carried
    return estimator


def _restored_carried(record, attributes: dict, arrays: dict):
    """The carried state of a model file's parts (taken out of them), checked
    against the record (engine.carried.check); None when the file holds none
    (a file of version 0.1.0: partial_fit then continues from the record's
    own precisions). A file without the start's v part (written before it
    was kept) continues without its correction."""
    present = [name for name in CARRIED_ARRAYS if name in arrays]
    flag = attributes.pop(CARRIED_FLAG, None)
    start_v = arrays.pop(CARRIED_START_V, None)
    inverses = {}
    for field, entry, rank_field, rank_entry in CARRIED_INVERSES:
        inverse, rank = arrays.pop(entry, None), attributes.pop(rank_entry, None)
        if (inverse is None) != (rank is None):
            raise ValueError(f"{entry} and {rank_entry} come together")
        if inverse is not None and not present and flag is None:
            raise ValueError(f"{entry} needs the carried state it belongs to")
        if inverse is not None:
            inverses.update({field: inverse, rank_field: rank})
    if not present and flag is None:
        if start_v is not None:
            raise ValueError(f"{CARRIED_START_V} needs the carried state it belongs to")
        return None
    if len(present) != len(CARRIED_ARRAYS) or not isinstance(flag, bool):
        raise ValueError(
            "carried_state_ needs every one of its arrays and its flag, "
            f"{', '.join(CARRIED_ARRAYS)} and {CARRIED_FLAG}"
        )
    values = {name.split(".", 1)[1]: arrays.pop(name) for name in CARRIED_ARRAYS}
    post = posterior_record.read_posterior(record, np.float64)
    carried = carrying.Carried(**values, declared=flag, start_v=start_v, **inverses)
    carrying.check(
        carried, post.non_ref, post.ref_class, post.n_classes, post.beta_mean.shape[1]
    )
    return carried


def _restored_draws(model, arrays: dict) -> dict:
    """The file's arrays with the draws of posterior="mcmc" checked (all
    three attributes or none; the draws of the record's shape and precision
    and finite, as a prediction checks them; the diagnostics 0-d floats, an
    R-hat and an ESS >= 0 or NaN) and the diagnostics as floats."""
    present = [name for name in DRAWS_ATTRIBUTES if name in arrays]
    if not present:
        return arrays
    if len(present) != len(DRAWS_ATTRIBUTES):
        raise ValueError(
            "posterior_draws_, rhat_ and ess_ come together; the file holds only "
            + ", ".join(present)
        )
    checked_draws(
        arrays["posterior_draws_"],
        posterior_record.read_posterior(model.params, posterior_record.stored_precision),
    )
    arrays = dict(arrays)
    for name in DIAGNOSTICS:
        value = arrays[name]
        if value.shape != () or value.dtype.kind != "f":
            raise ValueError(f"{name} must be a real number, got an array of shape {value.shape}")
        value = float(value)
        if not (math.isnan(value) or (math.isfinite(value) and value >= 0)):
            raise ValueError(f"{name} cannot be {value!r}")
        arrays[name] = value
    return arrays


def check_feature_names(names: np.ndarray, d: int) -> None:
    """ValueError unless `names` are what scikit-learn's validation sets
    from a DataFrame's columns: d distinct strings."""
    listed = names.tolist() if names.ndim == 1 else None
    if not (
        listed is not None
        and len(listed) == d
        and all(isinstance(name, str) for name in listed)
        and len(set(listed)) == d
    ):
        raise ValueError(f"feature_names_in_ must hold {d} distinct column names (strings)")


def _check_saved_values(attributes: dict) -> None:
    """ValueError unless a model file's plain fitted attributes are what a
    fit sets: the feature count, the iteration count and the flag of
    convergence (which every version's fits set), positive finite scales."""
    missing = [name for name in REQUIRED_VALUES if name not in attributes]
    if missing:
        raise ValueError(
            f"the estimator has no {', '.join(missing)}, which every fit sets"
        )
    for name, value in attributes.items():
        if name == CARRIED_FLAG or name in (rank for _, _, _, rank in CARRIED_INVERSES):
            continue  # checked with the carried state's arrays
        if name == "converged_":
            valid = isinstance(value, bool)
        elif name in ("w_scale_", "b_scale_"):
            valid = isinstance(value, (int, float)) and not isinstance(value, bool)
            valid = valid and math.isfinite(value) and value > 0
        else:  # counts; n_features_in_ is checked against the record
            valid = isinstance(value, int) and not isinstance(value, bool) and value >= 0
        if not valid:
            raise ValueError(f"{name} cannot be {value!r:.40}")
