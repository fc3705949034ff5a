"""Fits and updates to convergence, and posterior draws started from a fit: the
engine's pieces combined.

A fit (fit_rows) is a row source (``rows``: in memory, or Dask partitions)
with the fresh diagonal prior of every class row (``prior``), a sweeper the
rows make, the tolerance driver that moves it (``solver``), the final
covariances (the sweeps' own, or Laplace's at the sweeps' means) and the
record written (``record``). An update (update_rows) is the same with the
stored posterior as the prior of the whole update, held fixed while the
sweeps run over the new rows to the tolerance (forgetting blends it towards
the fresh prior first). The estimator's fits, in memory and on Dask, and
its choice of prior scales are these two calls. Draws from the exact
posterior (sample_rows) start from a fit with Laplace covariances: the
chains start at its means and NUTS's metric is its Laplace Hessian
(``sampler``); the record written holds the draws' means and covariances.

Everything here works on zero-based class indices and rows already checked;
the records written have label_base 0.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from ....veltor_io import VeltorModel
from .. import _core
from . import record, solver
from .arrays import linalg_hint
from .hyperparameters import Hyperparameters
from .laplace import final_factors, laplace_bytes
from .prior import DiagonalPrior, forgotten, posterior_prior
from .rows import Rows, reference_layout
from .sampler import PosteriorDraws, draw_moments, sample_posterior


class Settings(NamedTuple):
    """How a fit to convergence runs: the prior and the damping (the
    record's settings), the driver's (solver, tol, max_iter, verbose and the
    name its progress shows), the working precision, the forgetting of an
    update, the covariances kept and the seed the record keeps."""

    w_loc: float
    w_scale: float
    b_loc: float
    b_scale: float
    learning_rate: float
    max_iter: int
    tol: float
    solver: str
    seed: int
    dtype: type
    forgetting: float
    verbose: int
    name: str
    covariance: str = "vi"  # "vi": the sweeps' covariances; "laplace": Laplace's

    @property
    def prior(self) -> DiagonalPrior:
        return DiagonalPrior(self.w_loc, self.w_scale, self.b_loc, self.b_scale)


class Fitted(NamedTuple):
    model: VeltorModel
    n_iter: int
    converged: bool
    distance: float
    variational_chol: np.ndarray | None = None  # the sweeps' covariance factors


def fit_bytes(n: int, d: int, n_classes: int, settings: Settings, weights: bool) -> int:
    """Bytes a fit or an update to convergence (fit_rows, update_rows) on n
    rows in memory of d features allocates besides the rows' own arrays:
    the core's sweeper (the rows in its blocked layout, their labels and
    weights, a prior and the state per class row, the sweeps' working
    memory), the driver's history (solver.history_bytes), the prior's and
    the final covariances, and the Laplace approximation's (laplace_bytes).
    An exact integer, so that no size overflows."""
    m, d_aug = n_classes - 1, d + 1
    if m >= 2**62:
        return 2**63
    item = np.dtype(settings.dtype).itemsize
    state = m * d_aug * (d_aug + 1) * item
    sweeper = int(_core.learning_bytes(n, d, m, settings.dtype is np.float64))
    sweeper += (8 + item * weights) * n + 3 * state
    covariances = 3 * state
    if settings.covariance == "laplace":
        covariances += laplace_bytes(n, m, d_aug)
    return sweeper + solver.history_bytes(state, item) + covariances


def _newton(settings: Settings) -> bool:
    """The accelerated solver moves the means by Newton steps (sweeper)."""
    return settings.solver == "accelerated" and settings.tol > 0


def _drive(sweeper, settings: Settings, what: str, weighted: bool) -> solver.SolveResult:
    progress = solver.Progress(settings.verbose, settings.max_iter, what)
    try:
        return solver.solve(
            sweeper,
            solver=settings.solver,
            tol=settings.tol,
            max_iter=settings.max_iter,
            progress=progress,
            alpha=settings.learning_rate,
        )
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, settings.dtype, weighted) from None


def fit_rows(rows, n_classes: int, settings: Settings, start=None) -> Fitted:
    """A fit from the prior on a row source, or from start = (means,
    covariances) of the class rows (a warm start: the fixed point is the
    same); the reference class is the class of largest total weight (the
    lowest index on ties)."""
    ref_class, non_ref = reference_layout(rows.class_totals(n_classes))
    priors = settings.prior.of_classes(n_classes - 1, rows.features + 1, settings.dtype)
    start_mean, start_cov = (priors.mean, priors.cov) if start is None else start
    sweeper = rows.sweeper(
        non_ref,
        priors.mean,
        priors.prec,
        start_mean,
        start_cov,
        settings.learning_rate,
        _newton(settings),
    )
    result = _drive(sweeper, settings, f"{settings.name}.fit", rows.weights is not None)
    chol, variational = final_factors(
        sweeper, rows, priors.prec, settings.covariance, settings.dtype
    )
    hyper = Hyperparameters(
        n_classes=n_classes,
        label_base=0,
        **settings.prior._asdict(),
        rng_seed=settings.seed,
        learning_rate=settings.learning_rate,
        num_steps=result.n_iter,
    )
    params = record.new_record(
        hyper, ref_class, non_ref, (sweeper.beta_mean, chol), rows.row_counts(n_classes)
    )
    model = record.as_model(params)
    return Fitted(model, result.n_iter, result.converged, result.distance, variational)


def update_rows(model: VeltorModel, rows, settings: Settings) -> Fitted:
    """The sound online update on a row source: the prior of the whole
    update is the stored posterior (after forgetting), held fixed while the
    sweeps run over the new rows to the tolerance."""
    params = model.params
    post = record.read_posterior(params, settings.dtype)
    priors = posterior_prior(post.beta_mean, post.beta_cov_chol)
    if settings.forgetting < 1:
        priors = forgotten(priors, record.read_prior(params), settings.forgetting)
    sweeper = rows.sweeper(
        post.non_ref,
        priors.mean,
        priors.prec,
        priors.mean,
        priors.cov,
        settings.learning_rate,
        _newton(settings),
    )
    result = _drive(sweeper, settings, f"{settings.name}.partial_fit", rows.weights is not None)
    chol, variational = final_factors(
        sweeper, rows, priors.prec, settings.covariance, settings.dtype
    )
    counts = record.read_class_counts(params) + rows.row_counts(post.n_classes)
    new_params = record.updated_record(
        params, post.n_classes, post.non_ref, (sweeper.beta_mean, chol), counts
    )
    model = record.as_model(new_params)
    return Fitted(model, result.n_iter, result.converged, result.distance, variational)


class Sampling(NamedTuple):
    """How draws from the posterior run: the draws kept over all chains (a
    multiple of the chains), the chains and each chain's warm-up."""

    n_draws: int
    n_chains: int
    warmup: int


