"""Sparse rows: the softmax model on scipy.sparse matrices, with posteriors
that scale with the number of features.

A full covariance per class holds (d+1)^2 numbers and a sweep costs
n (d+1)^2 multiply-adds per class, out of reach for wide data (text,
one-hot categories, hashed features: d from 10^4 to 10^6, a few dozen
non-zeros per row). Here each non-reference class gets a diagonal
(mean-field) Gaussian, fitted by the Polya-Gamma sweeps on the rows'
non-zeros only: a class step costs O(nnz), memory O(K d) beyond X
(the core's DiagonalSweeper, cpp/include/veltor/diagonal.hpp, has the
maths). Predictions cost O(nnz K); Monte Carlo draws each row's logits
from their Gaussian, whose variance is sum_j x_j^2 var_j.

The core reads CSR rows directly and never densifies X: a matrix or array
of scipy.sparse in CSR form is read as it is (int32 or int64 indices),
one in CSC (or any other) form is converted to CSR once. Explicit zeros,
unsorted indices, a column named twice in a row (summed) and empty rows
are all valid.

This is the sparse path's driver, used by the estimator's diagonal
posteriors (``diagonal``) and the benchmarks (bench/wide/): fit to a
tolerance, update, predict; and for full covariances, a sweeper over CSR
rows that the estimator's solver can drive, the row source of the
estimator's fits on sparse X (SparseRows) and the predictions of a full
posterior on sparse rows. scipy is imported here only.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
import scipy.sparse

from .. import _core
from . import carried as carrying
from . import prediction, record
from . import rows as rows_module
from . import solver as _driver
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


class CsrParts(NamedTuple):
    """A CSR matrix as the core reads it."""

    data: np.ndarray  # (nnz,) in the working precision
    indices: np.ndarray  # (nnz,) int32 or int64
    indptr: np.ndarray  # (n + 1,) of the indices' type
    n: int
    d: int


def csr_parts(X, dtype=np.float64) -> CsrParts:
    """The arrays of a scipy.sparse matrix or array in CSR form, data in
    `dtype` (float32 or float64). CSR is read as it is; another form is
    converted once (CsrParts pass through, their data in `dtype`).
    TypeError for anything but a scipy.sparse matrix."""
    if isinstance(X, CsrParts):
        return X._replace(data=np.ascontiguousarray(X.data, dtype=dtype))
    if not scipy.sparse.issparse(X):
        raise TypeError(f"X must be a scipy.sparse matrix or array, got {type(X).__name__}")
    if X.format != "csr":
        X = X.tocsr()
    if X.ndim != 2:
        raise ValueError(f"X must be 2-d, got shape {X.shape}")
    index = np.int32 if X.indices.dtype == np.int32 and X.indptr.dtype == np.int32 else np.int64
    n, d = X.shape
    return CsrParts(
        np.ascontiguousarray(X.data, dtype=dtype),
        np.ascontiguousarray(X.indices, dtype=index),
        np.ascontiguousarray(X.indptr, dtype=index),
        int(n),
        int(d),
    )


def _float64(dtype) -> bool:
    dtype = np.dtype(dtype)
    if dtype not in (np.float32, np.float64):
        raise TypeError(f"dtype must be float32 or float64, got {dtype}")
    return dtype == np.float64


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


class DiagonalSweeper:
    """Rows, per-class diagonal priors and the state of a run of sweeps,
    with the interface the estimator's solver drives (beta_mean, sweep,
    set_state).

    X is a scipy.sparse matrix (n, d); labels (n,) zero-based class
    indices; weights (n,) non-negative or None; non_ref (m,) the class of
    each state row; prior_mean and prior_prec (m, d + 1), or (1, d + 1)
    for one prior shared by all; beta_mean and beta_var (m, d + 1) the
    starting state, or (1, d + 1) for one row every class starts from.
    A sweep that fails or is interrupted leaves the class rows it had
    stepped with their new values (no copy of the state is kept). The
    state the sweeps move covers only the columns
    that some row uses (``coordinates``, the bias last): elsewhere the
    posterior is the prior. ``iterations`` and ``tolerance`` bound the
    conjugate-gradient solve of each class step's mean; ``coordinate_wise``
    solves it by Gauss-Seidel passes over the coordinates instead, and
    ``newton`` takes the safeguarded Newton step for the mean.
    ``reference``: whether a reference class (logit 0, no state row) takes
    part; without one every class of the softmax has a state row.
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
    ) -> None:
        float64 = _float64(dtype)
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

    def _working(self, a) -> np.ndarray:
        return np.ascontiguousarray(a, dtype=self._dtype)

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

    def set_state(self, beta_mean: np.ndarray, beta_var: np.ndarray) -> None:
        """Replace the state, (m, c) each over the coordinates (copied)."""
        self._sweeper.set_state(self._working(beta_mean), self._working(beta_var))
        self._read()

    def sweep(self) -> None:
        """One damped Gauss-Seidel sweep over the class rows, in order."""
        try:
            self._sweeper.sweep()
        finally:
            self._read()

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
                   newton: bool, min_piece_rows: int, float64: bool,
                   extra_arrays: int = 0) -> int:
    """Bytes a DiagonalSweeper allocates, and `extra_arrays` (m, d + 1)
    arrays of the caller's."""
    core = _core.diagonal_sweeper_bytes(parts.n, parts.d, parts.data.size, m, shared_prior,
                                        coordinate_wise, newton, min_piece_rows, float64)
    return int(core) + extra_arrays * m * (parts.d + 1) * (8 if float64 else 4)


