"""Row sources: where a fit's or an update's rows are, behind one interface.

A fit and an update to convergence (``fitting``) reach their rows through
these methods alone:

- ``features``: the number of features d;
- ``class_totals(n_classes)``: the total weight of each class, float64;
- ``row_counts(n_classes)``: the rows of each class that carry weight;
- ``sweeper(non_ref, prior_mean, prior_prec, mean, cov, alpha, newton)``: a
  sweeper over the rows (beta_mean, beta_cov, set_state, sweep), which the
  driver (``solver``) moves;
- ``laplace_factors(beta_mean, prior_prec)``: the Cholesky factors of the
  Laplace covariances at the means, over the rows;
- ``curvature(beta_mean, beta_cov, joint)``: what the rows add to a stream's
  carried precisions at the means and covariances (carried.curvature);
- ``likelihood_gradient(beta_mean, classes)``: the log likelihood's
  gradient over the rows at the means of the class rows of ``classes``
  (carried.likelihood_gradient), with which a stream's start keeps its v
  part;
- ``moments(n_classes)``: each class's weighted count, sum of w x and of
  w x x^T over the rows (carried.moments);
- ``hessian_roots(beta_mean)``: V with V V^T the rows' Laplace Hessian at
  the means (carried.hessian_roots), each row's columns in row order, with
  which a stream's H^{-1} follows a small batch (Woodbury's identity);
- optionally ``fold_in(carried, balance, inverse, precision_inverse, keep,
  tol, max_iter)``: a small batch folded into a stream's carried state by Newton
  steps, with the carried precisions, H^{-1}, Pi^{-1} and moments after it
  (carried.fold_in); a source without it is folded in by its sweeper and
  curvature.

A sweeper's prior is one Gaussian per class row (prior_mean, prior_prec), or
a stream's carried prior (``carried=``, the core's CarriedPrior32/64).

:class:`Rows` holds them in memory, ``sparse.SparseRows`` as CSR rows;
``distributed.rows.DaskRows`` holds them in Dask partitions on the workers. Row weights are non-negative, finite and
not all zero, in the working precision (unheld_weights says when that
precision cannot hold them).
"""

from __future__ import annotations

import numpy as np

from . import carried as carrying
from .laplace import covariance_factors
from .memory import require_memory
from .sweeper import Sweeper


def class_totals(y0: np.ndarray, weights: np.ndarray | None, n_classes: int) -> np.ndarray:
    """Total weight of each class (row counts without weights)."""
    if weights is None:
        return np.bincount(y0, minlength=n_classes).astype(np.float64)
    return np.bincount(y0, weights=weights.astype(np.float64), minlength=n_classes)


def row_counts(y0: np.ndarray, weights: np.ndarray | None, n_classes: int) -> np.ndarray:
    """Rows of each class that carry weight (a weight-0 row is not seen)."""
    rows = y0 if weights is None else y0[weights > 0]
    return np.bincount(rows, minlength=n_classes).astype(np.int64)


def unheld_weights(largest: float, working_largest: float, dtype: type) -> str | None:
    """The refusal of non-negative finite weights, not all zero, whose
    largest is `largest` and, converted to `dtype`, `working_largest`:
    all rounded to zero, or one rounded to infinity; None when `dtype`
    holds them."""
    name = np.dtype(dtype).name
    if working_largest == 0:
        return (
            f"sample_weight has no weight that {name} can hold: the largest, {largest:.6g}, "
            f"rounds to zero (the smallest positive {name} is "
            f"{np.finfo(dtype).smallest_subnormal:.3g}); scale the weights up, or use "
            "dtype=np.float64"
        )
    if np.isinf(working_largest):
        return (
            f"sample_weight holds a value too large for {name} (the largest is {largest:.6g}); "
            "scale the weights down, or use dtype=np.float64"
        )
    return None


def reference_layout(totals: np.ndarray, ref_class: int | None = None) -> tuple[int, np.ndarray]:
    """The class layout of a fit: the reference class is `ref_class`, or
    else the class of the largest count or total weight (the first of a
    tie); the other classes follow in order, one posterior row each."""
    if ref_class is None:
        ref_class = int(np.argmax(totals))
    return ref_class, np.delete(np.arange(totals.shape[0], dtype=np.int64), ref_class)


class Rows:
    """The rows of a fit or an update held in memory: X (n, d) in the working
    precision, zero-based labels y0 (n,) and row weights (None: all 1)."""

    def __init__(self, X: np.ndarray, y0: np.ndarray, weights: np.ndarray | None, dtype: type):
        self.X = np.ascontiguousarray(X, dtype=dtype)
        self.y0 = y0
        self.weights = weights

    @property
    def features(self) -> int:
        return self.X.shape[1]

    def class_totals(self, n_classes: int) -> np.ndarray:
        return class_totals(self.y0, self.weights, n_classes)

    def row_counts(self, n_classes: int) -> np.ndarray:
        return row_counts(self.y0, self.weights, n_classes)

    def sweeper(
        self, non_ref, prior_mean, prior_prec, mean, cov, alpha, newton, carried=None
    ) -> Sweeper:
        return Sweeper(
            self.X, self.y0, self.weights, non_ref, prior_mean, prior_prec, mean, cov, alpha,
            newton=newton, carried=carried,
        )

    def curvature(self, beta_mean: np.ndarray, beta_cov: np.ndarray, joint: bool) -> tuple:
        m, d_aug = beta_mean.shape
        require_memory(
            carrying.curvature_bytes(self.X.shape[0], d_aug, m, joint),
            f"the curvature of {self.X.shape[0]} rows and {m} class rows",
        )
        return carrying.curvature(self.X, self.weights, beta_mean, beta_cov, joint)

    def likelihood_gradient(self, beta_mean: np.ndarray, classes: np.ndarray) -> np.ndarray:
        return carrying.likelihood_gradient(self.X, self.y0, self.weights, beta_mean, classes)

    def moments(self, n_classes: int) -> tuple:
        self._require_moments_memory(n_classes)
        return carrying.moments(self.X, self.y0, self.weights, n_classes)

    def _require_moments_memory(self, n_classes: int) -> None:
        require_memory(
            carrying.moments_bytes(n_classes, self.X.shape[1]),
            f"the moments of {n_classes} classes of {self.X.shape[1]} features",
        )

    def hessian_roots(self, beta_mean: np.ndarray) -> np.ndarray:
        return carrying.hessian_roots(self.X, self.weights, beta_mean)

    def laplace_factors(self, beta_mean: np.ndarray, prior_prec: np.ndarray) -> np.ndarray:
        return covariance_factors(self.X, beta_mean, self.weights, prior_prec)

    def fold_in(self, carried, balance, inverse, precision_inverse, keep, tol, max_iter) -> tuple:
        self._require_moments_memory(carried.counts.shape[0])
        return carrying.fold_in(
            self.X, self.y0, self.weights, carried, balance, inverse, precision_inverse, keep,
            tol, max_iter,
        )
