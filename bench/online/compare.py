"""A stream's posterior against one batch fit's, in the batch fit's
parametrisation (its reference class)."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

import vi


def reparametrisation(non_ref_from, ref_to, non_ref_to, d_aug) -> np.ndarray:
    """T with beta_to = T beta_from over the stacked class rows: class k's
    coefficients relative to ref_to are theta_k - theta_ref_to, theta the
    coefficients relative to the old reference (0 for it)."""
    m = len(non_ref_from)
    row_of = {int(k): i for i, k in enumerate(non_ref_from)}
    T = np.zeros((m * d_aug, m * d_aug))
    eye = np.eye(d_aug)
    for j, k in enumerate(non_ref_to):
        for cls, sign in ((int(k), 1.0), (int(ref_to), -1.0)):
            if cls in row_of:
                i = row_of[cls]
                T[j * d_aug : (j + 1) * d_aug, i * d_aug : (i + 1) * d_aug] += sign * eye
    return T


class Posterior(NamedTuple):
    ref: int
    non_ref: np.ndarray
    M: np.ndarray  # (m, d_aug)
    cov: np.ndarray  # (m d_aug)^2, joint (block diagonal when only per-class is known)


def in_parametrisation(post: Posterior, ref: int, non_ref: np.ndarray) -> Posterior:
    if post.ref == ref:
        return post
    m, d = post.M.shape
    T = reparametrisation(post.non_ref, ref, non_ref, d)
    return Posterior(ref, non_ref, (T @ post.M.ravel()).reshape(m, d), T @ post.cov @ T.T)


def sds(post: Posterior) -> np.ndarray:
    m, d = post.M.shape
    return np.sqrt(np.diagonal(post.cov)).reshape(m, d)


def log_loss(post: Posterior, X, y) -> float:
    P = vi.probabilities(vi.augment(X), post.M)  # reference last
    order = np.r_[post.non_ref, post.ref]
    P_cls = np.empty_like(P)
    P_cls[:, order] = P
    return float(-np.mean(np.log(np.maximum(P_cls[np.arange(len(y)), y], 1e-300))))


def class_probabilities(post: Posterior, X) -> np.ndarray:
    P = vi.probabilities(vi.augment(X), post.M)
    out = np.empty_like(P)
    out[:, np.r_[post.non_ref, post.ref]] = P
    return out


class Agreement(NamedTuple):
    mean_median: float  # |m - m_batch| / sd_batch
    mean_p90: float
    sd_ratio_median: float  # sd / sd_batch
    sd_ratio_p10: float
    sd_ratio_p90: float
    log_loss: float
    batch_log_loss: float
    tv: float  # mean total variation of held-out probabilities


def agreement(stream: Posterior, batch: Posterior, X_test, y_test, informative) -> Agreement:
    """informative: (d_aug,) coefficients compared (features that vary)."""
    s = in_parametrisation(stream, batch.ref, batch.non_ref)
    sd_b = sds(batch)[:, informative]
    z = (np.abs(s.M - batch.M)[:, informative] / sd_b).ravel()
    ratio = (sds(s)[:, informative] / sd_b).ravel()
    tv = 0.5 * np.abs(class_probabilities(s, X_test) - class_probabilities(batch, X_test)).sum(1)
    return Agreement(
        float(np.median(z)), float(np.quantile(z, 0.9)),
        float(np.median(ratio)), float(np.quantile(ratio, 0.1)), float(np.quantile(ratio, 0.9)),
        log_loss(s, X_test, y_test), log_loss(batch, X_test, y_test), float(tv.mean()),
    )