# Anderson's history and the rate's window, as the estimator's solver keeps them
ANDERSON_MEMORY = 5
RATE_WINDOW = 4


def _relative_change(new: np.ndarray, old: np.ndarray) -> float:
    """max |new - old| / max |new| (0 when both are all zero)."""
    step = float(np.max(np.abs(new - old))) if new.size else 0.0
    if step == 0.0:
        return 0.0
    scale = float(np.max(np.abs(new)))
    return step / scale if scale > 0 else math.inf


def _geometric_tail(change: float, rate: float) -> float:
    """Distance left after a step of `change` when every later step shrinks
    by `rate` (inf for a rate of 1 or more)."""
    if not rate < 1.0:
        return math.inf
    return 0.0 if change == 0.0 else change * rate / (1.0 - rate)


class _ChangeRate:
    """The rate of the sweeps' changes: the larger of the geometric mean of
    the last RATE_WINDOW ratios and the last one, the first sweep's change
    left out, at least `floor` (inf until enough sweeps)."""

    def __init__(self, floor: float) -> None:
        self._changes: list[float] = []
        self._floor = floor

    def add(self, change: float) -> float:
        self._changes.append(change)
        if len(self._changes) <= RATE_WINDOW + 1:
            return math.inf
        recent = self._changes[-RATE_WINDOW - 1 :]
        if min(recent) <= 0.0:
            rate = 0.0 if recent[-1] == 0.0 else math.inf
        else:
            logs = [math.log(b / a) for a, b in zip(recent[:-1], recent[1:])]
            rate = math.exp(max(sum(logs) / len(logs), logs[-1]))
        return max(rate, self._floor)


def _gram(a: list[np.ndarray], b: list[np.ndarray]) -> np.ndarray:
    """(len(a), len(b)) dot products a_i . b_j of vectors kept apart (no
    matrix of them is formed: each is 2 K d numbers)."""
    return np.array([[float(u @ v) for v in b] for u in a]).reshape(len(a), len(b))


