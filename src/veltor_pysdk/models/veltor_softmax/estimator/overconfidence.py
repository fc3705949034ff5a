"""A check for the weak-prior regime, where the variational fit overshoots.

With a weak prior on (nearly) separable data, the Polya-Gamma bound keeps
pulling the means outwards: the sweeps' fixed point lies far past the best
Gaussian approximation, and the sweeps towards it make the posterior more
confident while the Monte Carlo ELBO falls (breast_cancer at w_scale 10:
held-out Monte Carlo log-loss .34 at the fixed point, .09 at w_scale 1).

The check asks at the fitted posterior q = N(m, S) of the sweeps: does the
Monte Carlo ELBO,
  E_q[sum_r w_r log p(y_r | x_r, beta)] - KL(q || prior),
rise when the means are pulled back PULL of the way towards the prior mean,
m -> m0 + (1 - PULL)(m - m0)? Near the ELBO's optimum over the means it
falls; where the fit overshot, it rises. Both ELBOs use the same normal
draws, so their difference has little noise, and the KL terms differ only by
the means' prior term.

Measured (the rise in nats on the training parts of bench/uncertainty's
splits): at w_scale 1, the default, iris -3.8, wine -2.8, breast_cancer
-2.3, digits -5.0; at w_scale 10, iris -0.3, wine 2.5, breast_cancer 1.0,
digits 21.9; at w_scale 3, wine 0.8, breast_cancer 0.0, digits 22. The
threshold THRESHOLD = 0.5 nats flags the fits whose held-out Monte Carlo
log-loss is worst for their data set (breast_cancer and digits at 10 and 3).
"""

from __future__ import annotations

import warnings

import numpy as np

from .. import _core
from ..engine.arrays import is_scipy_sparse
from ..engine.fitting import Fitted, Settings
from ..engine.memory import require_memory
from ..engine.record import read_posterior
from ..engine.seeds import numpy_generator

PULL = 0.3
DRAWS = 32
MAX_ROWS = 4000  # a larger data set is checked on a random subset, scaled up
THRESHOLD = 0.5  # nats


class OverconfidenceWarning(UserWarning):
    """The variational fit overshot towards over-confidence (a prior too weak
    for the data)."""


def elbo_rise(X, y0, weights, non_ref, means, chol, prior_mean, prior_prec_diag, seed=0):
    """ELBO at the pulled-back means minus ELBO at the means, in nats:
    positive when the fit has overshot towards over-confidence."""
    rng = numpy_generator(seed)
    weights = np.ones(X.shape[0]) if weights is None else np.asarray(weights, np.float64)
    scale = 1.0
    if X.shape[0] > MAX_ROWS:
        # a subset of the rows that carry weight (rows of weight 0 add nothing),
        # scaled up to their total weight
        carrying = np.flatnonzero(weights > 0)
        if carrying.shape[0] == X.shape[0]:
            rows = rng.choice(X.shape[0], MAX_ROWS, replace=False)
        elif carrying.shape[0] > MAX_ROWS:
            rows = carrying[rng.choice(carrying.shape[0], MAX_ROWS, replace=False)]
        else:
            rows = carrying
        scale = weights.sum() / weights[rows].sum()
        X, y0, weights = X[rows], y0[rows], weights[rows]
    if is_scipy_sparse(X):
        # sparse rows laid out dense: at most MAX_ROWS of them
        require_memory(8 * X.shape[0] * X.shape[1], f"the ELBO check of {X.shape[0]} rows")
        X = X.toarray()
    X = np.ascontiguousarray(X, dtype=np.float64)
    means = np.ascontiguousarray(means, np.float64)
    chol = np.ascontiguousarray(chol, np.float64)
    normals = rng.standard_normal((DRAWS, *means.shape))
    keep = 1.0 - PULL
    # E_q[sum_r w_r log p(y_r | x_r, beta)] over the draws means + chol normals_s,
    # at the means and, with the same draws, at the means pulled back
    fitted_ll, pulled_ll = _core.expected_log_likelihoods(
        X,
        np.ascontiguousarray(y0, dtype=np.int64),
        np.ascontiguousarray(non_ref, dtype=np.int64),
        np.ascontiguousarray(weights),
        means,
        chol,
        normals,
        np.ascontiguousarray(PULL * (means - prior_mean)),
    )
    # KL(q || prior) differs only by (m - m0)^T P0 (m - m0) / 2
    spread = float(np.sum(prior_prec_diag * (means - prior_mean) ** 2))
    kl_drop = 0.5 * (1.0 - keep * keep) * spread
    return scale * (pulled_ll - fitted_ll) + kl_drop


def warn_if_overconfident(X, y0, weights, settings: Settings, fitted: Fitted) -> None:
    """OverconfidenceWarning when the variational fit from the prior overshot
    towards over-confidence: its Monte Carlo ELBO rises when the means are
    pulled back towards the prior (elbo_rise above THRESHOLD)."""
    post = read_posterior(fitted.model.params, np.float64, factors=False)
    prior_mean, prior_prec = settings.prior.vectors(post.beta_mean.shape[1], np.float64)
    rise = elbo_rise(
        X,
        y0,
        weights,
        post.non_ref,
        post.beta_mean,
        fitted.variational_chol,
        prior_mean,
        prior_prec,
        seed=settings.seed,
    )
    if rise > THRESHOLD:
        warnings.warn(
            f"{settings.name}: the fit is over-confident: the Monte Carlo ELBO "
            f"rises by {rise:.2g} nats when the means are pulled back {PULL:.0%} of the "
            f"way towards the prior, a sign of a prior too weak for data this well "
            f"separated (w_scale={settings.w_scale:g}); use a smaller w_scale, or "
            f'w_scale="auto"',
            OverconfidenceWarning,
            stacklevel=3,
        )
