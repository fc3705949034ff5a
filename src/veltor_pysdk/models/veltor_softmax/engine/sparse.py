"""Full covariances on sparse rows: the row source of the estimator's fits
on scipy.sparse X (SparseRows), the sweeper of full covariances over CSR rows
(CsrSweeper) and the entries of the estimator's predictions on sparse rows.

The sweeps read the CSR rows in the core (the sparse gram where it costs
less, else the dense blocks); the passes after them that the core has over
dense rows only take a dense piece of rows at a time. Predictions compute
the logits from the non-zeros, in the core (engine.prediction, over
cpp/src/predict.cpp's CSR rows). scipy is imported here and in ``csr``
only.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse

from .. import _core
from . import carried as carrying
from . import prediction, record
from . import rows as rows_module
from .csr import as_matrix, csr_parts, is_float64
from .fitting import fit_bytes
from .laplace import (
    factors_from_likelihood_hessian,
    hessian,
    hessian_blocks,
    is_joint,
    laplace_bytes,
)
from .memory import require_memory
from .sweeper import Sweeper


class CsrSweeper(Sweeper):
    """The sweeper of full covariances (the estimator's, sweeper) over the
    rows of a scipy.sparse matrix, with the same interface (beta_mean,
    beta_cov, sweep, set_state) and arguments. sparse_gram: each class
    step's statistics from the rows' non-zeros, O(nnz_r^2) per row; False
    lays the rows out in the dense blocks (n (d + 1) values) and sweeps as
    on dense X; None takes the cheaper (the core's measured crossover).
    carried: a stream's carried prior (the core's CarriedPrior32/64) in
    place of prior_mean and prior_prec, as Sweeper takes it.
    ``sparse_gram`` tells afterwards which was taken. The sparse gram's
    class step has no Newton step: with it, ``newton`` is not taken (the
    fixed point is the same; the accelerated solver's extrapolation still
    runs). Only the rows differ:
    the core's sweeper, and so its reading, sweeps and solve, are Sweeper's."""

    def __init__(
        self,
        X,
        labels,
        weights,
        non_ref,
        prior_mean,
        prior_prec,
        beta_mean,
        beta_cov,
        alpha: float,
        newton: bool = False,
        min_piece_rows: int = 1024,
        *,
        dtype=np.float64,
        sparse_gram: bool | None = None,
        carried=None,
    ) -> None:
        float64 = is_float64(dtype)
        self._dtype = np.dtype(dtype)
        parts = csr_parts(X, dtype)
        m = len(non_ref)
        require_memory(
            int(max(
                _core.csr_sweeper_bytes(parts.n, parts.d, parts.data.size, m, gram,
                                        min_piece_rows, float64)
                for gram in ((True, False) if sparse_gram is None else (sparse_gram,))
            )),
            "a fit on sparse rows",
        )
        make = _core.csr_sweeper64 if float64 else _core.csr_sweeper32
        self._sweeper, self.sparse_gram = make(
            *parts,
            sparse_gram,
            np.ascontiguousarray(labels, dtype=np.int64),
            None if weights is None else self._working(weights),
            np.ascontiguousarray(non_ref, dtype=np.int64),
            None if carried is not None else self._working(prior_mean),
            None if carried is not None else self._working(prior_prec),
            self._working(beta_mean),
            self._working(beta_cov),
            float(alpha),
            bool(newton),
            int(min_piece_rows),
            carried,
        )
        self._read()


# ---------------------------------------------------------------------------
# Full covariances on sparse rows: the estimator's row source and predictions
# ---------------------------------------------------------------------------

# The most bytes a piece of rows laid out dense takes in the passes that read
# dense rows (the Laplace Hessian, a stream's curvature): at least one row.
PIECE_BYTES = 16 * 2**20


def piece_rows(d: int, dtype) -> int:
    """Rows of d features of `dtype` in one dense piece of at most PIECE_BYTES."""
    return max(1, PIECE_BYTES // (np.dtype(dtype).itemsize * max(d, 1)))


class SparseRows:
    """The rows of a fit or an update of full covariances as a scipy.sparse
    matrix: the row source (``rows`` lists the interface) of the estimator
    on sparse X. X is read as CSR once (csr_parts), in the working precision;
    y0 the zero-based labels, weights the row weights (None: all 1).

    The sweeps read the CSR rows (CsrSweeper: the sparse gram where it costs
    less, else the core's dense blocks). The passes after them that the core
    has over dense rows only (the Laplace Hessian, a stream's curvature) take
    the rows a piece at a time, each piece laid out dense (piece_rows: at most
    PIECE_BYTES) and add the pieces' sums in order, as the Dask row source adds
    its partitions'; the class moments are sums of sparse products."""

    def __init__(self, X, y0: np.ndarray, weights: np.ndarray | None, dtype: type):
        self.parts = csr_parts(X, dtype)
        self._matrix = as_matrix(self.parts)
        self.y0 = y0
        self.weights = weights
        self.dtype = dtype

    @property
    def features(self) -> int:
        return self.parts.d

    def class_totals(self, n_classes: int) -> np.ndarray:
        return rows_module.class_totals(self.y0, self.weights, n_classes)

    def row_counts(self, n_classes: int) -> np.ndarray:
        return rows_module.row_counts(self.y0, self.weights, n_classes)

    def _dense(self, start: int, stop: int) -> np.ndarray:
        """Rows start .. stop laid out dense, in the working precision."""
        return np.ascontiguousarray(self._matrix[start:stop].toarray(), dtype=self.dtype)

    def _pieces(self):
        """(dense rows, their weights) of each piece, in order."""
        step = piece_rows(self.parts.d, self.dtype)
        for start in range(0, self.parts.n, step):
            stop = min(self.parts.n, start + step)
            weights = None if self.weights is None else self.weights[start:stop]
            yield self._dense(start, stop), weights

    def sweeper(self, non_ref, prior_mean, prior_prec, mean, cov, alpha, newton, carried=None):
        return CsrSweeper(self.parts, self.y0, self.weights, non_ref, prior_mean, prior_prec,
                          mean, cov, alpha, newton, dtype=self.dtype, carried=carried)

    def curvature(self, beta_mean: np.ndarray, beta_cov: np.ndarray, joint: bool) -> tuple:
        m, d_aug = beta_mean.shape
        step = min(self.parts.n, piece_rows(self.parts.d, self.dtype))
        require_memory(
            carrying.curvature_bytes(step, d_aug, m, joint)
            + carrying.curvature_bytes(0, d_aug, m, joint) + PIECE_BYTES,
            f"the curvature of {self.parts.n} sparse rows and {m} class rows",
        )
        total = None
        for X, weights in self._pieces():
            part = carrying.curvature(X, weights, beta_mean, beta_cov, joint)
            total = part if total is None else tuple(a + b for a, b in zip(total, part))
        if total is None:  # no rows: the parts of none
            X = np.zeros((0, self.parts.d), dtype=self.dtype)
            total = carrying.curvature(X, None, beta_mean, beta_cov, joint)
        return total

    def likelihood_gradient(self, beta_mean: np.ndarray, classes: np.ndarray) -> np.ndarray:
        """The log likelihood's gradient (carried.likelihood_gradient) from
        the CSR rows, a piece of sparse rows at a time."""
        return carrying.likelihood_gradient(self._matrix, self.y0, self.weights, beta_mean,
                                            classes)

    def moments(self, n_classes: int) -> tuple:
        """Each class's weighted count, sum of w x and of w x x^T (float64),
        from sparse products: class k's squares are X_k^T W_k X_k."""
        d = self.parts.d
        require_memory(
            2 * carrying.moments_bytes(n_classes, d) + 16 * self.parts.data.size,
            f"the moments of {n_classes} classes of {d} features",
        )
        X = as_matrix(self.parts._replace(data=self.parts.data.astype(np.float64)))
        w = (np.ones(self.parts.n) if self.weights is None
             else np.asarray(self.weights, dtype=np.float64))
        counts = self.class_totals(n_classes)
        sums = np.zeros((n_classes, d))
        squares = np.zeros((n_classes, d, d))
        for k in range(n_classes):
            rows = np.flatnonzero(self.y0 == k)
            if not rows.size:
                continue
            Xk = X[rows]
            weighted = scipy.sparse.diags(w[rows]) @ Xk
            sums[k] = np.asarray(weighted.sum(axis=0)).ravel()
            squares[k] = (Xk.T @ weighted).toarray()
        return counts, sums, squares

    def hessian_roots(self, beta_mean: np.ndarray) -> np.ndarray:
        """The roots of the rows' Hessian (carried.hessian_roots), a piece
        at a time: each row's columns, in row order."""
        m, d_aug = beta_mean.shape
        require_memory(
            2 * 8 * m * d_aug * m * self.parts.n + PIECE_BYTES,
            f"the Hessian's roots of {self.parts.n} sparse rows",
        )
        parts = [carrying.hessian_roots(X, weights, beta_mean) for X, weights in self._pieces()]
        return np.concatenate([np.zeros((m * d_aug, 0)), *parts], axis=1)

    def laplace_factors(self, beta_mean: np.ndarray, prior_prec: np.ndarray) -> np.ndarray:
        m, d_aug = beta_mean.shape
        joint = is_joint(m, d_aug)
        step = min(self.parts.n, piece_rows(self.parts.d, self.dtype))
        require_memory(
            2 * laplace_bytes(step, m, d_aug) + PIECE_BYTES,
            f"the Laplace covariances of {m} class rows over {self.parts.n} sparse rows",
        )
        no_prior = np.zeros_like(np.asarray(prior_prec, dtype=self.dtype))
        H = None
        for X, weights in self._pieces():
            part = (hessian(X, beta_mean, weights, no_prior, joint=True) if joint
                    else hessian_blocks(X, beta_mean, weights, no_prior))
            H = part if H is None else H + part
        if H is None:
            H = np.zeros((m * d_aug, m * d_aug if joint else d_aug))
        return factors_from_likelihood_hessian(H, prior_prec, joint, self.dtype)


def full_fit_bytes(n: int, d: int, nnz: int, n_classes: int, settings, weights: bool) -> int:
    """Bytes the estimator's fit of full covariances on n sparse rows of d
    features and nnz entries allocates besides X: fitting.fit_bytes without
    the rows (the covariances, (n_classes - 1) (d + 1)^2 numbers several
    times over: the state, the driver's history, the carried precisions), X
    read as CSR in the working precision, the core's sweeper over it (the
    larger of its two layouts) and a dense piece of the passes after it."""
    m = max(n_classes - 1, 1)
    item = np.dtype(settings.dtype).itemsize
    sweeper = max(
        int(_core.csr_sweeper_bytes(n, d, nnz, m, gram, 1024, settings.dtype is np.float64))
        for gram in (True, False)
    )
    piece = min(n, piece_rows(d, settings.dtype))
    return (fit_bytes(piece, d, n_classes, settings, weights) + sweeper
            + (item + 8) * nnz + 8 * (n + 1) + (8 + item) * n)


# The posterior-mean logits of a full (dense-record) posterior on sparse rows:
# x~ . beta from the non-zeros.


def _logits(X, W: np.ndarray) -> np.ndarray:
    """(n, rows of W) logits x~ . W[j] of sparse rows X (d features) and
    weight rows W (j, d + 1), in float64."""
    d = X.shape[1]
    W = np.asarray(W, dtype=np.float64)
    return np.asarray(X @ W[:, :d].T) + W[:, d]


def full_logits(posterior, X) -> np.ndarray:
    """(n, K) posterior-mean logits of sparse rows, the reference's column 0."""
    X = scipy.sparse.csr_matrix(X)
    n, K = X.shape[0], posterior.n_classes
    require_memory(16 * n * K + 16 * X.nnz, f"the logits of {n} sparse rows")
    logits = np.zeros((n, K), dtype=posterior.beta_mean.dtype)
    logits[:, posterior.non_ref] = _logits(X.astype(np.float64), posterior.beta_mean)
    return logits


def record_probabilities(params, X, num_samples: int, what: str, draws=None) -> np.ndarray:
    """The estimator's probabilities of a full posterior on sparse rows X:
    those of its dense rows (prediction.record_probabilities, or
    prediction.draw_probabilities given stored draws, posterior="mcmc"),
    the logits from the non-zeros."""
    if draws is None:
        return prediction.record_probabilities(params, X, num_samples, what)
    return prediction.draw_probabilities(params, draws, X, num_samples, what)


def record_logits(params, X) -> np.ndarray:
    """(n, K) posterior-mean logits of sparse rows under the record's full
    posterior, the reference class's column 0."""
    post = record.read_posterior(params, record.stored_precision, factors=False)
    record.check_features(X, post.beta_mean)
    return full_logits(post, X)
