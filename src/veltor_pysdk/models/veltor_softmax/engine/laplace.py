"""Laplace covariances: the posterior's curvature at the fitted means.

The Polya-Gamma variational fit finds the posterior means well but its
covariances too small (its factorised bound ignores how the classes'
coefficients trade off, and the bound's curvature overstates the
likelihood's). The Laplace approximation keeps the means and takes each
class's covariance from the inverse Hessian of the negative log posterior at
them (the core's ``laplace_covariance_factors``; the formula is in
cpp/include/veltor/laplace.hpp).

Up to ``JOINT_MAX`` coordinates ((K - 1) d_aug) the whole Hessian is inverted
and class i gets block (i, i) of its inverse. Above, each class's diagonal
block is inverted alone (the per-class form): it takes about m d_aug^3
instead of (m d_aug)^3 multiply-adds and m d_aug^2 instead of 3 (m d_aug)^2
numbers of memory, but drops the coupling between classes, so its variances
are smaller (never larger) than the joint ones, by the share of a
coefficient's information that other classes' coefficients could explain
(large where classes overlap).
"""

from __future__ import annotations

import numpy as np

from .. import _core
from .arrays import linalg_hint

# Largest (K - 1) d_aug inverted jointly. Measured (bench/uncertainty/
# laplace_size.py, 2000 rows, 2-core Xeon): at 2000 the joint form takes 0.5 s
# (10x the per-class form) and 96 MB at its peak, a small part of the fit it
# follows; at 4000, 4 s (11-23x) and 384 MB, and it grows as the cube.
JOINT_MAX = 2048


def final_factors(sweeper, rows, prior_prec: np.ndarray, covariance: str, dtype: type) -> tuple:
    """(the record's covariance factors, the sweeps' own) at the end of a
    fit: the sweeps' covariances factorised, and the record's, those
    ("vi") or the Laplace covariances at the sweeps' means over the rows of
    a row source ("laplace"), with prior_prec the sweeps' prior."""
    try:
        variational = _core.cholesky_factors(
            np.ascontiguousarray(sweeper.beta_cov, dtype=dtype), "final covariance of class row"
        )
    except np.linalg.LinAlgError as error:
        raise linalg_hint(np.linalg.LinAlgError(f"final covariance: {error}"), dtype) from None
    if covariance == "laplace":
        return rows.laplace_factors(sweeper.beta_mean, prior_prec), variational
    return variational, variational


def is_joint(m: int, d_aug: int) -> bool:
    """Whether m classes of d_aug coordinates get the joint inverse."""
    return m * d_aug <= JOINT_MAX


def laplace_bytes(n: int, m: int, d_aug: int) -> int:
    """Bytes covariance_factors allocates for n rows (the core's: the rows
    and their m class probabilities in double; the joint Hessian, its factor
    and inverse, or the per-class blocks; the factors)."""
    rows = 8 * n * (d_aug + m)
    if is_joint(m, d_aug):
        return rows + 3 * 8 * (m * d_aug) ** 2
    return rows + 3 * 8 * m * d_aug**2


def _core_arguments(X, beta_mean, weights, prior_prec) -> tuple:
    """X, beta_mean, weights (empty for none) and prior_prec as the core takes
    them: contiguous, in X's precision."""
    dtype = X.dtype.type
    return (
        np.ascontiguousarray(X),
        np.ascontiguousarray(beta_mean, dtype=dtype),
        np.empty(0, dtype=dtype) if weights is None else np.ascontiguousarray(weights, dtype=dtype),
        np.ascontiguousarray(prior_prec, dtype=dtype),
    )


def covariance_factors(
    X: np.ndarray,
    beta_mean: np.ndarray,
    weights: np.ndarray | None,
    prior_prec: np.ndarray,
    joint: bool | None = None,
) -> np.ndarray:
    """(m, d_aug, d_aug) Cholesky factors of the Laplace covariances at
    beta_mean, in X's precision; joint None chooses by size (is_joint)."""
    dtype = X.dtype.type
    m, d_aug = beta_mean.shape
    if joint is None:
        joint = is_joint(m, d_aug)
    try:
        return _core.laplace_covariance_factors(
            *_core_arguments(X, beta_mean, weights, prior_prec), joint
        )
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, dtype) from None


