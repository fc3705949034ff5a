"""Diagonal posteriors on sparse rows: the softmax model on wide data, with
posteriors that scale with the number of features.

A full covariance per class holds (d+1)^2 numbers and a sweep costs
n (d+1)^2 multiply-adds per class, out of reach for wide data (text,
one-hot categories, hashed features: d from 10^4 to 10^6, a few dozen
non-zeros per row). Here each class row gets a diagonal (mean-field)
Gaussian, fitted by the Polya-Gamma sweeps on the rows' non-zeros only: a
class step costs O(nnz), memory O(K d) beyond X (the core's
DiagonalSweeper, cpp/include/veltor/diagonal.hpp, has the maths). Fits and
updates run the sweeps to a tolerance in the core, by the solver every
sweeper of the core runs (cpp/src/solver.cpp: the stopping rule and Anderson
extrapolation over the means and variances, for a diagonal posterior with a
history of 3 steps stored in float, veltor::diagonal_history: 5 steps in
double took most of a wide fit's memory, bench/wide/RESULTS.md).
Predictions cost O(nnz K); Monte Carlo draws each row's logits from their
Gaussian, whose variance is sum_j x_j^2 var_j.

X is read as CSR rows (``csr``); the estimator's diagonal posteriors
(``diagonal``) and the benchmarks (bench/wide/) call what is here.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from .. import _core
from . import solver
from .csr import CsrParts, csr_parts, is_float64
from .memory import require_memory
from .sweeper import CoreSweeps


class DiagonalPosterior(NamedTuple):
    """Independent Gaussians N(beta_mean[i], diag(beta_var[i])) over the
    d + 1 augmented coordinates (features, then the bias) of class
    non_ref[i]; the reference class's logit is 0. ref_class -1: no
    reference class, every class has a row (non_ref holds all K)."""

    beta_mean: np.ndarray  # (K - 1, d + 1), or (K, d + 1) without a reference
    beta_var: np.ndarray
    non_ref: np.ndarray  # int64
    ref_class: int
    n_classes: int


class FitResult(NamedTuple):
    posterior: DiagonalPosterior
    n_iter: int  # sweeps run
    converged: bool
    solver_iterations: int  # conjugate-gradient products (or coordinate passes) in all
    distance: float  # the estimated distance of the means to the fixed point


class DiagonalSweeper(CoreSweeps):
    """Rows, per-class diagonal priors and the state of a run of sweeps,
    with the interface the estimator's solver drives (beta_mean, sweep,
    set_state).

    X is a scipy.sparse matrix (n, d); labels (n,) zero-based class
    indices; weights (n,) non-negative or None; non_ref (m,) the class of
    each state row; prior_mean and prior_prec (m, d + 1), or (1, d + 1)
    for one prior shared by all; beta_mean and beta_var (m, d + 1) the
    starting state, or (1, d + 1) for one row every class starts from.
    A sweep that fails or is interrupted leaves the class rows it had
    stepped with their new values (no copy of the state is kept). ``solve``
    runs the sweeps to a tolerance in the core (solver.solve drives it). The
    state the sweeps move covers only the columns
    that some row uses (``coordinates``, the bias last): elsewhere the
    posterior is the prior. ``iterations`` and ``tolerance`` bound the
    conjugate-gradient solve of each class step's mean; ``coordinate_wise``
    solves it by Gauss-Seidel passes over the coordinates instead, and
    ``newton`` takes the safeguarded Newton step for the mean.
    ``reference``: whether a reference class (logit 0, no state row) takes
    part; without one every class of the softmax has a state row.
    ``history`` (memory, means_only, single): Anderson's history in the run
    to a tolerance (the core's veltor::History; None: the core's choice for
    diagonal runs, diagonal_history), for the benchmarks that chose it.
    """

    def __init__(
        self,
        X,
        labels,
        weights,
        non_ref,
        prior_mean,
        prior_prec,
        beta_mean,
        beta_var,
        alpha: float = 1.0,
        *,
        reference: bool = True,
        dtype=np.float64,
        iterations: int = 4,
        tolerance: float = 1e-3,
        coordinate_wise: bool = False,
        newton: bool = False,
        min_piece_rows: int = 0,
        history: tuple[int, bool, bool] | None = None,
    ) -> None:
        float64 = is_float64(dtype)
        if history is not None:
            memory, means_only, single = history
            self._solve_options = dict(memory=int(memory), means_only=bool(means_only),
                                       single=bool(single))
        self._dtype = np.dtype(dtype)
        parts = csr_parts(X, dtype)
        m = len(non_ref)
        require_memory(
            _sweeper_bytes(parts, m, np.shape(prior_mean)[0] == 1, coordinate_wise, newton,
                           min_piece_rows, float64),
            "a diagonal fit",
        )
        core = _core.DiagonalSweeper64 if float64 else _core.DiagonalSweeper32
        self._sweeper = core(
            *parts,
            np.ascontiguousarray(labels, dtype=np.int64),
            None if weights is None else self._working(weights),
            np.ascontiguousarray(non_ref, dtype=np.int64),
            bool(reference),
            self._working(prior_mean),
            self._working(prior_prec),
            self._working(beta_mean),
            self._working(beta_var),
            float(alpha),
            int(iterations),
            float(tolerance),
            bool(coordinate_wise),
            bool(newton),
            int(min_piece_rows),
        )
        self.coordinates = self._sweeper.coordinates
        self._read()

    def _read(self) -> None:
        # the variances are read when asked for: a stopping rule needs the means alone
        self._beta_mean, self._beta_var = self._sweeper.mean(), None

    @property
    def beta_mean(self) -> np.ndarray:
        """(m, c) means over the coordinates."""
        return self._beta_mean

    @property
    def beta_var(self) -> np.ndarray:
        """(m, c) variances over the coordinates."""
        if self._beta_var is None:
            self._beta_mean, self._beta_var = self._sweeper.state()
        return self._beta_var

    @property
    def solver_iterations(self) -> int:
        if self._sweeper is None:
            return self._solver_iterations
        return self._sweeper.solver_iterations

    def release(self) -> None:
        """Reads the state, then frees the core's sweeper (its rows, cache
        and state); no sweep runs afterwards."""
        self._beta_mean, self._beta_var = self._sweeper.state()
        self._solver_iterations = self._sweeper.solver_iterations
        self._sweeper = None

    def placed(self, mean: np.ndarray, var: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The state placed among all d + 1 coordinates of `mean` and `var`
        (m, d + 1 each: the prior, whose values the unused columns keep),
        as new arrays."""
        shape = (self._beta_mean.shape[0], np.shape(mean)[1])
        mean = np.array(np.broadcast_to(mean, shape), dtype=self._dtype, order="C")
        var = np.array(np.broadcast_to(var, shape), dtype=self._dtype, order="C")
        mean[:, self.coordinates] = self._beta_mean
        var[:, self.coordinates] = self.beta_var
        return mean, var