class _Differences:
    """Anderson's history as the differences of the last ANDERSON_MEMORY + 1
    points x and residuals g (dX, dG: at most ANDERSON_MEMORY columns each,
    kept as separate vectors), the last point and residual, and the dot
    products the normal equations take. Memory: 2 ANDERSON_MEMORY + 2
    vectors of the state's size, no more."""

    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        self.dx: list[np.ndarray] = []
        self.dg: list[np.ndarray] = []
        self.last: tuple[np.ndarray, np.ndarray] | None = None

    def add(self, x: np.ndarray, g: np.ndarray) -> None:
        if self.last is not None:
            self.dx.append(x - self.last[0])
            self.dg.append(g - self.last[1])
            if len(self.dx) > ANDERSON_MEMORY:
                self.dx.pop(0)
                self.dg.pop(0)
        self.last = (x, g)

    @property
    def points(self) -> int:
        return 0 if self.last is None else len(self.dx) + 1

    def step(self, x: np.ndarray, g: np.ndarray, min_rate: float) -> tuple[np.ndarray, float]:
        """(the extrapolated point x + g - (dX + dG) gamma, gamma the least
        squares fit of g by dG; the secant estimate of the contraction rate,
        the spectral radius of the least squares solution of dX S = dX + dG,
        with at least two differences, else inf)."""
        gg = _gram(self.dg, self.dg)
        gamma = np.linalg.lstsq(gg, _gram(self.dg, [g])[:, 0], rcond=None)[0]
        rate = np.inf
        if len(self.dx) >= 2:
            xx = _gram(self.dx, self.dx)
            secant = np.linalg.lstsq(xx, xx + _gram(self.dx, self.dg), rcond=None)[0]
            rate = max(float(np.max(np.abs(np.linalg.eigvals(secant)))), min_rate)
        x_new = x + g
        for coefficient, dx, dg in zip(gamma, self.dx, self.dg):
            x_new -= coefficient * dx
            x_new -= coefficient * dg
        return x_new, rate


