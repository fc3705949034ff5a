"""The evidence of a prior: the Laplace approximation of the marginal
likelihood p(y | X, prior), in float64.

At the posterior's mode beta* (found by Newton steps on the log posterior
from a fit's means),

    log p(y | X) ~ log p(y | X, beta*) + log N(beta*; mu0, P0^{-1})
                   + (D / 2) log(2 pi) - 1/2 log det H
                 = f(beta*) + 1/2 log det P0 - 1/2 log det H,

f the log likelihood plus the prior's quadratic term (the 2 pi terms
cancel), H the Hessian of the negative log posterior at beta* (laplace.py)
and D = (K - 1) (d + 1). Up to ``laplace.JOINT_MAX`` coordinates H is
joint; above, its diagonal blocks stand for it, in the Newton steps and in
the determinant (which drops the coupling between classes).
"""

from __future__ import annotations

import math

import numpy as np

from veltor_pysdk.models.veltor_softmax.engine.laplace import hessian, hessian_blocks, is_joint

NEWTON_STEPS = 20  # at most; from a fit's means two or three reach the tolerance
DECREMENT_TOL = 1e-9  # stop when g^T H^{-1} g / 2 falls below this (nats)


def log_posterior(Xa, y0, weights, non_ref, prior_mean, prior_prec, beta) -> tuple[float, np.ndarray]:
    """f(beta) = sum_r w_r log p(y_r | x_r, beta) - 1/2 sum_i (beta_i - mu0_i)^T
    P0_i (beta_i - mu0_i) and its gradient (m, d_aug); Xa the rows with their
    trailing 1, prior_prec (m, d_aug) diagonals."""
    n = Xa.shape[0]
    K = non_ref.shape[0] + 1
    logits = np.zeros((n, K))
    logits[:, non_ref] = Xa @ beta.T
    top = logits.max(axis=1, keepdims=True)
    e = np.exp(logits - top)
    total = e.sum(axis=1, keepdims=True)
    log_z = top[:, 0] + np.log(total[:, 0])
    value = float(np.sum(weights * (logits[np.arange(n), y0] - log_z)))
    residual = -e / total  # 1[y_r = c] - p_rc, over the classes of the rows of beta
    residual[np.arange(n), y0] += 1.0
    grad = (residual[:, non_ref] * weights[:, None]).T @ Xa
    diff = beta - prior_mean
    value -= 0.5 * float(np.sum(prior_prec * diff * diff))
    return value, grad - prior_prec * diff


def laplace_evidence(X, y0, weights, non_ref, prior_mean, prior_prec, start) -> float:
    """log p(y | X) by the Laplace approximation at the mode, found from
    `start` (m, d_aug); prior_mean and prior_prec (m, d_aug) the diagonal
    prior of each class row, float64 throughout. -inf when H is not
    positive definite at every Newton iterate (no mode was found)."""
    X = np.asarray(X, dtype=np.float64)
    n, d = X.shape
    Xa = np.concatenate([X, np.ones((n, 1))], axis=1)
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=np.float64)
    m, d_aug = start.shape
    joint = is_joint(m, d_aug)
    prec_blocks = np.stack([np.diag(p) for p in prior_prec])
    beta = np.array(start, dtype=np.float64)
    value, grad = log_posterior(Xa, y0, w, non_ref, prior_mean, prior_prec, beta)
    for _ in range(NEWTON_STEPS):
        factor = _hessian_factor(X, beta, weights, prec_blocks, joint)
        if factor is None:
            return -math.inf
        step = _solve(factor, grad, joint)
        decrement = 0.5 * float(np.sum(grad * step))
        if decrement < DECREMENT_TOL:
            break
        t = 1.0
        while t > 1e-6:  # backtracking: the log posterior must rise
            trial = beta + t * step
            trial_value, trial_grad = log_posterior(Xa, y0, w, non_ref, prior_mean, prior_prec, trial)
            if trial_value >= value + 0.25 * t * 2 * decrement:
                break
            t *= 0.5
        else:
            break
        beta, value, grad = trial, trial_value, trial_grad
    factor = _hessian_factor(X, beta, weights, prec_blocks, joint)
    if factor is None:
        return -math.inf
    log_det_h = 2.0 * sum(float(np.sum(np.log(np.diag(L)))) for L in factor)
    log_det_p0 = float(np.sum(np.log(prior_prec)))
    return value + 0.5 * log_det_p0 - 0.5 * log_det_h


def _hessian_factor(X, beta, weights, prec_blocks, joint) -> list[np.ndarray] | None:
    """Lower Cholesky factors of H (one joint, or one per class block); None
    when H is not positive definite."""
    m, d_aug = beta.shape
    w = np.empty(0) if weights is None else np.asarray(weights, dtype=np.float64)
    try:
        if joint:
            return [np.linalg.cholesky(hessian(X, beta, w, prec_blocks, True))]
        blocks = hessian_blocks(X, beta, w, prec_blocks)
        return [np.linalg.cholesky(blocks[i * d_aug : (i + 1) * d_aug]) for i in range(m)]
    except np.linalg.LinAlgError:
        return None


def _solve(factor, grad, joint) -> np.ndarray:
    """H^{-1} grad with H's factors."""
    m, d_aug = grad.shape
    if joint:
        L = factor[0]
        return np.linalg.solve(L.T, np.linalg.solve(L, grad.ravel())).reshape(m, d_aug)
    return np.stack([np.linalg.solve(L.T, np.linalg.solve(L, g)) for L, g in zip(factor, grad)])