def _sweeper_bytes(parts: CsrParts, m: int, shared_prior: bool, coordinate_wise: bool,
                   newton: bool, min_piece_rows: int, float64: bool) -> int:
    """Bytes a DiagonalSweeper allocates."""
    return int(_core.diagonal_sweeper_bytes(parts.n, parts.d, parts.data.size, m, shared_prior,
                                            coordinate_wise, newton, min_piece_rows, float64))




def _run_bytes(parts: CsrParts, m: int, float64: bool, accelerated: bool) -> int:
    """Bytes a run to a tolerance holds besides the sweeper, for a state of
    m class rows over at most min(d, nnz) + 1 coordinates (the core's
    solve_bytes: the states a sweep starts from and ends in, and Anderson's
    history of a diagonal run), and the result placed among all d + 1
    coordinates (2 arrays of m (d + 1))."""
    item = 8 if float64 else 4
    size = m * (min(parts.d, parts.data.size) + 1)
    run = _core.diagonal_solve_bytes(size, size, float64, accelerated)
    return int(run) + 2 * m * (parts.d + 1) * item


def _solve(sweeper: DiagonalSweeper, tol: float, max_iter: int, alpha: float,
           accelerated: bool) -> solver.SolveResult:
    return solver.solve(sweeper, solver="accelerated" if accelerated else "sweeps", tol=tol,
                        max_iter=max_iter, progress=solver.Progress(0, max_iter, "diagonal fit"),
                        alpha=alpha)


def _class_layout(y: np.ndarray, n_classes: int, ref: int | None,
                  reference: bool) -> tuple[int, np.ndarray]:
    """The reference class (given, or the most frequent label, the lowest on
    ties) and the others in order; without a reference, -1 and every class."""
    if not reference:
        return -1, np.arange(n_classes, dtype=np.int64)
    if ref is None:
        ref = int(np.argmax(np.bincount(y, minlength=n_classes)))
    elif not 0 <= ref < n_classes:
        raise ValueError(f"ref_class {ref} is out of range for n_classes {n_classes}")
    return ref, np.array([k for k in range(n_classes) if k != ref], dtype=np.int64)


def _labels(y, n_classes: int | None) -> tuple[np.ndarray, int]:
    y = np.asarray(y)
    if y.ndim != 1 or y.dtype.kind not in "iu":
        raise ValueError("y must be a 1-d array of integer class indices")
    y = y.astype(np.int64)
    if n_classes is None:
        n_classes = int(y.max()) + 1 if y.size else 0
    if n_classes < 2:
        raise ValueError(f"a fit needs at least 2 classes, got n_classes {n_classes}")
    if y.size and (y.min() < 0 or y.max() >= n_classes):
        raise ValueError(f"labels must be in [0, {n_classes})")
    return y, n_classes


