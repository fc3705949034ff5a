"""A plain NumPy transcription of a stream's fold-in, for the tests: the
variational fixed point over a batch with a coupled Gaussian prior, solved
by Newton steps on the means (not the sweeps), what the batch adds to the
carried state, and the terms of the rows seen before an added class from
their class moments (Gauss-Hermite from numpy.polynomial).

Class rows are the m non-reference classes (the reference's logit is 0); x_r
is row r with a trailing 1, w_r its weight, z_ri = 1 where row r is of class
row i. With o_ri = log sum_{k != i} exp(x_r . m_k) (the reference's 0 among
them), psi_ri = x_r . m_i - o_ri, v_ri = x_r^T S_i x_r, c = sqrt(psi^2 + v)
and omega = tanh(c / 2) / (2 c), a fold-in with the carried prior (Pi, M, A)
solves, for every class row i,

    S_i = (A_i + sum_r w_r omega_ri x_r x_r^T)^{-1}
    [Pi (M' - M)]_i = sum_r w_r x_r (z_ri - 1/2 - omega_ri psi_ri) + s_i

where s = N_1 b_1 (1 / N' - 1 / N) scales the start's v part: the first
batch's (N_1 its rows' weighted count) b_1 = G(M_1; v_1) - G(M_1; 0), the
right side above over its rows at its fixed point less the same at v = 0
(the log likelihood's gradient), kept as N_1 b_1 (zeros for class rows
added later); N and N' the weighted counts of the rows seen before and
after the batch.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from scipy.special import expit, logsumexp

NODES, WEIGHTS = np.polynomial.hermite.hermgauss(40)
WEIGHTS = WEIGHTS / np.sqrt(np.pi)
NODES = NODES * np.sqrt(2.0)  # E[f(N(0, 1))] = sum WEIGHTS f(NODES)


def augment(X):
    return np.concatenate([X, np.ones((X.shape[0], 1))], axis=1)


def omega_of(c):
    c = np.maximum(c, 1e-8)
    return np.where(c < 1e-4, 0.25 - c * c / 48.0, np.tanh(c / 2) / (2 * c))


def probabilities(Xa, M):
    """(n, m) class row probabilities (softmax with the reference's 0)."""
    L = np.concatenate([Xa @ M.T, np.zeros((Xa.shape[0], 1))], axis=1)
    L -= L.max(axis=1, keepdims=True)
    P = np.exp(L)
    return (P / P.sum(axis=1, keepdims=True))[:, :-1]


class Terms(NamedTuple):
    psi: np.ndarray
    omega: np.ndarray
    slope: np.ndarray  # d(omega psi) / d psi
    q: np.ndarray  # (n, m, m + 1) exp(l_rk - o_ri)


def terms(Xa, M, S) -> Terms:
    m = M.shape[0]
    L = np.concatenate([Xa @ M.T, np.zeros((Xa.shape[0], 1))], axis=1)
    psi = np.empty((Xa.shape[0], m))
    q = np.zeros((Xa.shape[0], m, m + 1))
    for i in range(m):
        others = np.delete(np.arange(m + 1), i)
        o = logsumexp(L[:, others], axis=1)
        psi[:, i] = L[:, i] - o
        q[:, i, others] = np.exp(L[:, others] - o[:, None])
    v = np.stack([np.einsum("rj,rj->r", Xa @ S[i], Xa) for i in range(m)], axis=1)
    c = np.sqrt(psi**2 + v + 1e-300)
    omega = omega_of(c)
    sech2 = 4 * expit(c) * expit(-c)
    slope = omega * v / c**2 + (psi / c) ** 2 * sech2 / 4
    return Terms(psi, omega, slope, q)


def gradient(Xa, z, w, t: Terms):
    return ((z - 0.5 - t.omega * t.psi) * w[:, None]).T @ Xa


def jacobian(Xa, w, t: Terms):
    d = Xa.shape[1]
    m = t.psi.shape[1]
    J = np.zeros((m * d, m * d))
    for i in range(m):
        a = w * t.slope[:, i]
        for k in range(m):
            coef = a if k == i else -a * t.q[:, i, k]
            J[i * d : (i + 1) * d, k * d : (k + 1) * d] = (Xa * coef[:, None]).T @ Xa
    return J


def hessian(Xa, w, M):
    d = Xa.shape[1]
    m = M.shape[0]
    P = probabilities(Xa, M)
    H = np.zeros((m * d, m * d))
    for i in range(m):
        for k in range(m):
            coef = w * (P[:, i] * (i == k) - P[:, i] * P[:, k])
            H[i * d : (i + 1) * d, k * d : (k + 1) * d] = (Xa * coef[:, None]).T @ Xa
    return H


def pg_gram(Xa, w, omega):
    return np.stack([(Xa * (w * omega[:, i])[:, None]).T @ Xa for i in range(omega.shape[1])])


def block_diag(blocks):
    m, d, _ = blocks.shape
    out = np.zeros((m * d, m * d))
    for i in range(m):
        out[i * d : (i + 1) * d, i * d : (i + 1) * d] = blocks[i]
    return out


# ---------------------------------------------------------------------------
# Moments and the rows seen before an added class
# ---------------------------------------------------------------------------


class Moments(NamedTuple):
    count: np.ndarray  # (K,)
    s1: np.ndarray  # (K, d)
    s2: np.ndarray  # (K, d, d)

    @classmethod
    def of(cls, X, y0, w, K):
        d = X.shape[1]
        count, s1, s2 = np.zeros(K), np.zeros((K, d)), np.zeros((K, d, d))
        for k in range(K):
            rows = y0 == k
            count[k] = w[rows].sum()
            s1[k] = w[rows] @ X[rows]
            s2[k] = (X[rows] * w[rows][:, None]).T @ X[rows]
        return cls(count, s1, s2)

    def plus(self, other):
        return Moments(self.count + other.count, self.s1 + other.s1, self.s2 + other.s2)

    def augmented(self, k):
        n = self.count[k]
        mean = self.s1[k] / n
        cov = self.s2[k] / n - np.outer(mean, mean)
        d = mean.shape[0]
        Sigma = np.zeros((d + 1, d + 1))
        Sigma[:d, :d] = 0.5 * (cov + cov.T)
        return np.r_[mean, 1.0], Sigma


def expectations(mu, Sigma, delta, functions):
    """(E[f x], E[f x x^T]) over x ~ N(mu, Sigma) for functions of x . delta."""
    a = mu @ delta
    Sd = Sigma @ delta
    s2 = delta @ Sd
    out = []
    if s2 < 1e-14:
        for f in functions:
            fa = f(np.array([a]))[0]
            out.append((fa * mu, fa * (Sigma + np.outer(mu, mu))))
        return out
    p = a + np.sqrt(s2) * NODES
    e = mu[None, :] + np.outer((p - a) / s2, Sd)
    cond = Sigma - np.outer(Sd, Sd) / s2
    for f in functions:
        fw = WEIGHTS * f(p)
        out.append((fw @ e, fw.sum() * cond + (e * fw[:, None]).T @ e))
    return out


def past_term(M, S, class_row, added, moments: Moments):
    """The rows seen before the added class rows: (gradient (m, d), bound
    (m, d, d): n D_l^2 E[omega x x^T], Jacobian and Laplace parts
    (m d)^2). class_row[k]: class k's row, -1 for the reference."""
    m, d = M.shape
    grad, bound = np.zeros((m, d)), np.zeros((m, d, d))
    jac, hess = np.zeros((m * d, m * d)), np.zeros((m * d, m * d))
    kept = [i for i in range(m) if not added[i]]
    for j in np.flatnonzero(added):
        for k in np.flatnonzero(moments.count > 0):
            mu, Sigma = moments.augmented(k)
            logits = np.r_[M[kept] @ mu, 0.0]
            top = logits.max()
            p = np.exp(logits - top)
            o_mu = top + np.log(p.sum())
            p /= p.sum()
            pi = np.zeros(m)
            pi[kept] = p[:-1]
            c0 = o_mu - mu @ (pi @ M)
            D = -pi
            D[j] += 1.0
            v = float(np.trace(S[j] @ (Sigma + np.outer(mu, mu))))

            def c_of(psi):
                return np.sqrt(psi * psi + v + 1e-300)

            def g(x):
                psi = x - c0
                return -0.5 - omega_of(c_of(psi)) * psi

            def h(x):
                psi = x - c0
                c = c_of(psi)
                return omega_of(c) * v / c**2 + (psi / c) ** 2 * expit(c) * expit(-c)

            def om(x):
                return omega_of(c_of(x - c0))

            def lap(x):
                return expit(x - c0) * expit(-(x - c0))

            (Eg, _), (_, Eh), (_, Eom), (_, Elap) = expectations(mu, Sigma, D @ M, (g, h, om, lap))
            n = moments.count[k]
            for a_ in range(m):
                if D[a_] == 0:
                    continue
                grad[a_] += n * D[a_] * Eg
                bound[a_] += n * D[a_] ** 2 * Eom
                for b_ in range(m):
                    if D[b_] == 0:
                        continue
                    jac[a_ * d : (a_ + 1) * d, b_ * d : (b_ + 1) * d] += n * D[a_] * D[b_] * Eh
                    hess[a_ * d : (a_ + 1) * d, b_ * d : (b_ + 1) * d] += n * D[a_] * D[b_] * Elap
    return grad, bound, jac, hess


# ---------------------------------------------------------------------------
# The fold-in
# ---------------------------------------------------------------------------


class Stream(NamedTuple):
    ref: int
    classes: np.ndarray  # the class of each class row
    M: np.ndarray  # (m, d_aug)
    Pi: np.ndarray
    H: np.ndarray
    A: np.ndarray  # (m, d_aug, d_aug)
    moments: Moments
    S: np.ndarray | None = None  # the last fold-in's covariances
    start_v: np.ndarray | None = None  # N_1 b_1 (m, d_aug); None: no correction


def start(P0, K, d, ref):
    """An empty stream: no class rows yet."""
    return Stream(ref, np.zeros(0, dtype=np.int64), np.zeros((0, d + 1)), np.zeros((0, 0)),
                  np.zeros((0, 0)), np.zeros((0, d + 1, d + 1)),
                  Moments(np.zeros(K), np.zeros((K, d)), np.zeros((K, d, d))))


def fold_in(stream: Stream, X, y0, w, P0, m0, tol=1e-13, max_iter=200) -> Stream:
    """The batch (X, y0 class indices, weights w) folded in: class rows added
    for classes first seen (not the reference), the fixed point solved by
    Newton steps on the means with the covariances held, then the
    covariances from the new means, until both settle."""
    K = stream.moments.count.shape[0]
    d_aug = X.shape[1] + 1
    seen = np.zeros(K, dtype=bool)
    seen[np.unique(y0[w > 0])] = True
    seen[stream.ref] = False
    seen[stream.classes] = False
    new = np.flatnonzero(seen)
    m_old, m = stream.classes.shape[0], stream.classes.shape[0] + new.shape[0]
    classes = np.r_[stream.classes, new].astype(np.int64)
    Pi = block_diag(np.tile(P0, (m, 1, 1)))
    H = Pi.copy()
    Pi[: m_old * d_aug, : m_old * d_aug] = stream.Pi
    H[: m_old * d_aug, : m_old * d_aug] = stream.H
    A = np.r_[stream.A, np.tile(P0, (new.shape[0], 1, 1))]
    centre = np.r_[stream.M, np.tile(m0, (new.shape[0], 1))]
    added = np.arange(m) >= m_old
    class_row = np.full(K, -1)
    class_row[classes] = np.arange(m)
    has_past = added.any() and stream.moments.count.sum() > 0
    seen = stream.moments.count.sum()
    first = not seen > 0
    shift = np.zeros((m, d_aug))
    if not first and stream.start_v is not None:
        shift[:m_old] = stream.start_v * (1 / (seen + w.sum()) - 1 / seen)

    def extra(M, S):
        if not has_past:
            zero = np.zeros((m * d_aug, m * d_aug))
            return np.zeros((m, d_aug)), np.zeros((m, d_aug, d_aug)), zero, zero
        return past_term(M, S, class_row, added, stream.moments)

    Xa = augment(X)
    z = (y0[:, None] == classes[None, :]).astype(np.float64)
    M = centre.copy()
    S = np.linalg.inv(A + pg_gram(Xa, w, np.full((X.shape[0], m), 0.25)))

    def residual(M):
        t = terms(Xa, M, S)
        return (gradient(Xa, z, w, t) + extra(M, S)[0] + shift).ravel() - Pi @ (
            M - centre).ravel()

    for _ in range(max_iter):
        t = terms(Xa, M, S)
        g = residual(M)
        step = np.linalg.solve(Pi + jacobian(Xa, w, t) + extra(M, S)[2], g).reshape(m, d_aug)
        scale = 1.0
        while scale > 1e-4 and np.linalg.norm(residual(M + scale * step)) > (
                1 - 1e-4 * scale) * np.linalg.norm(g):
            scale *= 0.5
        M_new = M + scale * step
        t = terms(Xa, M_new, S)
        bound = extra(M_new, S)[1] * added[:, None, None]
        S_new = np.linalg.inv(A + pg_gram(Xa, w, t.omega) + bound)
        change = np.abs(M_new - M).max() / np.abs(M_new).max()
        s_change = np.abs(S_new - S).max() / np.abs(S_new).max()
        M, S = M_new, S_new
        if change < tol and s_change < tol:
            break
    t = terms(Xa, M, S)
    _, bound, J_past, H_past = extra(M, S)
    if first:  # N_1 (G(M_1; v_1) - G(M_1; 0)), G(M; 0) the log likelihood's gradient
        likelihood = ((z - probabilities(Xa, M)) * w[:, None]).T @ Xa
        start_v = w.sum() * (gradient(Xa, z, w, t) - likelihood)
    elif stream.start_v is not None:
        start_v = np.r_[stream.start_v, np.zeros((m - m_old, d_aug))]
    else:
        start_v = None
    return Stream(
        stream.ref, classes, M,
        Pi + jacobian(Xa, w, t) + J_past,
        H + hessian(Xa, w, M) + H_past,
        A + pg_gram(Xa, w, t.omega) + bound * added[:, None, None],
        stream.moments.plus(Moments.of(X, y0, w, K)),
        S,
        start_v,
    )
