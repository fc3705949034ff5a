"""The record's nine settings, and the one check of each one's range.

A fit writes them into the record (``record.new_record``), an update and the
estimator's partial_fit read the prior and the damping back from it. Every
caller checks a value through the functions here, in its own order and with
its own wording of the value: the model functions say what is wrong
("learning_rate must be in (0, 1]"), the record's checker and the estimator
also show the value they got (``shown``: "..., got 2.0").
"""

from __future__ import annotations

import math
from typing import NamedTuple


class Hyperparameters(NamedTuple):
    """The settings of a fit, as its record keeps them."""

    n_classes: int
    label_base: int
    w_loc: float  # prior mean of every feature weight
    w_scale: float  # prior standard deviation of every feature weight
    b_loc: float  # prior mean of every bias
    b_scale: float  # prior standard deviation of every bias
    rng_seed: int  # the fit's seed, kept for the record
    learning_rate: float  # damping of the sweeps
    num_steps: int  # sweeps a fit or an update runs (the estimator's: those it ran)


def _refuse(message: str, shown: object) -> ValueError:
    return ValueError(message if shown is None else f"{message}, got {shown}")


def check_n_classes(n_classes: int, shown: object = None) -> None:
    if n_classes < 2:
        raise _refuse("n_classes must be >= 2", shown)


def check_label_base(label_base: object, shown: object = None) -> None:
    if label_base != 0 and label_base != 1:
        raise _refuse("label_base must be 0 or 1", shown)


def check_finite(name: str, value: float, shown: object = None) -> None:
    """A location (w_loc, b_loc), or any real parameter that must be finite."""
    if not math.isfinite(value):
        raise _refuse(f"{name} must be finite", shown)


def check_scale(name: str, value: float, shown: object = None) -> None:
    """A prior scale (w_scale, b_scale): > 0; "not > 0" so that NaN is refused too."""
    if not value > 0:
        raise _refuse(f"{name} must be > 0", shown)


def check_rate(name: str, value: float, shown: object = None) -> None:
    """A weight in (0, 1]: the learning rate, the estimator's forgetting."""
    if not 0 < value <= 1:
        raise _refuse(f"{name} must be in (0, 1]", shown)


def check_num_steps(num_steps: int, shown: object = None) -> None:
    if num_steps < 1:
        raise _refuse("num_steps must be >= 1", shown)