def hessian(
    X: np.ndarray,
    beta_mean: np.ndarray,
    weights: np.ndarray | None,
    prior_prec: np.ndarray,
    joint: bool = True,
) -> np.ndarray:
    """The Hessian of the negative log posterior at beta_mean, float64
    ((K - 1) d_aug square, class-major: coordinate i d_aug + j is class row
    i's coefficient j)."""
    return _core.laplace_hessian(*_core_arguments(X, beta_mean, weights, prior_prec), joint)


def hessian_blocks(
    X: np.ndarray, beta_mean: np.ndarray, weights: np.ndarray | None, prior_prec: np.ndarray
) -> np.ndarray:
    """The Hessian's m diagonal blocks stacked, (m d_aug, d_aug) float64:
    what the per-class form inverts, without the zeros off the diagonal."""
    return _core.laplace_hessian_blocks(*_core_arguments(X, beta_mean, weights, prior_prec))


def factors_from_likelihood_hessian(
    H: np.ndarray, prior_prec: np.ndarray, joint: bool, dtype: type
) -> np.ndarray:
    """covariance_factors from the likelihood's part of the Hessian (float64,
    as hessian or hessian_blocks give it with a zero prior, e.g. summed over
    row partitions): the prior's precision is added once, then inverted and
    factorised in `dtype`. H is changed in place."""
    prec = np.asarray(prior_prec, dtype=dtype).astype(np.float64)
    m, d_aug = prec.shape[0], prec.shape[-1]
    for i in range(m):
        rows = slice(i * d_aug, (i + 1) * d_aug)
        H[rows, rows if joint else slice(None)] += prec[i]
    return factors_of_hessian(H, m, d_aug, joint, dtype)


def factors_of_hessian(H: np.ndarray, m: int, d_aug: int, joint: bool, dtype: type) -> np.ndarray:
    """covariance_factors from a whole Hessian, prior included (float64):
    (m d_aug)^2 (joint) or its diagonal blocks, (m, d_aug, d_aug) or stacked
    (m d_aug, d_aug); H is not changed."""
    H = np.asarray(H, dtype=np.float64)
    if not joint:
        H = H.reshape(m * d_aug, d_aug)
    from_hessian = (
        _core.laplace_factors_from_hessian64
        if dtype is np.float64
        else _core.laplace_factors_from_hessian32
    )
    try:
        return from_hessian(np.ascontiguousarray(H), m, d_aug, joint)
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, dtype) from None


def inverse_of_hessian(H: np.ndarray, m: int, d_aug: int, dtype: type) -> tuple:
    """(factors_of_hessian's joint factors, bit for bit, and the whole
    H^{-1}, float64) of a whole Hessian, prior included; H is not changed."""
    from_hessian = (
        _core.laplace_inverse_from_hessian64
        if dtype is np.float64
        else _core.laplace_inverse_from_hessian32
    )
    try:
        return from_hessian(np.ascontiguousarray(H, dtype=np.float64), m, d_aug)
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, dtype) from None


def factors_of_inverse(inverse: np.ndarray, m: int, d_aug: int, dtype: type) -> np.ndarray:
    """The Laplace covariance factors (m, d_aug, d_aug) in dtype from a whole
    H^{-1}: its diagonal blocks factorised. LinAlgError, unadvised, when one
    is not positive definite (the caller computes H^{-1} whole then)."""
    from_inverse = (
        _core.laplace_factors_from_inverse64
        if dtype is np.float64
        else _core.laplace_factors_from_inverse32
    )
    return from_inverse(np.ascontiguousarray(inverse, dtype=np.float64), m, d_aug)
