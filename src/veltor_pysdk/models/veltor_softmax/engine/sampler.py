"""Draws from the softmax model's exact posterior by Markov chain Monte Carlo,
started from a fit.

``sample_posterior`` runs chains of the No-U-Turn sampler (NUTS) in the
compiled core, in coordinates whitened by the joint Laplace approximation at
the fit's means (or by the fit's per-class covariance factors), with the
step size adapted by dual averaging during the warm-up. The model and the
sampler are described in cpp/include/veltor/sampling.hpp; bench/mcmc/ has the
measurements that chose NUTS over Polya-Gamma Gibbs sampling and set the
defaults. Chains run in parallel (one per thread), each from its own
random stream, so the draws depend on the seed alone, not on the thread
count nor on how the iterations were cut into calls. The chains move a chunk
of iterations per call without the GIL, and the progress bar of the fits
(``solver.Progress``) is updated between chunks; Ctrl-C stops the sampling
within a fraction of a second with KeyboardInterrupt.

The draws are judged by the rank-normalised split R-hat and the bulk
effective sample size (``diagnostics``).
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from .. import _core
from .arrays import int_argument
from .diagnostics import rhat_and_ess
from .laplace import is_joint
from .memory import require_memory
from .solver import Progress

__all__ = ["PosteriorDraws", "sample_posterior"]

# Calls of the core per run when a progress bar is shown.
PROGRESS_CHUNKS = 50

class PosteriorDraws(NamedTuple):
    """What ``sample_posterior`` returns.

    draws: (n_draws, K-1, d+1) float64, the record's class order (row i is
    class non_ref[i]), bias last; chain c's draws are rows c * n_draws /
    n_chains onwards. rhat: the largest rank-normalised split R-hat over the
    coefficients; ess: the smallest bulk effective sample size. Per chain:
    step_size, mean_accept (the mean acceptance statistic over the kept
    draws), divergences (divergent transitions among the kept draws),
    leapfrog_steps (gradients spent on the kept draws) and
    warmup_leapfrog_steps."""

    draws: np.ndarray
    rhat: float
    ess: float
    step_size: np.ndarray
    mean_accept: np.ndarray
    divergences: np.ndarray
    leapfrog_steps: np.ndarray
    warmup_leapfrog_steps: np.ndarray


def sample_posterior(
    X: np.ndarray,
    labels: np.ndarray,
    weights: np.ndarray | None,
    non_ref: np.ndarray,
    ref_class: int,
    n_classes: int,
    prior_mean: np.ndarray,
    prior_prec: np.ndarray,
    mean: np.ndarray,
    cov_chol: np.ndarray,
    n_draws: int = 1000,
    n_chains: int = 2,
    warmup: int = 200,
    seed: int = 0,
    verbose: int = 0,
    *,
    metric: str = "auto",
    start: str = "mean",
    target_accept: float = 0.8,
    max_depth: int = 10,
    precision: str = "double",
) -> PosteriorDraws:
    """Draws of every non-reference class's coefficients from the posterior.

    X (n, d) float64; labels (n) zero-based classes in [0, n_classes);
    weights (n) finite and >= 0, or None for all 1; non_ref (K-1) the class of
    each coefficient row, ref_class the class whose logit is 0; prior_mean
    (K-1, d+1) and prior_prec (K-1, d+1, d+1) each class row's Gaussian prior
    (lower triangles read); mean (K-1, d+1) and cov_chol (K-1, d+1, d+1) the
    fit's means and lower Cholesky factors of its covariances, where the
    chains start.

    n_draws, kept after the warm-up over all chains, must be a multiple of
    n_chains; every chain first runs ``warmup`` iterations (step size
    adaptation for NUTS). ``seed`` is any integer. verbose > 0 shows a bar of
    the iterations per chain.

    metric: "joint" whitens by the joint Laplace Hessian at ``mean``,
    "per-class" by cov_chol's factors, "auto" joint where the Laplace
    covariances are joint (laplace.is_joint: up to 2048 coordinates; the
    joint Hessian, its factor and inverse take about (m d_aug)^3 multiply-adds
    and 3.5 (m d_aug)^2 numbers, and each leapfrog step one product by the
    inverse, (m d_aug)^2 multiply-adds over its stored triangle, against
    2 n d_aug m for the gradient). start: "mean" or "draw" (each chain from a draw of the
    whitening Gaussian). target_accept (dual averaging's target) and
    max_depth (at most 2^max_depth - 1 leapfrog steps per draw) tune NUTS;
    a warm-up iteration takes at most 15 steps (the core's
    warmup_max_depth, 4), enough to adapt the step size. precision: "double"
    evaluates the log posterior in double; "float" with the rows, logits and
    softmax in float (the function the sampler then targets, within 1e-3 of
    the double one on digits; a quarter less CPU time a gradient).

    ValueError for shapes, values or settings that do not fit, MemoryError
    when the draws would not fit in memory (checked before allocating),
    numpy.linalg.LinAlgError when a prior precision or the joint Hessian is
    not positive definite."""
    n_draws = int_argument(n_draws, "n_draws")
    n_chains = int_argument(n_chains, "n_chains")
    warmup = int_argument(warmup, "warmup")
    max_depth = int_argument(max_depth, "max_depth")
    if n_chains < 1:
        raise ValueError(f"n_chains must be >= 1, got {n_chains}")
    if n_draws < 1 or n_draws % n_chains:
        raise ValueError(
            f"n_draws must be a positive multiple of n_chains ({n_chains}), got {n_draws}"
        )
    if warmup < 0:
        raise ValueError(f"warmup must be >= 0, got {warmup}")
    if metric not in ("auto", "joint", "per-class"):
        raise ValueError(f"metric must be 'auto', 'joint' or 'per-class', got {metric!r}")
    if precision not in ("float", "double"):
        raise ValueError(f"precision must be 'float' or 'double', got {precision!r}")
    if start not in ("mean", "draw"):
        raise ValueError(f"start must be 'mean' or 'draw', got {start!r}")
    target_accept = float(target_accept)
    if not 0.0 < target_accept < 1.0:
        raise ValueError(f"target_accept must be in (0, 1), got {target_accept}")

    X = np.ascontiguousarray(X, dtype=np.float64)
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-d array, got shape {X.shape}")
    labels = np.ascontiguousarray(labels, dtype=np.int64)
    non_ref = np.ascontiguousarray(non_ref, dtype=np.int64)
    if weights is not None:
        weights = np.ascontiguousarray(weights, dtype=np.float64)
    arrays = {
        "prior_mean": (prior_mean, 2),
        "prior_prec": (prior_prec, 3),
        "mean": (mean, 2),
        "cov_chol": (cov_chol, 3),
    }
    checked = {}
    for name, (value, ndim) in arrays.items():
        array = np.ascontiguousarray(value, dtype=np.float64)
        if array.ndim != ndim:
            raise ValueError(f"{name} must be a {ndim}-d array, got shape {array.shape}")
        checked[name] = array
    n, d = X.shape
    m = non_ref.shape[0] if non_ref.ndim == 1 else -1
    joint = metric == "joint" or (metric == "auto" and is_joint(m, d + 1))
    per_chain = n_draws // n_chains
    nbytes = _core.sampling_bytes(n, d, max(m, 0), n_chains, per_chain, joint)
    require_memory(math.ceil(nbytes), "sampling")

    sampler = _core.PosteriorSampler(
        X, labels, weights, non_ref, int(ref_class), int(n_classes),
        checked["prior_mean"], checked["prior_prec"], checked["mean"], checked["cov_chol"],
        _core.random_key(seed), n_chains, warmup, per_chain, joint,
        start == "mean", target_accept, max_depth, precision == "float",
    )  # fmt: skip
    _run(sampler, int_argument(verbose, "verbose"))

    summary = sampler.summaries()
    flat = sampler.draws()
    by_chain = flat.reshape(n_chains, per_chain, -1)
    rhat, ess = rhat_and_ess(by_chain) if per_chain >= 4 else (math.nan, math.nan)
    return PosteriorDraws(
        draws=flat.reshape(n_draws, m, d + 1),
        rhat=float(np.max(rhat)),
        ess=float(np.min(ess)),
        step_size=summary["step_size"],
        mean_accept=summary["mean_accept"],
        divergences=summary["divergences"],
        leapfrog_steps=summary["leapfrog_steps"],
        warmup_leapfrog_steps=summary["warmup_leapfrog_steps"],
    )


def _run(sampler, verbose: int) -> None:
    """Runs the sampler to its end: in one call, or with verbose > 0 in
    chunks with a bar between them."""
    total = sampler.iterations_total
    if verbose <= 0:
        sampler.run(total)
        return
    chunk = max(1, -(-total // PROGRESS_CHUNKS))
    progress = Progress(verbose, total, "sampling", unit="iteration")
    try:
        while sampler.run(chunk) > 0:
            progress.advance(sampler.iterations_done)
        progress.advance(sampler.iterations_done)
    finally:
        progress.close()


def draw_moments(draws: np.ndarray, fallback_chol: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(means (m, d_aug), lower Cholesky factors (m, d_aug, d_aug)) of draws
    (S, m, d_aug), in float64: the draws' mean and, per class row, the factor
    of their covariance (ddof 1). A class row whose draws' covariance is not
    numerically positive definite (fewer draws than its coefficients) keeps
    its factor of `fallback_chol`."""
    draws = np.asarray(draws, dtype=np.float64)
    S, m, d_aug = draws.shape
    mean = draws.mean(axis=0)
    chol = np.array(fallback_chol, dtype=np.float64)
    if S <= d_aug:
        return mean, chol
    centred = draws - mean
    for i in range(m):
        cov = centred[:, i].T @ centred[:, i] / (S - 1)
        try:
            chol[i] = np.linalg.cholesky(cov)
        except np.linalg.LinAlgError:
            continue
    return mean, chol
