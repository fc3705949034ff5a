"""The variational fixed point of the Polya-Gamma softmax fit, in NumPy.

Classes are the m non-reference class rows (the reference class's logit is 0);
x_r is row r with a trailing 1, w_r its weight, z_ri = 1 where row r's label
is class row i. With the offset o_ri = log sum_{k != i} exp(x_r . m_k) (the
reference's 0 among them), psi_ri = x_r . m_i - o_ri, the predictor variance
v_ri = x_r^T S_i x_r, c = sqrt(psi^2 + v) and omega = tanh(c / 2) / (2 c), the
batch sweeps stop where, for every class row i,

    S_i = (C_i + sum_r w_r omega_ri x_r x_r^T)^{-1}
    [Pi (M - mu)]_i = sum_r w_r x_r (z_ri - 1/2 - omega_ri psi_ri)      (1)

with C_i = Pi_ii = P0 and mu = m0 for a fit from the prior. Here the prior
N(mu, Pi^{-1}) may couple the classes (Pi joint, (m d_aug)^2), and the
precision C_i that the covariances start from may differ from Pi_ii: a
Gauss-Seidel class step with such a prior takes the conditional of class i
given the others' current means, N(mu_i - Pi_ii^{-1} sum_{k != i} Pi_ik
(m_k - mu_k), Pi_ii^{-1}), and has the same fixed point (1).

`solve` finds it by Newton steps on (1) with the S_i held, then S_i from the
new means, until both settle. The derivative of omega psi in psi is
omega v / c^2 + (psi / c)^2 sech^2(c / 2) / 4 (newton_step.hpp), and
d psi_ri / d m_k = -x_r q_rk, q_rk = exp(x_r . m_k - o_ri). At v = 0 it is
p_i (1 - p_i) and (1) is the gradient of the log posterior: the fixed point
is the mode, and the Jacobian the Laplace Hessian.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from scipy.special import expit, logsumexp


def augment(X: np.ndarray) -> np.ndarray:
    return np.concatenate([X, np.ones((X.shape[0], 1))], axis=1)


def one_hot(y0: np.ndarray, non_ref: np.ndarray) -> np.ndarray:
    """(n, m) indicators z_ri of class row i (the reference class's rows all 0)."""
    return (y0[:, None] == np.asarray(non_ref)[None, :]).astype(np.float64)


def pg_omega(c: np.ndarray) -> np.ndarray:
    """E[PG(1, c)] = tanh(c / 2) / (2 c), 1/4 at 0."""
    c = np.maximum(c, 1e-8)
    return np.where(c < 1e-4, 0.25 - c * c / 48.0, np.tanh(c / 2) / (2 * c))


def class_logits(Xa: np.ndarray, M: np.ndarray) -> np.ndarray:
    """(n, m + 1) logits, the reference class's 0 last."""
    return np.concatenate([Xa @ M.T, np.zeros((Xa.shape[0], 1))], axis=1)


def probabilities(Xa: np.ndarray, M: np.ndarray) -> np.ndarray:
    """(n, m + 1) softmax probabilities, the reference class last."""
    L = class_logits(Xa, M)
    L -= L.max(axis=1, keepdims=True)
    P = np.exp(L)
    return P / P.sum(axis=1, keepdims=True)


class RowTerms(NamedTuple):
    psi: np.ndarray  # (n, m)
    v: np.ndarray  # (n, m)
    omega: np.ndarray  # (n, m)
    slope: np.ndarray  # (n, m) d(omega psi) / d psi
    q: np.ndarray  # (n, m, m + 1) q_rik = exp(l_rk - o_ri), 0 at k = i


def row_terms(Xa: np.ndarray, M: np.ndarray, S: np.ndarray, v_held=None) -> RowTerms:
    """v_held (n, m): where not NaN, v taken as given instead of x^T S_i x."""
    m = M.shape[0]
    L = class_logits(Xa, M)
    psi = np.empty((Xa.shape[0], m))
    q = np.zeros((Xa.shape[0], m, m + 1))
    for i in range(m):
        others = np.delete(np.arange(m + 1), i)
        o = logsumexp(L[:, others], axis=1)
        psi[:, i] = L[:, i] - o
        q[:, i, others] = np.exp(L[:, others] - o[:, None])
    v = np.stack([np.einsum("rj,rj->r", Xa @ S[i], Xa) for i in range(m)], axis=1)
    if v_held is not None:
        v = np.where(np.isnan(v_held), v, v_held)
    c = np.sqrt(psi**2 + v + 1e-300)
    omega = pg_omega(c)
    sech2 = 4 * expit(c) * expit(-c)  # sech^2(c / 2)
    slope = omega * v / c**2 + (psi / c) ** 2 * sech2 / 4
    return RowTerms(psi, v, omega, slope, q)


def vi_gradient(Xa, z, w, terms: RowTerms) -> np.ndarray:
    """(m, d_aug) right side of (1): sum_r w_r x_r (z_ri - 1/2 - omega psi)."""
    return ((z - 0.5 - terms.omega * terms.psi) * w[:, None]).T @ Xa


def vi_jacobian(Xa, w, terms: RowTerms) -> np.ndarray:
    """(m d_aug)^2 minus the derivative of vi_gradient in the means (S held)."""
    n, d = Xa.shape
    m = terms.psi.shape[1]
    J = np.zeros((m * d, m * d))
    for i in range(m):
        a = w * terms.slope[:, i]
        for k in range(m):
            coef = a if k == i else -a * terms.q[:, i, k]
            J[i * d : (i + 1) * d, k * d : (k + 1) * d] = (Xa * coef[:, None]).T @ Xa
    return J


def laplace_hessian(Xa, w, M) -> np.ndarray:
    """(m d_aug)^2 Hessian of the negative log likelihood at M:
    sum_r w_r (diag(p_r) - p_r p_r^T) kron x_r x_r^T over the non-reference classes."""
    n, d = Xa.shape
    m = M.shape[0]
    P = probabilities(Xa, M)[:, :m]
    H = np.zeros((m * d, m * d))
    for i in range(m):
        for k in range(i, m):
            coef = w * (P[:, i] * (i == k) - P[:, i] * P[:, k])
            block = (Xa * coef[:, None]).T @ Xa
            H[i * d : (i + 1) * d, k * d : (k + 1) * d] = block
            H[k * d : (k + 1) * d, i * d : (i + 1) * d] = block.T
    return H


def pg_gram(Xa, w, omega) -> np.ndarray:
    """(m, d_aug, d_aug) sum_r w_r omega_ri x_r x_r^T."""
    return np.stack([(Xa * (w * omega[:, i])[:, None]).T @ Xa for i in range(omega.shape[1])])


def block_diag(blocks: np.ndarray) -> np.ndarray:
    m, d, _ = blocks.shape
    out = np.zeros((m * d, m * d))
    for i in range(m):
        out[i * d : (i + 1) * d, i * d : (i + 1) * d] = blocks[i]
    return out


def diag_blocks(A: np.ndarray, m: int) -> np.ndarray:
    d = A.shape[0] // m
    return np.stack([A[i * d : (i + 1) * d, i * d : (i + 1) * d] for i in range(m)])


class Solution(NamedTuple):
    M: np.ndarray  # (m, d_aug) means
    S: np.ndarray  # (m, d_aug, d_aug) variational covariances
    gram: np.ndarray  # (m, d_aug, d_aug) the rows' sum_r w_r omega x x^T at the end
    iterations: int


def solve(
    Xa, z, w, Pi, mu, C, M0, tol=1e-10, max_iter=200, mode=False, extra=None, v_held=None
) -> Solution:
    """The fixed point (1) from M0: Pi (m d_aug)^2 and mu (m, d_aug) the
    prior, C (m, d_aug, d_aug) the precision the covariances start from.
    mode: v = 0 throughout (the posterior mode, the Laplace Hessian's Newton).
    extra(M, S, mode) -> (gradient (m, d_aug), minus its Jacobian
    (m d_aug)^2, Polya-Gamma precision (m, d_aug, d_aug)): a term added to
    the rows' (new_class.py: the rows seen before a class appeared).
    v_held: row_terms' (rows whose v is held at a given value)."""
    if extra is None:
        extra = lambda M, S, mode: (0.0, 0.0, 0.0)  # noqa: E731
    m, d = M0.shape
    M = M0.copy()
    S = np.linalg.inv(C + pg_gram(Xa, w, np.full_like(z, 0.25)))
    if mode:
        S = np.zeros_like(S)

    def residual(M, terms):
        g = vi_gradient(Xa, z, w, terms) + extra(M, S, mode)[0]
        return g.ravel() - Pi @ (M - mu).ravel()

    for it in range(1, max_iter + 1):
        terms = row_terms(Xa, M, S, v_held)
        g = residual(M, terms)
        J = Pi + vi_jacobian(Xa, w, terms) + extra(M, S, mode)[1]
        step = np.linalg.solve(J, g).reshape(m, d)
        norm0 = np.linalg.norm(g)
        t = 1.0
        while t > 1e-4:
            trial = M + t * step
            if np.linalg.norm(residual(trial, row_terms(Xa, trial, S, v_held))) <= (1 - 1e-4 * t) * norm0:
                break
            t *= 0.5
        M_new = M + t * step
        terms = row_terms(Xa, M_new, S, v_held)
        gram = pg_gram(Xa, w, terms.omega) + extra(M_new, S, mode)[2]
        S_new = S if mode else np.linalg.inv(C + gram)
        change = np.max(np.abs(M_new - M)) / max(np.max(np.abs(M_new)), 1e-300)
        s_change = 0.0 if mode else np.max(np.abs(S_new - S)) / np.max(np.abs(S_new))
        M, S = M_new, S_new
        if change < tol and s_change < tol:
            break
    terms = row_terms(Xa, M, S, v_held)
    return Solution(M, S, pg_gram(Xa, w, terms.omega) + extra(M, S, mode)[2], it)