class Sampled(NamedTuple):
    """Draws from the posterior and the fit they started from: `fitted`'s
    record holds the draws' means and per-class covariance factors (those of
    the fit's Laplace covariances where the draws are too few for one),
    `draws` (n_draws, K - 1, d_aug) the draws in the working precision, in
    the record's class order, and `run` the sampler's whole result (float64
    draws, diagnostics per chain)."""

    fitted: Fitted
    draws: np.ndarray
    run: PosteriorDraws


def sample_rows(rows: Rows, n_classes: int, settings: Settings, sampling: Sampling) -> Sampled:
    """Draws from the exact posterior of rows in memory under the fresh prior
    of `settings`, in float64 whatever its precision: a fit with Laplace
    covariances first, then NUTS from its means with its Laplace metric,
    seeded by settings.seed, its progress shown when settings.verbose > 0."""
    start = fit_rows(rows, n_classes, settings._replace(covariance="laplace"))
    params = start.model.params
    post = record.read_posterior(params, np.float64)
    priors = settings.prior.of_classes(post.non_ref.shape[0], rows.features + 1, np.float64)
    weights = None if rows.weights is None else rows.weights.astype(np.float64)
    run = sample_posterior(
        rows.X.astype(np.float64),
        rows.y0,
        weights,
        post.non_ref,
        post.ref_class,
        n_classes,
        priors.mean,
        priors.prec,
        post.beta_mean,
        post.beta_cov_chol,
        n_draws=sampling.n_draws,
        n_chains=sampling.n_chains,
        warmup=sampling.warmup,
        seed=settings.seed,
        verbose=settings.verbose,
    )
    mean, chol = draw_moments(run.draws, post.beta_cov_chol)
    dtype = settings.dtype
    moments = (mean.astype(dtype), chol.astype(dtype))
    counts = record.read_class_counts(params)
    new_params = record.updated_record(params, n_classes, post.non_ref, moments, counts)
    fitted = start._replace(model=record.as_model(new_params))
    return Sampled(fitted, run.draws.astype(dtype), run)