def diagonal_prior(d: int, dtype, w_loc=0.0, w_scale=1.0, b_loc=0.0, b_scale=10.0):
    """(prior_mean, prior_prec), (1, d + 1) each: N(w_loc, w_scale^2) per
    feature weight and N(b_loc, b_scale^2) for the bias, shared by every
    class."""
    mean = np.full((1, d + 1), w_loc, dtype=dtype)
    mean[0, d] = b_loc
    prec = np.full((1, d + 1), 1.0 / (w_scale * w_scale), dtype=dtype)
    prec[0, d] = 1.0 / (b_scale * b_scale)
    return mean, prec


def fit_diagonal(
    X,
    y,
    n_classes: int | None = None,
    *,
    reference: bool = True,
    ref_class: int | None = None,
    sample_weight=None,
    w_loc: float = 0.0,
    w_scale: float = 1.0,
    b_loc: float = 0.0,
    b_scale: float = 10.0,
    learning_rate: float = 1.0,
    tol: float = 1e-4,
    max_iter: int = 500,
    dtype=np.float64,
    iterations: int = 4,
    tolerance: float = 1e-3,
    coordinate_wise: bool = False,
    newton: bool = False,
    accelerated: bool = True,
    history: tuple[int, bool, bool] | None = None,
) -> FitResult:
    """A diagonal posterior fitted by sweeps from the prior until the means
    are within tol of the fixed point (the core's solver; plain sweeps
    unless `accelerated`, Anderson's `history` as DiagonalSweeper takes it),
    at most max_iter sweeps.
    y holds class indices 0 .. K-1; the
    reference class is ref_class, by default the most frequent, or none
    (reference False: every class has a posterior row)."""
    y, n_classes = _labels(y, n_classes)
    X = csr_parts(X, dtype)
    d, m = X.d, n_classes - (1 if reference else 0)
    float64 = is_float64(dtype)
    require_memory(
        _sweeper_bytes(X, m, True, coordinate_wise, newton, 0, float64)
        + _run_bytes(X, m, float64, accelerated and tol > 0),
        "a diagonal fit",
    )
    ref, non_ref = _class_layout(y, n_classes, ref_class, reference)
    prior_mean, prior_prec = diagonal_prior(d, dtype, w_loc, w_scale, b_loc, b_scale)
    prior_var = (1.0 / prior_prec).astype(dtype)
    sweeper = DiagonalSweeper(
        X, y, sample_weight, non_ref, prior_mean, prior_prec, prior_mean, prior_var,
        learning_rate, reference=reference, dtype=dtype, iterations=iterations,
        tolerance=tolerance, coordinate_wise=coordinate_wise, newton=newton, history=history,
    )
    result = _solve(sweeper, tol, max_iter, learning_rate, accelerated)
    sweeper.release()
    mean, var = sweeper.placed(prior_mean, prior_var)
    return FitResult(
        DiagonalPosterior(mean, var, non_ref, ref, n_classes),
        result.n_iter, result.converged, sweeper.solver_iterations, result.distance,
    )


def update_diagonal(
    posterior: DiagonalPosterior,
    X,
    y,
    *,
    sample_weight=None,
    learning_rate: float = 1.0,
    tol: float = 1e-4,
    max_iter: int = 500,
    iterations: int = 4,
    tolerance: float = 1e-3,
    newton: bool = False,
    accelerated: bool = True,
) -> FitResult:
    """The posterior after new rows: each class's stored posterior is the
    prior of the whole update, and sweeps run over the new rows to tol, so
    that streaming a data set in chunks ends near one fit on all of it.
    Labels must be classes of the posterior."""
    y, _ = _labels(y, posterior.n_classes)
    dtype = posterior.beta_mean.dtype
    X = csr_parts(X, dtype)
    m, float64 = posterior.beta_mean.shape[0], is_float64(dtype)
    require_memory(
        _sweeper_bytes(X, m, False, False, newton, 0, float64)
        + _run_bytes(X, m, float64, accelerated and tol > 0),
        "a diagonal update",
    )
    sweeper = DiagonalSweeper(
        X, y, sample_weight, posterior.non_ref, posterior.beta_mean, 1.0 / posterior.beta_var,
        posterior.beta_mean, posterior.beta_var, learning_rate,
        reference=posterior.ref_class >= 0, dtype=dtype, iterations=iterations,
        tolerance=tolerance, newton=newton,
    )
    result = _solve(sweeper, tol, max_iter, learning_rate, accelerated)
    sweeper.release()
    mean, var = sweeper.placed(posterior.beta_mean, posterior.beta_var)
    return FitResult(
        posterior._replace(beta_mean=mean, beta_var=var),
        result.n_iter, result.converged, sweeper.solver_iterations, result.distance,
    )