def solve(sweeper: DiagonalSweeper, tol: float, max_iter: int, alpha: float = 1.0,
          accelerated: bool = True) -> _driver.SolveResult:
    """Sweeps until the means are within tol of the fixed point, at most
    max_iter. Plain sweeps use the estimator's stopping rule (solver's
    docstring: the change corrected by its rate, the geometric mean of the
    last RATE_WINDOW ratios or the last, at least 1 - alpha); accelerated
    ones extrapolate as its accelerated solver does (Anderson
    over the last ANDERSON_MEMORY steps of the state (means, variances), an
    extrapolated point whose variances are not all positive replaced by the
    plain sweep's result, the history dropped when a step's residual grows,
    and a claim of convergence checked by one more plain sweep). The
    extrapolation is what makes these sweeps usable: a softmax without a
    reference class is unchanged by adding one vector to every class's
    weights, a direction only the prior holds, along which Gauss-Seidel over
    the classes contracts by about 1 - P0 / A per sweep (hundreds of sweeps
    on the package corpus)."""
    min_rate = 1.0 - alpha
    if not accelerated or tol <= 0:
        rates = _ChangeRate(min_rate)
        distance = np.inf
        for sweep in range(1, max_iter + 1):
            before = sweeper.beta_mean.copy()
            sweeper.sweep()
            change = _relative_change(sweeper.beta_mean, before)
            distance = _geometric_tail(change, rates.add(change))
            if tol > 0 and distance < tol:
                return _driver.SolveResult(sweep, True, distance)
        return _driver.SolveResult(max_iter, False, distance)
    n_mean = sweeper.beta_mean.size
    shape = sweeper.beta_mean.shape

    def pack() -> np.ndarray:
        return np.concatenate([sweeper.beta_mean.ravel(), sweeper.beta_var.ravel()])

    x = pack()
    history = _Differences()
    last_residual = rate = distance = np.inf
    plain = None
    claimed = 0.0
    for sweep in range(1, max_iter + 1):
        mean_x = sweeper.beta_mean.copy()
        sweeper.sweep()
        plain = None
        fx = pack()
        residual = _relative_change(sweeper.beta_mean, mean_x)
        if claimed:  # the checking sweep: its own rate counts too
            distance = _geometric_tail(residual, max(rate, residual / claimed))
            converged, claimed = distance < tol, 0.0
        else:
            distance = _geometric_tail(residual, rate)
            converged = distance == 0.0
            claimed = residual if distance < tol and not converged else 0.0
        if converged:
            return _driver.SolveResult(sweep, True, distance)
        if residual > last_residual and history.points:
            history.clear()
            x = fx
            last_residual = residual
            continue
        last_residual = residual
        g = fx - x
        history.add(x, g)
        if history.points < 2 or claimed:
            x = fx
            continue
        x_new, secant_rate = history.step(x, g, min_rate)
        if secant_rate < np.inf:
            rate = secant_rate
        del fx, g
        mean_new, var_new = x_new[:n_mean].reshape(shape), x_new[n_mean:].reshape(shape)
        if not (np.all(np.isfinite(x_new)) and np.all(var_new > 0)):
            history.clear()
            x = pack()
            continue
        plain = (sweeper.beta_mean.copy(), sweeper.beta_var.copy())
        sweeper.set_state(mean_new, var_new)
        x = pack()
    if plain is not None:
        sweeper.set_state(*plain)  # the last sweep's result, not an extrapolation
    return _driver.SolveResult(max_iter, False, distance)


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
) -> FitResult:
    """A diagonal posterior fitted by sweeps from the prior until the means
    are within tol of the fixed point (solve), at most max_iter sweeps.
    y holds class indices 0 .. K-1; the
    reference class is ref_class, by default the most frequent, or none
    (reference False: every class has a posterior row)."""
    y, n_classes = _labels(y, n_classes)
    X = csr_parts(X, dtype)
    d, m = X.d, n_classes - (1 if reference else 0)
    # the result besides the sweeper's own
    require_memory(
        _sweeper_bytes(X, m, True, coordinate_wise, newton, 0, _float64(dtype),
                       extra_arrays=2),
        "a diagonal fit",
    )
    ref, non_ref = _class_layout(y, n_classes, ref_class, reference)
    prior_mean, prior_prec = diagonal_prior(d, dtype, w_loc, w_scale, b_loc, b_scale)
    prior_var = (1.0 / prior_prec).astype(dtype)
    sweeper = DiagonalSweeper(
        X, y, sample_weight, non_ref, prior_mean, prior_prec, prior_mean, prior_var,
        learning_rate, reference=reference, dtype=dtype, iterations=iterations,
        tolerance=tolerance, coordinate_wise=coordinate_wise, newton=newton,
    )
    result = solve(sweeper, tol, max_iter, learning_rate, accelerated)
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
    sweeper = DiagonalSweeper(
        X, y, sample_weight, posterior.non_ref, posterior.beta_mean, 1.0 / posterior.beta_var,
        posterior.beta_mean, posterior.beta_var, learning_rate,
        reference=posterior.ref_class >= 0, dtype=dtype, iterations=iterations,
        tolerance=tolerance, newton=newton,
    )
    result = solve(sweeper, tol, max_iter, learning_rate, accelerated)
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
        int(_core.laplace_variances_bytes(X.n, X.d, X.data.size, m, _float64(dtype))),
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
    estimator, its control variate and the preconditioner). The mean-field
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


def _prediction_arguments(posterior: DiagonalPosterior, X):
    dtype = np.dtype(posterior.beta_mean.dtype)
    _float64(dtype)
    parts = csr_parts(X, dtype)
    return dtype, parts, (
        np.ascontiguousarray(posterior.beta_mean), np.ascontiguousarray(posterior.beta_var, dtype),
        np.ascontiguousarray(posterior.non_ref, dtype=np.int64), int(posterior.ref_class),
        int(posterior.n_classes),
    )


def predict_proba_diagonal(
    posterior: DiagonalPosterior, X, num_samples: int = 1, seed: int = 0
) -> np.ndarray:
    """(n, K) class probabilities: at the posterior mean for one sample,
    else the mean over num_samples Monte Carlo draws of each row's logits
    (Gaussian, variance sum_j x_j^2 var_j) from the seed."""
    dtype, parts, (mean, var, non_ref, ref, K) = _prediction_arguments(posterior, X)
    require_memory(
        int(_core.diagonal_predict_bytes(
            parts.n, parts.d, parts.data.size, len(non_ref), K, num_samples, False,
            dtype == np.float64,
        )),
        "a prediction",
    )
    return _core.diagonal_predict(*parts, mean, var, num_samples, non_ref, ref, K, seed)


