"""Convergence diagnostics of MCMC draws: the rank-normalised split R-hat and
the bulk effective sample size of Vehtari, Gelman, Simpson, Carpenter and
Buerkner (2021, "Rank-normalization, folding, and localization: an improved
R-hat for assessing convergence of MCMC"), in NumPy.

Draws come as (n_chains, n_draws, ...) with at least 4 draws per chain.
Both statistics are per coefficient; a sampler's result is judged by the
largest R-hat (above 1.01: chains that have not mixed) and the smallest
effective sample size.
"""

from __future__ import annotations

import math
import statistics

import numpy as np

__all__ = ["bulk_ess", "rhat_and_ess", "split_rhat"]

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


def rhat_and_ess(chains: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """split_rhat and bulk_ess of draws (n_chains, n_draws, ...), flattened
    over the coefficients, sharing the bulk's rank normalisation."""
    x = _as_chains(chains)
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