# The conjugate-gradient solves of the probes: at most this many Hessian
# products each, stopping once |r| <= tolerance |v|.
LAPLACE_ITERATIONS = 200
LAPLACE_TOLERANCE = 1e-3


def require_laplace_memory(X: CsrParts, m: int, dtype) -> None:
    """MemoryError when laplace_variances on X's rows and m class rows in
    `dtype` would not fit (a fit asks before it starts)."""
    require_memory(
        int(_core.laplace_variances_bytes(X.n, X.d, X.data.size, m, is_float64(dtype))),
        "the Laplace variances",
    )


def laplace_variances(
    posterior: DiagonalPosterior,
    X,
    prior_prec,
    *,
    sample_weight=None,
    probes: int = 40,
    coloured: bool = False,
    seed: int = 0,
    iterations: int = LAPLACE_ITERATIONS,
    tolerance: float = LAPLACE_TOLERANCE,
) -> tuple[np.ndarray, int]:
    """(variances (m, d + 1), Hessian products run): the diagonal of the
    joint Laplace covariance at the posterior's means, the inverse Hessian
    of the negative log posterior over every class row at once,

        H = P0 + sum_r w_r (diag(p_r) - p_r p_r^T) kron x~_r x~_r^T,

    estimated from `probes` probe vectors (Rademacher, or `coloured`: each
    coordinate in one probe, exact with as many probes as coordinates that
    rows use, times the class rows), each a conjugate-gradient solve whose
    products cost O(nnz m) (cpp/include/veltor/diagonal.hpp has the
    estimator, its control variate and the preconditioner); with no probes,
    the control variate alone (the prior's precision plus the rows'
    curvature, coordinate by coordinate: an update by a small batch). The mean-field
    variances leave out how each coordinate trades off against the others
    and are too small (bench/wide/RESULTS.md). prior_prec (m or 1, d + 1)
    is the prior of the posterior's fit (the stored posterior's precisions
    for an update); X the fit's rows, sample_weight their weights; the
    probes' signs come from `seed`."""
    dtype = np.dtype(posterior.beta_mean.dtype)
    parts = csr_parts(X, dtype)
    require_laplace_memory(parts, posterior.beta_mean.shape[0], dtype)
    return _core.laplace_variances(
        *parts,
        None if sample_weight is None else np.ascontiguousarray(sample_weight, dtype=dtype),
        np.ascontiguousarray(posterior.beta_mean, dtype=dtype),
        np.ascontiguousarray(prior_prec, dtype=dtype),
        posterior.ref_class >= 0, int(probes), bool(coloured), int(seed), int(iterations),
        float(tolerance),
    )


def _prediction_arguments(posterior: DiagonalPosterior, X, num_samples: int, labels: bool):
    """The core's arguments of a prediction (CSR parts, the posterior's
    arrays), after MemoryError when the call cannot fit."""
    dtype = np.dtype(posterior.beta_mean.dtype)
    is_float64(dtype)
    parts = csr_parts(X, dtype)
    require_memory(
        int(_core.diagonal_predict_bytes(
            parts.n, parts.d, parts.data.size, len(posterior.non_ref), int(posterior.n_classes),
            num_samples, labels, dtype == np.float64,
        )),
        "a draw of labels" if labels else "a prediction",
    )
    return (
        *parts, np.ascontiguousarray(posterior.beta_mean),
        np.ascontiguousarray(posterior.beta_var, dtype), num_samples,
        np.ascontiguousarray(posterior.non_ref, dtype=np.int64), int(posterior.ref_class),
        int(posterior.n_classes),
    )


def predict_proba_diagonal(
    posterior: DiagonalPosterior, X, num_samples: int = 1, seed: int = 0
) -> np.ndarray:
    """(n, K) class probabilities: at the posterior mean for one sample,
    else the mean over num_samples Monte Carlo draws of each row's logits
    (Gaussian, variance sum_j x_j^2 var_j) from the seed."""
    return _core.diagonal_predict(*_prediction_arguments(posterior, X, num_samples, False), seed)


def sample_labels_diagonal(
    posterior: DiagonalPosterior, X, num_samples: int, seed: int = 0
) -> np.ndarray:
    """(num_samples, n) labels, each draw's from one posterior draw of the
    weights shared by every row (Thompson sampling); -1 where a row's
    probabilities are NaN."""
    arguments = _prediction_arguments(posterior, X, num_samples, True)
    labels, _ = _core.diagonal_predict_labels(*arguments, seed)
    return labels
