"""Data drawn from the model's prior, and whether a posterior's marginal
intervals cover the weights that made it. Shared by the coverage test and
the uncertainty study (bench/uncertainty)."""

import numpy as np
from scipy.stats import norm

W_SCALE, B_SCALE = 1.0, 5.0  # the estimator's default prior
LEVELS = (0.5, 0.8, 0.9, 0.95)


def simulated(n=300, d=5, K=4, seed=0, w_scale=W_SCALE, b_scale=B_SCALE):
    """(X, y, beta): rows drawn from the model with weights from its prior;
    class 0 is the reference (logit 0), beta (K - 1, d + 1) holds classes
    1 .. K-1, bias last. The estimator takes the most frequent class as its
    reference, which is class 0 only by chance (see data_sets)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    beta = np.concatenate(
        [rng.normal(0, w_scale, size=(K - 1, d)), rng.normal(0, b_scale, size=(K - 1, 1))], axis=1
    )
    logits = np.concatenate([np.zeros((n, 1)), np.c_[X, np.ones(n)] @ beta.T], axis=1)
    p = np.exp(logits - logits.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    y = (p.cumsum(1) > rng.random((n, 1))).argmax(1)
    return X, y, beta


def reference_class(y, K):
    """The estimator's reference class: the most frequent, lowest index on ties."""
    return int(np.argmax(np.bincount(y, minlength=K)))


def data_sets(count, n=300, d=5, K=4):
    """`count` simulated data sets whose most frequent class is class 0 and
    that hold every class. Keeping only those is an event of the labels
    alone, so the posterior given the data (and the event) is unchanged and
    a calibrated posterior still covers the true weights at the nominal rate."""
    seed = 0
    while count:
        X, y, beta = simulated(n, d, K, seed=seed)
        seed += 1
        if reference_class(y, K) != 0 or np.unique(y).shape[0] < K:
            continue
        count -= 1
        yield X, y, beta


def covered(est, beta):
    """(levels, classes, d_aug) booleans: the true coefficient inside the
    fitted estimator's mean +- z sd interval at each of LEVELS."""
    mean = est.model_.params["beta_mean"]
    L = est.model_.params["beta_cov_chol"]
    sd = np.sqrt(np.einsum("kij,kij->ki", L, L))
    z = norm.ppf(0.5 + np.asarray(LEVELS) / 2)[:, None, None]
    return np.abs(beta[None] - mean[None]) <= z * sd[None]
