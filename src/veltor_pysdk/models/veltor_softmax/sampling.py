"""Draws from the softmax model's exact posterior by Markov chain Monte Carlo,
started from a fit, and the diagnostics that judge them.

``sample_posterior`` runs chains of the No-U-Turn sampler (NUTS) in the
compiled core, in coordinates whitened by the joint Laplace approximation at
the fit's means (or by the fit's per-class covariance factors), with the
step size adapted by dual averaging during the warm-up. The model and the
sampler are described in cpp/include/veltor/sampling.hpp; bench/mcmc/ has the
measurements that chose NUTS over Polya-Gamma Gibbs sampling and set the
defaults. Chains run in parallel (one per thread), each from its own
random stream, so the draws depend on the seed alone, not on the thread
count nor on how the iterations were cut into calls. The chains move a chunk
of iterations per call without the GIL, and a progress bar (tqdm when it is
installed, else plain lines on stderr) is updated between chunks; Ctrl-C
stops the sampling within a fraction of a second with KeyboardInterrupt.

``split_rhat`` and ``bulk_ess`` are the rank-normalised split R-hat and the
bulk effective sample size of Vehtari, Gelman, Simpson, Carpenter and
Buerkner (2021, "Rank-normalization, folding, and localization: an improved
R-hat for assessing convergence of MCMC"), in NumPy.
"""

from __future__ import annotations

import math
import statistics
import sys
from typing import NamedTuple

import numpy as np

from . import _core
from ._arguments import int_argument, require_memory

__all__ = ["PosteriorDraws", "bulk_ess", "sample_posterior", "split_rhat"]

