"""Convergence diagnostics of MCMC draws, in NumPy alone, so that any sampler's
output is judged by the same code as NumPyro's: split R-hat (classic and
rank-normalised) and bulk effective sample size, after Vehtari, Gelman,
Simpson, Carpenter and Buerkner (2021), "Rank-normalization, folding, and
localization: an improved R-hat", as ArviZ computes them.

Every function takes draws shaped (chains, draws, *parameter shape) and returns
one value per parameter (the parameter shape).
"""

import numpy as np
from scipy.special import ndtri
from scipy.stats import rankdata


def split_chains(draws):
    """Each chain cut into its first and second half (the middle draw dropped
    when the count is odd): (2 chains, draws // 2, ...)."""
    half = draws.shape[1] // 2
    return np.concatenate([draws[:, :half], draws[:, -half:]], axis=0)


def _r_hat(chains):
    """Gelman-Rubin R-hat of (chains, draws, ...) without splitting."""
    n = chains.shape[1]
    within = chains.var(axis=1, ddof=1).mean(axis=0)
    between = n * chains.mean(axis=1).var(axis=0, ddof=1)
    return np.sqrt(((n - 1) / n * within + between / n) / within)


def split_r_hat(draws):
    """Classic split R-hat per parameter (NumPyro's split_gelman_rubin)."""
    return _r_hat(split_chains(np.asarray(draws, dtype=float)))


def _z_scale(chains):
    """Rank-normalise over all chains and draws jointly, per parameter:
    z = Phi^-1((rank - 3/8) / (S + 1/4)), average ranks on ties."""
    c, n = chains.shape[:2]
    flat = chains.reshape(c * n, -1)
    ranks = rankdata(flat, axis=0)
    return ndtri((ranks - 0.375) / (c * n + 0.25)).reshape(chains.shape)


def rank_r_hat(draws):
    """Rank-normalised split R-hat per parameter: the larger of the R-hat of
    the rank-normalised draws (location) and of the rank-normalised
    |draw - median| (scale), as Stan and ArviZ report it."""
    chains = split_chains(np.asarray(draws, dtype=float))
    folded = np.abs(chains - np.median(chains.reshape(-1, *chains.shape[2:]), axis=0))
    return np.maximum(_r_hat(_z_scale(chains)), _r_hat(_z_scale(folded)))


def _autocovariance(x):
    """Biased autocovariance of each chain of (chains, draws) at every lag, by FFT."""
    n = x.shape[1]
    centred = x - x.mean(axis=1, keepdims=True)
    size = 2 ** int(np.ceil(np.log2(2 * n)))
    spectrum = np.fft.rfft(centred, n=size, axis=1)
    return np.fft.irfft(spectrum * np.conj(spectrum), n=size, axis=1)[:, :n] / n


def _ess(x):
    """Effective sample size of one parameter's (chains, draws): S / tau with
    tau = -1 + 2 sum of the autocorrelations, summed in pairs while a pair is
    positive (Geyer's initial positive sequence) and made monotone."""
    c, n = x.shape
    acov = _autocovariance(x)
    mean_var = acov[:, 0].mean() * n / (n - 1)  # within-chain variance W
    var_plus = mean_var * (n - 1) / n + (x.mean(axis=1).var(ddof=1) if c > 1 else 0.0)
    if var_plus <= 0:  # a constant parameter: nothing to estimate
        return np.nan
    rho = 1.0 - (mean_var - acov.mean(axis=0)) / var_plus  # combined autocorrelation
    rho[0] = 1.0
    kept = np.zeros(n)
    kept[:2] = rho[:2]
    even, odd = rho[0], rho[1]
    t = 1
    while t < n - 3 and even + odd > 0:
        even, odd = rho[t + 1], rho[t + 2]
        if even + odd >= 0:
            kept[t + 1], kept[t + 2] = even, odd
        t += 2
    last = t - 2
    if even > 0:
        kept[last + 1] = even
    t = 1
    while t <= last - 2:  # initial monotone sequence of the pair sums
        if kept[t + 1] + kept[t + 2] > kept[t - 1] + kept[t]:
            kept[t + 1] = kept[t + 2] = (kept[t - 1] + kept[t]) / 2
        t += 2
    tau = -1.0 + 2.0 * kept[: last + 1].sum() + kept[last + 1 : last + 2].sum()
    return c * n / max(tau, 1 / np.log10(c * n))


def bulk_ess(draws):
    """Bulk effective sample size per parameter: the ESS of the rank-normalised
    split chains."""
    chains = _z_scale(split_chains(np.asarray(draws, dtype=float)))
    flat = chains.reshape(*chains.shape[:2], -1)
    ess = np.array([_ess(flat[:, :, j]) for j in range(flat.shape[2])])
    return ess.reshape(chains.shape[2:])
