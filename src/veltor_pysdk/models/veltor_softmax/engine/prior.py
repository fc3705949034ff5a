"""The prior: one Gaussian per class row, as the sweepers take it.

A class that starts fresh has the diagonal prior of the record's settings:
N(w_loc, w_scale^2) for each feature weight and N(b_loc, b_scale^2) for
the bias (the last coordinate). The core builds it (``_core.diagonal_prior``,
cpp/src/learning.cpp), for its own fits and for the estimator's: the
locations rounded to the working precision, the precisions 1/scale^2
computed in double, then rounded. An update's prior is a stream's carried
state (``carried``); forgetting blends it towards the fresh prior first.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from .. import _core


class DiagonalPrior(NamedTuple):
    """The prior of a class that starts fresh."""

    w_loc: float
    w_scale: float
    b_loc: float
    b_scale: float

    def vectors(self, d_aug: int, dtype: type) -> tuple[np.ndarray, np.ndarray]:
        """(mean, precision diagonal) over d_aug coordinates (bias last) in
        dtype, as the core builds them. ValueError naming the parameter when
        a location is beyond dtype's range or a precision 1/scale**2 is not
        a finite positive number of dtype."""
        # One feature coordinate at least, so that every parameter is seen
        # even where there are no features.
        mean, prec = _core.diagonal_prior(
            max(d_aug, 2), self.w_loc, self.w_scale, self.b_loc, self.b_scale,
            dtype is np.float64,
        )
        type_name = np.dtype(dtype).name
        for name, given, value in (("w_loc", self.w_loc, mean[0]), ("b_loc", self.b_loc, mean[-1])):
            if not np.isfinite(value):
                raise ValueError(f"{name} = {given!r} is beyond the range of {type_name}")
        for name, given, value in (
            ("w_scale", self.w_scale, prec[0]),
            ("b_scale", self.b_scale, prec[-1]),
        ):
            if not 0 < value < np.inf:
                raise ValueError(
                    f"{name} = {given!r} is out of range: the prior precision 1/{name}**2 "
                    f"must be a finite positive {type_name}"
                )
        return mean[-d_aug:], prec[-d_aug:]

    def of_classes(self, m: int, d_aug: int, dtype: type) -> ClassPriors:
        """m class rows at this prior: where a fit starts, and what it keeps."""
        mean0, prec0 = self.vectors(d_aug, dtype)
        cov0 = np.diag((np.ones(d_aug, dtype=dtype) / prec0).astype(dtype))
        return ClassPriors(
            np.tile(mean0, (m, 1)), np.tile(np.diag(prec0), (m, 1, 1)), np.tile(cov0, (m, 1, 1))
        )


class ClassPriors(NamedTuple):
    """One Gaussian per class row: means (m, d_aug), precisions and
    covariances (m, d_aug, d_aug), in the working precision."""

    mean: np.ndarray
    prec: np.ndarray
    cov: np.ndarray