# Largest (K - 1) (d + 1) whitened by the joint Laplace Hessian under
# metric="auto": its Hessian and Cholesky factor take (m d_aug)^3 / 3
# multiply-adds and 2 (m d_aug)^2 numbers, and each leapfrog step two
# triangular solves of (m d_aug)^2 / 2, against 2 n d_aug m for the gradient.
JOINT_METRIC_MAX = 2048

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
    progress: bool = False,
    *,
    metric: str = "auto",
    start: str = "mean",
    target_accept: float = 0.8,
    max_depth: int = 10,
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
    adaptation for NUTS). ``seed`` is any integer. With ``progress``, a bar.

    metric: "joint" whitens by the joint Laplace Hessian at ``mean``,
    "per-class" by cov_chol's factors, "auto" joint up to JOINT_METRIC_MAX
    coordinates. start: "mean" or "draw" (each chain from a draw of the
    whitening Gaussian). target_accept (dual averaging's target) and
    max_depth (at most 2^max_depth - 1 leapfrog steps per draw) tune NUTS.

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
    joint = metric == "joint" or (metric == "auto" and m * (d + 1) <= JOINT_METRIC_MAX)
    per_chain = n_draws // n_chains
    nbytes = _core.sampling_bytes(n, d, max(m, 0), n_chains, per_chain, joint)
    require_memory(math.ceil(nbytes), "sampling")

    sampler = _core.PosteriorSampler(
        X, labels, weights, non_ref, int(ref_class), int(n_classes),
        checked["prior_mean"], checked["prior_prec"], checked["mean"], checked["cov_chol"],
        _core.random_key(seed), n_chains, warmup, per_chain, joint,
        start == "mean", target_accept, max_depth,
    )  # fmt: skip
    _run(sampler, progress)

    summary = sampler.summaries()
    flat = sampler.draws()
    by_chain = flat.reshape(n_chains, per_chain, -1)
    rhat, ess = _rhat_and_ess(by_chain) if per_chain >= 4 else (math.nan, math.nan)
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


def _run(sampler, progress: bool) -> None:
    """Runs the sampler to its end, in chunks with a bar when `progress`."""
    total = sampler.iterations_total
    if not progress:
        sampler.run(total)
        return
    chunk = max(1, -(-total // PROGRESS_CHUNKS))
    bar = _Progress(total)
    try:
        while sampler.run(chunk) > 0:
            bar.update(sampler.iterations_done)
        bar.update(sampler.iterations_done)
    finally:
        bar.close()


class _Progress:
    """Iterations per chain done: a tqdm bar, or without tqdm a line on
    stderr at every tenth."""

    def __init__(self, total: int):
        self.total, self.done, self.shown = total, 0, 0
        try:
            from tqdm.auto import tqdm
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, desc="sampling", unit="it")

    def update(self, done: int) -> None:
        if self.bar is not None:
            self.bar.update(done - self.done)
        else:
            tenth = 10 * done // max(self.total, 1)
            if tenth > self.shown:
                self.shown = tenth
                print(f"sampling: {done}/{self.total} iterations per chain", file=sys.stderr)
        self.done = done

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


# ---- Diagnostics ---------------------------------------------------------------


def _as_chains(chains: np.ndarray) -> np.ndarray:
    """(n_chains, n_draws, k) float64 from (n_chains, n_draws, ...)."""
    x = np.asarray(chains, dtype=np.float64)
    if x.ndim < 2 or x.shape[1] < 4:
        raise ValueError(f"chains must have shape (n_chains, n_draws >= 4, ...), got {x.shape}")
    return x.reshape(x.shape[0], x.shape[1], -1)


def _split(x: np.ndarray) -> np.ndarray:
    """Each chain cut into its first and last halves (the middle draw of an
    odd count left out): (2 n_chains, n_draws // 2, k)."""
    half = x.shape[1] // 2
    return np.concatenate([x[:, :half], x[:, x.shape[1] - half :]], axis=0)


def _rank_normalised(x: np.ndarray) -> np.ndarray:
    """Phi^{-1}((r - 3/8) / (S + 1/4)) of each draw's rank r among all S draws
    of its coefficient, ties given their average rank."""
    c, n, k = x.shape
    S = c * n
    rows = np.ascontiguousarray(x.reshape(S, k).T)  # a coefficient's draws contiguous
    order = np.argsort(rows, axis=1)
    ordered = np.take_along_axis(rows, order, axis=1)
    position = np.arange(S)
    starts = np.ones((k, S), dtype=bool)  # where a run of equal values starts
    starts[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    twice_rank = np.empty((k, S), dtype=np.int64)  # 2 r: an integer, ties included
    np.put_along_axis(twice_rank, order, np.broadcast_to(2 * position + 2, (k, S)), axis=1)
    tied = np.flatnonzero(~starts.all(axis=1))
    if tied.size:  # average ranks over each run of equal values
        starts = starts[tied]
        ends = np.ones_like(starts)
        ends[:, :-1] = starts[:, 1:]
        first = np.maximum.accumulate(np.where(starts, position, 0), axis=1)
        last = np.minimum.accumulate(np.where(ends, position, S - 1)[:, ::-1], axis=1)[:, ::-1]
        runs = twice_rank[tied]
        np.put_along_axis(runs, order[tied], first + last + 2, axis=1)
        twice_rank[tied] = runs
    normal = statistics.NormalDist()
    table = np.array([normal.inv_cdf((t / 2 - 0.375) / (S + 0.25)) for t in range(2, 2 * S + 1)])
    return table[twice_rank - 2].T.reshape(c, n, k)


def _rhat(x: np.ndarray) -> np.ndarray:
    """The potential scale reduction of chains x (c, n, k), per coefficient."""
    n = x.shape[1]
    within = x.var(axis=1, ddof=1).mean(axis=0)
    between = n * x.mean(axis=1).var(axis=0, ddof=1)
    var_plus = (n - 1) / n * within + between / n
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.sqrt(var_plus / within)


def _rhat_and_ess(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """split_rhat and bulk_ess of chains x (c, n, k), sharing the bulk's
    rank normalisation."""
    bulk = _rank_normalised(_split(x))
    folded = np.abs(x - np.median(x.reshape(-1, x.shape[2]), axis=0))
    tail = _rank_normalised(_split(folded))
    return np.maximum(_rhat(bulk), _rhat(tail)), _ess(bulk)


def split_rhat(chains: np.ndarray) -> np.ndarray:
    """Rank-normalised split R-hat of draws (n_chains, n_draws, ...), one per
    coefficient (shape ...): the larger of the bulk R-hat (of the
    rank-normalised split chains) and the tail R-hat (the same of the draws'
    distances to their median). Near 1 for chains that agree; above 1.01
    signals chains that have not mixed."""
    x = _as_chains(chains)
    bulk = _rhat(_rank_normalised(_split(x)))
    folded = np.abs(x - np.median(x.reshape(-1, x.shape[2]), axis=0))
    tail = _rhat(_rank_normalised(_split(folded)))
    return np.maximum(bulk, tail).reshape(np.shape(chains)[2:])


def _ess(x: np.ndarray) -> np.ndarray:
    """Effective sample size of chains x (c, n, k) per coefficient: S / tau
    with tau = -1 + 2 sum_t rho_t, the autocorrelations rho_t combined over the
    chains (rho_t = 1 - (W - mean_c acov_c(t)) / var_plus) and summed by Geyer's
    initial monotone sequence; tau at least 1 / log10(S)."""
    c, n, k = x.shape
    centred = x - x.mean(axis=1, keepdims=True)
    size = 1 << (2 * n - 1).bit_length()
    spectrum = np.fft.rfft(centred, n=size, axis=1)
    acov = np.fft.irfft(spectrum * np.conj(spectrum), n=size, axis=1)[:, :n] / n
    mean_var = acov[:, 0].mean(axis=0) * n / (n - 1)
    var_plus = mean_var * (n - 1) / n
    if c > 1:
        var_plus = var_plus + x.mean(axis=1).var(axis=0, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        rho_all = 1.0 - (mean_var - acov.mean(axis=0)) / var_plus  # (n, k)
    out = np.empty(k)
    for j in range(k):
        if not var_plus[j] > 0:
            out[j] = math.nan
            continue
        rho_col = rho_all[:, j].tolist()
        rho = [0.0] * n
        rho[0], rho[1] = 1.0, rho_col[1]
        even, odd = 1.0, rho_col[1]
        t = 1
        while t < n - 3 and even + odd > 0.0:
            even, odd = rho_col[t + 1], rho_col[t + 2]
            if even + odd >= 0.0:
                rho[t + 1], rho[t + 2] = even, odd
            t += 2
        max_t = t - 2
        if even > 0.0:
            rho[max_t + 1] = even
        t = 1
        while t <= max_t - 2:  # monotone: no pair sum above the one before it
            if rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]:
                rho[t + 1] = rho[t + 2] = (rho[t - 1] + rho[t]) / 2.0
            t += 2
        tau = -1.0 + 2.0 * sum(rho[: max_t + 1]) + rho[max_t + 1]
        out[j] = c * n / max(tau, 1.0 / math.log10(c * n))
    return out


def bulk_ess(chains: np.ndarray) -> np.ndarray:
    """Bulk effective sample size of draws (n_chains, n_draws, ...), one per
    coefficient (shape ...): the effective size of the rank-normalised split
    chains, about n_chains * n_draws for independent draws and
    S (1 - rho) / (1 + rho) for a chain with lag-one autocorrelation rho."""
    x = _as_chains(chains)
    return _ess(_rank_normalised(_split(x))).reshape(np.shape(chains)[2:])
