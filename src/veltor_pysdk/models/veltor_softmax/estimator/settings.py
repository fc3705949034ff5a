"""The estimator's parameters checked: a ValueError naming the parameter,
or the engine's settings of a fit (``engine.fitting.Settings``).

scikit-learn's convention: ``__init__`` stores the parameters as given, and
they are checked when used, each time, so that set_params between calls
takes effect.
"""

from __future__ import annotations

import functools
import math
import numbers

import numpy as np
from sklearn.utils import check_random_state

from ..engine import hyperparameters
from ..engine.fitting import Sampling, Settings

SOLVERS = ("accelerated", "sweeps")
COVARIANCES = ("laplace", "vi", "diagonal")
DIAGONAL_VARIANCES = ("laplace", "mean-field")
POSTERIORS = ("gaussian", "mcmc")
# Warm-up iterations of every chain of posterior="mcmc": the metric comes
# from the fit, so the warm-up only adapts the step size, along trajectories
# of at most 15 steps (bench/mcmc).
WARMUP = 200
DTYPES = {"float64": np.float64, "float32": np.float32}


def is_auto(value) -> bool:
    """Whether a prior scale parameter is "auto" (chosen by cross-validation)."""
    return isinstance(value, str) and value == "auto"


def is_dtype(value) -> bool:
    try:
        np.dtype(value)
    except TypeError:
        return False
    return True


def real(value, name: str, positive: bool = False) -> float:
    # a plain float or int passes without the abstract base class's check,
    # which costs a microsecond a parameter in every call
    plain = type(value) is float or type(value) is int
    if not plain and (isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real)):
        raise ValueError(f"{name} must be a real number, got {value!r}")
    value = float(value)
    hyperparameters.check_finite(name, value, shown=repr(value))
    if positive:
        hyperparameters.check_scale(name, value, shown=repr(value))
    return value


def integer(value, name: str, lowest: int) -> int:
    if type(value) is int and value >= lowest:  # the common case, at once
        return value
    if isinstance(value, (bool, np.bool_)) and name != "verbose":
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if value < lowest:
        raise ValueError(f"{name} must be >= {lowest}, got {value!r}")
    return int(value)


def choice(value, name: str, options: tuple[str, ...]) -> str:
    """A parameter that is one of the strings `options` (compared as a string
    only, so that an array or another object is refused, not compared
    element by element)."""
    if not (isinstance(value, str) and value in options):
        raise ValueError(f"{name} must be one of {options}, got {value!r}")
    return value


def seed(random_state) -> int:
    """An integer seed: random_state itself when it is an int, else drawn from it."""
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return int(random_state)
    return int(check_random_state(random_state).randint(0, 2**31 - 1))


def scale(estimator, name: str) -> float:
    """A prior scale parameter, checked: its value, or for "auto" the
    value chosen by the first fit (NaN before any)."""
    value = getattr(estimator, name)
    if is_auto(value):
        return float(getattr(estimator, name + "_", math.nan))
    return real(value, name, positive=True)


# Settings already checked, by the identity of the parameters' values (and
# of the scales chosen for "auto" ones): a stream's calls check the same
# objects every time. Only immutable plain values are kept (str, int, float,
# None), and only with an int random_state (any other draws a new seed at
# every call); an entry holds its values, so that their ids name them while
# it is kept.
_CHECKED: dict = {}
_CHECKED_MAX = 64
_PLAIN = frozenset((str, int, float, type(None)))
_CHOSEN = ("w_scale_", "b_scale_")


def checked(estimator) -> Settings:
    """The estimator's parameters, checked in a fixed order (ValueError
    naming the parameter), as the settings of its fits; the same plain
    values checked before give the settings of then."""
    state = vars(estimator)
    values = tuple(map(state.get, _parameter_names(type(estimator))))
    key = (type(estimator), *map(id, values))
    kept = _CHECKED.get(key)
    if kept is not None:
        return kept[1]
    settings = _checked(estimator)
    if type(state.get("random_state")) is int and _PLAIN.issuperset(map(type, values)):
        if len(_CHECKED) >= _CHECKED_MAX:
            _CHECKED.clear()
        _CHECKED[key] = (values, settings)
    return settings


@functools.cache
def _parameter_names(cls) -> tuple[str, ...]:
    """The parameters' names, then the chosen scales'."""
    return (*cls._get_param_names(), *_CHOSEN)


def _checked(estimator) -> Settings:
    w_loc = real(estimator.w_loc, "w_loc")
    b_loc = real(estimator.b_loc, "b_loc")
    w_scale = scale(estimator, "w_scale")
    b_scale = scale(estimator, "b_scale")
    learning_rate = real(estimator.learning_rate, "learning_rate")
    hyperparameters.check_rate(
        "learning_rate", learning_rate, shown=repr(estimator.learning_rate)
    )
    forgetting = real(estimator.forgetting, "forgetting")
    hyperparameters.check_rate("forgetting", forgetting, shown=repr(estimator.forgetting))
    tol = real(estimator.tol, "tol")
    if tol < 0:
        raise ValueError(f"tol must be >= 0, got {estimator.tol!r}")
    max_iter = integer(estimator.max_iter, "max_iter", 1)
    integer(estimator.mc_samples, "mc_samples", 1)
    verbose = integer(estimator.verbose, "verbose", 0)
    choice(estimator.solver, "solver", SOLVERS)
    choice(estimator.covariance, "covariance", COVARIANCES)
    choice(estimator.diagonal_variance, "diagonal_variance", DIAGONAL_VARIANCES)
    variance_probes = integer(estimator.variance_probes, "variance_probes", 1)
    integer(estimator.cv_folds, "cv_folds", 2)
    sampling(estimator)
    dtype = DTYPES.get(estimator.dtype) if type(estimator.dtype) is str else None
    if dtype is None:
        dtype = DTYPES.get(str(np.dtype(estimator.dtype)) if is_dtype(estimator.dtype) else None)
    if dtype is None:
        raise ValueError(f"dtype must be 'float64' or 'float32', got {estimator.dtype!r}")
    return Settings(
        w_loc=w_loc,
        w_scale=w_scale,
        b_loc=b_loc,
        b_scale=b_scale,
        learning_rate=learning_rate,
        max_iter=max_iter,
        tol=tol,
        solver=estimator.solver,
        seed=seed(estimator.random_state),
        dtype=dtype,
        forgetting=forgetting,
        verbose=verbose,
        name=type(estimator).__name__,
        covariance=estimator.covariance,
        diagonal_variance=estimator.diagonal_variance,
        variance_probes=variance_probes,
    )


def sampling(estimator) -> Sampling | None:
    """How posterior="mcmc" draws (None for the Gaussian posterior), its
    parameters checked: n_draws a positive multiple of n_chains."""
    if isinstance(estimator.posterior, str) and estimator.posterior in POSTERIORS:
        posterior = estimator.posterior
    else:
        raise ValueError(f"posterior must be one of {POSTERIORS}, got {estimator.posterior!r}")
    n_draws = integer(estimator.n_draws, "n_draws", 1)
    n_chains = integer(estimator.n_chains, "n_chains", 1)
    if posterior == "gaussian":
        return None
    if n_draws % n_chains:
        raise ValueError(
            f"n_draws must be a multiple of n_chains ({n_chains}) with posterior='mcmc', "
            f"got {n_draws}"
        )
    return Sampling(n_draws, n_chains, WARMUP)