def sample_labels_diagonal(
    posterior: DiagonalPosterior, X, num_samples: int, seed: int = 0
) -> np.ndarray:
    """(num_samples, n) labels, each draw's from one posterior draw of the
    weights shared by every row (Thompson sampling); -1 where a row's
    probabilities are NaN."""
    dtype, parts, (mean, var, non_ref, ref, K) = _prediction_arguments(posterior, X)
    require_memory(
        int(_core.diagonal_predict_bytes(
            parts.n, parts.d, parts.data.size, len(non_ref), K, num_samples, True,
            dtype == np.float64,
        )),
        "a draw of labels",
    )
    labels, _ = _core.diagonal_predict_labels(
        *parts, mean, var, num_samples, non_ref, ref, K, seed
    )
    return labels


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
        float64 = _float64(dtype)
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


def _as_matrix(parts: CsrParts):
    """The scipy.sparse matrix of CSR parts (their arrays, not copied)."""
    return scipy.sparse.csr_matrix((parts.data, parts.indices, parts.indptr),
                                   shape=(parts.n, parts.d))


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
        self._matrix = _as_matrix(self.parts)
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

    def moments(self, n_classes: int) -> tuple:
        """Each class's weighted count, sum of w x and of w x x^T (float64),
        from sparse products: class k's squares are X_k^T W_k X_k."""
        d = self.parts.d
        require_memory(
            2 * carrying.moments_bytes(n_classes, d) + 16 * self.parts.data.size,
            f"the moments of {n_classes} classes of {d} features",
        )
        X = _as_matrix(self.parts._replace(data=self.parts.data.astype(np.float64)))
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


# The predictions of a full (dense-record) posterior on sparse rows: logits
# x~ . beta from the non-zeros (O(nnz K) per draw), the weights' draws the
# core's (those of the dense rows' predictions, for the same seed).

