"""The prior: one Gaussian per class row, as the sweepers take it.

A class that starts fresh has the diagonal prior of the record's settings:
N(w_loc, w_scale^2) for each feature weight and N(b_loc, b_scale^2) for
the bias (the last coordinate). The core builds it (``_core.diagonal_prior``,
cpp/src/learning.cpp), for its own fits and for the estimator's: the
locations rounded to the working precision, the precisions 1/scale^2
computed in double, then rounded. An update's prior is the stored
posterior; forgetting blends it towards the fresh prior first.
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


def posterior_prior(beta_mean: np.ndarray, beta_cov_chol: np.ndarray) -> ClassPriors:
    """The stored posterior (means, Cholesky factors L of the covariances) as
    the prior of an update: the covariances L L^T and the precisions
    (L L^T)^{-1}, computed from the factors by the core (interruptibly: d^3
    work per class)."""
    chol = np.ascontiguousarray(beta_cov_chol)
    cov = _core.covariances_from_factors(chol)
    prec = _core.inverses_from_factors(chol)
    return ClassPriors(beta_mean, prec, cov)


def forget(
    mean: np.ndarray, prec: np.ndarray, mean0: np.ndarray, prec0: np.ndarray, gamma: float
) -> tuple[np.ndarray, np.ndarray]:
    """Blend each class's precision P and precision-weighted mean P m towards
    the prior's (mean0, and the diagonal prec0 of its precision): P <- g P +
    (1 - g) P0, P m <- g P m + (1 - g) P0 m0. A convex combination of
    positive definite matrices, so it stays positive definite."""
    mean, prec, _ = _forget(mean, prec, mean0, prec0, gamma)
    return mean, prec


def _forget(mean, prec, mean0, prec0, gamma):
    """forget's blend, with the Cholesky factors of the blended precisions:
    (means, precisions, factors); the core solves and factorises. The
    prior's precision is diagonal, so the blend adds it to the diagonal
    alone: one pass over the precisions (m d^2 values) before the core's
    interruptible d^3 work."""
    dtype = mean.dtype.type
    g = dtype(gamma)
    keep = dtype(1) - g
    h = np.einsum("kij,kj->ki", prec, mean)
    h0 = prec0 * mean0
    prec_new = g * prec
    diagonal = np.arange(prec.shape[1])
    prec_new[:, diagonal, diagonal] += keep * prec0
    h_new = g * h + keep * h0
    factors = _core.cholesky_factors(np.ascontiguousarray(prec_new), "blended precision")
    return _core.solve_with_factors(factors, np.ascontiguousarray(h_new)), prec_new, factors


def forgotten(priors: ClassPriors, fresh: DiagonalPrior, gamma: float) -> ClassPriors:
    """An update's prior blended towards the fresh prior by forgetting
    gamma < 1 (forget), with the covariances the blend's inverses."""
    d_aug = priors.mean.shape[1]
    mean0, prec0 = fresh.vectors(d_aug, priors.mean.dtype.type)
    mean, prec, factors = _forget(priors.mean, priors.prec, mean0, prec0, gamma)
    return ClassPriors(mean, prec, _core.inverses_from_factors(factors))