# Rows of one group of logits, so that a group's (rows, draws, K) float64
# values stay within PIECE_BYTES.
def _group_rows(draws: int, n_classes: int) -> int:
    return max(1, PIECE_BYTES // (8 * max(1, draws * n_classes)))


def _logits(X, W: np.ndarray) -> np.ndarray:
    """(n, rows of W) logits x~ . W[j] of sparse rows X (d features) and
    weight rows W (j, d + 1), in float64."""
    d = X.shape[1]
    W = np.asarray(W, dtype=np.float64)
    return np.asarray(X @ W[:, :d].T) + W[:, d]


def _softmax_mean(Z: np.ndarray, draws: int, non_ref: np.ndarray, ref_class: int,
                  n_classes: int) -> np.ndarray:
    """(n, K) mean over the draws of the softmax of logits Z (n, draws m),
    draw s's class rows in columns s m .. s m + m - 1, the reference's logit
    0; a row whose logits overflow is NaN throughout."""
    n, m = Z.shape[0], non_ref.shape[0]
    full = np.zeros((n, draws, n_classes))
    full[:, :, non_ref] = Z.reshape(n, draws, m)
    with np.errstate(invalid="ignore", over="ignore"):
        full -= full.max(axis=2, keepdims=True)
        np.exp(full, out=full)
        full /= full.sum(axis=2, keepdims=True)
    probs = full.mean(axis=1)
    probs[np.isnan(probs).any(axis=1)] = np.nan
    return probs


def full_probabilities(posterior, X, weights: np.ndarray, draws: int) -> np.ndarray:
    """(n, K) probabilities of sparse rows X (d features, in the posterior's
    precision) under `draws` weight draws stacked as the core stacks them
    (weights (draws (K - 1), d + 1), the means for the plug-in): the mean
    of each draw's softmax, in the posterior's precision."""
    X = scipy.sparse.csr_matrix(X)
    n, K = X.shape[0], posterior.n_classes
    require_memory(
        8 * n * K + 2 * PIECE_BYTES + 8 * weights.size + 16 * X.nnz,
        f"predicting {n} sparse rows with {draws} samples",
    )
    probs = np.empty((n, K), dtype=posterior.beta_mean.dtype)
    step = _group_rows(draws, K)
    X64 = X.astype(np.float64)
    for start in range(0, n, step):
        Z = _logits(X64[start:start + step], weights)
        probs[start:start + step] = _softmax_mean(
            Z, draws, posterior.non_ref, posterior.ref_class, K
        )
    return probs


def full_weights(posterior, draws: int, key) -> np.ndarray:
    """The weight stack of `draws` draws from the posterior's Gaussian with
    the core's key (the means alone for one draw)."""
    if draws == 1:
        return posterior.beta_mean
    return _core.draw_weights(posterior.beta_mean, posterior.beta_cov_chol, key, draws)


def full_logits(posterior, X) -> np.ndarray:
    """(n, K) posterior-mean logits of sparse rows, the reference's column 0."""
    X = scipy.sparse.csr_matrix(X)
    n, K = X.shape[0], posterior.n_classes
    require_memory(16 * n * K + 16 * X.nnz, f"the logits of {n} sparse rows")
    logits = np.zeros((n, K), dtype=posterior.beta_mean.dtype)
    logits[:, posterior.non_ref] = _logits(X.astype(np.float64), posterior.beta_mean)
    return logits


def dense_for_labels(X, dtype) -> np.ndarray:
    """Sparse rows laid out dense for the core's label draws (whose random
    numbers are counted by the row's place among all rows), counted first."""
    n, d = X.shape
    require_memory(np.dtype(dtype).itemsize * n * d,
                   f"drawing labels for {n} sparse rows of {d} features laid out dense")
    return np.ascontiguousarray(X.toarray(), dtype=dtype)


def record_probabilities(params, X, num_samples: int, what: str, draws=None) -> np.ndarray:
    """The estimator's probabilities of a full posterior (its record read in
    the stored precision) on sparse rows X: at the posterior mean (one
    sample), averaged over num_samples weight draws from the record's seed
    (the draws of the dense rows' predictions), or, given stored draws
    (posterior="mcmc"), over all of them or num_samples evenly spaced
    (prediction.draw_probabilities' choice). ValueError (ending "so
    `what`") for a row whose probabilities are NaN."""
    stored = record.stored_posterior(params, record.stored_precision)
    m, d_aug = stored.shape
    item = np.dtype(stored.dtype).itemsize
    if draws is None:
        count, factors = num_samples, num_samples > 1
    else:
        S = np.shape(draws)[0] if np.ndim(draws) == 3 else 0
        which = (None if num_samples == 1 or num_samples >= S
                 else prediction.spread_draws(S, num_samples))
        count, factors = (S if which is None else which.shape[0]), False
    require_memory(stored.snapshot_bytes(factors) + item * max(count, 1) * m * d_aug,
                   f"the weights of {count} samples")
    post = stored.snapshot(factors)
    record.check_features(X, post.beta_mean)
    if draws is None:
        key = _core.random_key(record.read_int(params, "rng_seed"))
        weights = full_weights(post, count, key)
    else:
        draws = prediction.checked_draws(draws, post)
        picked = draws if which is None else draws[which]
        weights, count = np.ascontiguousarray(picked).reshape(-1, d_aug), max(count, 1)
    probs = full_probabilities(post, X, weights, count)
    prediction.refuse_nan_row(prediction.first_nan_row(probs), what)
    return probs


def record_logits(params, X) -> np.ndarray:
    """(n, K) posterior-mean logits of sparse rows under the record's full
    posterior, the reference class's column 0."""
    post = record.read_posterior(params, record.stored_precision, factors=False)
    record.check_features(X, post.beta_mean)
    return full_logits(post, X)
