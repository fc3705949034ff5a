"""A class that first appears mid-stream, and the evidence of the rows seen
before it.

The rows seen before class j appeared are gone, but none of them was of
class j: in a batch fit each of them adds to class j's likelihood the term
log(1 - p_j(x_r)) = -softplus(x_r . beta_j - o_r), o_r = log sum_{l != j}
exp(x_r . beta_l). A stream keeps, per class k, the weighted count n_k and
the mean and covariance of its rows (Moments: K (1 + d + d (d + 1) / 2)
numbers) and takes the rows of class k as x ~ N(mu_k, Sigma_k), with the
offset o(x) taken linear in x: x . sum_l pi_l m_l + c. "own class": pi the
indicator of class k, c = 0 (o is the row's own class's logit, as on rows
the model fits well); "linearised": the tangent of o at mu_k,
pi_l = softmax_l(mu_k . m_l), c = o(mu_k) - mu_k . sum_l pi_l m_l (the
classes overlap where pi is spread). Then psi = x . delta - c with
delta = beta_j - sum_l pi_l m_l = D . M (D = e_j - pi over the class rows) is
Gaussian, N(a, s^2) with a = mu_k . delta - c, s^2 = delta^T Sigma_k delta,
and every expectation the fit needs is one-dimensional (Gauss-Hermite over
psi), x given psi being Gaussian with mean e(psi) = mu_k + Sigma_k delta
(psi - a) / s^2 and covariance Sigma_k - Sigma_k delta delta^T Sigma_k / s^2:

    E[g(psi) x]     = mu_k E[g] + Sigma_k delta E[g (psi - a)] / s^2
    E[h(psi) x x^T] = E[h] (Sigma_k - Sigma_k delta delta^T Sigma_k / s^2)
                      + E[h(psi) e(psi) e(psi)^T]

The term of class k's rows in class j's equation (vi.py (1), z = 0) is
n_k E[x (-1/2 - omega psi)] (variational, v = E[x^T S_j x] =
tr(S_j (Sigma_k + mu_k mu_k^T))) or n_k E[-sigmoid(psi) x] (the mode); its
Polya-Gamma precision n_k E[omega x x^T] joins A_j. "coupled": the term is a
function of D . M, so class row l gets D_l times it and the curvature is
n_k (D D^T) kron E[slope x x^T] (Laplace: E[sigmoid'(psi) x x^T]), the
softmax's coupling of the new class with the ones its rows were of;
uncoupled, only class j's gradient and block (j, j).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.special import expit

import vi

NODES, WEIGHTS = np.polynomial.hermite.hermgauss(40)
WEIGHTS = WEIGHTS / np.sqrt(np.pi)
NODES = NODES * np.sqrt(2.0)  # E[f(N(0, 1))] = sum WEIGHTS f(NODES)


@dataclass
class Moments:
    """Per class: weighted count, sum of x, sum of x x^T (features only)."""

    count: np.ndarray  # (K,)
    s1: np.ndarray  # (K, d)
    s2: np.ndarray  # (K, d, d)

    @classmethod
    def empty(cls, K: int, d: int) -> "Moments":
        return cls(np.zeros(K), np.zeros((K, d)), np.zeros((K, d, d)))

    def grown(self, K: int) -> "Moments":
        extra = K - self.count.shape[0]
        d = self.s1.shape[1]
        return Moments(
            np.r_[self.count, np.zeros(extra)],
            np.concatenate([self.s1, np.zeros((extra, d))]),
            np.concatenate([self.s2, np.zeros((extra, d, d))]),
        )

    def added(self, X, y0, w=None) -> "Moments":
        w = np.ones(X.shape[0]) if w is None else w
        K = max(self.count.shape[0], int(y0.max()) + 1)
        out = self.grown(K)
        count, s1, s2 = out.count.copy(), out.s1.copy(), out.s2.copy()
        for k in np.unique(y0):
            rows = y0 == k
            Xk, wk = X[rows], w[rows]
            count[k] += wk.sum()
            s1[k] += wk @ Xk
            s2[k] += (Xk * wk[:, None]).T @ Xk
        return Moments(count, s1, s2)

    def augmented(self, k: int) -> tuple[np.ndarray, np.ndarray]:
        """(mean, covariance) of class k's augmented rows (x, 1)."""
        n = self.count[k]
        mean = self.s1[k] / n
        cov = self.s2[k] / n - np.outer(mean, mean)
        d = mean.shape[0]
        mu = np.r_[mean, 1.0]
        Sigma = np.zeros((d + 1, d + 1))
        Sigma[:d, :d] = 0.5 * (cov + cov.T)
        return mu, Sigma


def gaussian_expectations(mu, Sigma, delta, functions):
    """For each f in functions (of psi): (E[f], E[f x], E[f x x^T]) over
    x ~ N(mu, Sigma), psi = x . delta."""
    a = mu @ delta
    Sd = Sigma @ delta
    s2 = delta @ Sd
    if s2 < 1e-14:  # psi is constant
        out = []
        for f in functions:
            fa = f(np.array([a]))[0]
            out.append((fa, fa * mu, fa * (Sigma + np.outer(mu, mu))))
        return out
    s = np.sqrt(s2)
    psi = a + s * NODES
    e = mu[None, :] + np.outer((psi - a) / s2, Sd)  # E[x | psi]
    cond = Sigma - np.outer(Sd, Sd) / s2  # Cov[x | psi]
    out = []
    for f in functions:
        fw = WEIGHTS * f(psi)
        Ef = fw.sum()
        out.append((Ef, fw @ e, Ef * cond + (e * fw[:, None]).T @ e))
    return out


def past_term(M, S, non_ref, ref, new_rows, moments: Moments, mode: bool, coupled: bool,
              offset: str = "own class"):
    """The rows seen before the classes of state rows `new_rows` appeared:
    (gradient (m, d_aug), minus its Jacobian (m d_aug)^2, Polya-Gamma
    precision (m, d_aug, d_aug)) as vi.solve's extra term, and the Laplace
    Hessian's part (m d_aug)^2.

    offset: how o(x) = log sum_{l old} exp(x . m_l) is taken on class k's rows:
    "own class", x . m_k; "linearised", its tangent at the class's mean
    mu_k, x . sum_l pi_l m_l + c_k with pi = softmax(mu_k . m_l) and
    c_k = o(mu_k) - mu_k . sum_l pi_l m_l (the classes overlap where pi is
    spread)."""
    m, d = M.shape
    grad = np.zeros((m, d))
    jac = np.zeros((m * d, m * d))
    hess = np.zeros((m * d, m * d))
    gram = np.zeros((m, d, d))
    row_of = {int(k): i for i, k in enumerate(non_ref)}
    old_rows = [i for i in range(m) if i not in set(new_rows)]
    blk = lambda i: slice(i * d, (i + 1) * d)  # noqa: E731
    for j in new_rows:
        for k in np.nonzero(moments.count > 0)[0]:
            mu, Sigma = moments.augmented(k)
            # o(x) ~ x . sum_l pi_l m_l + c over the old class rows (the reference's m is 0)
            pi = np.zeros(m)
            c0 = 0.0
            if offset == "own class":
                if k != ref:
                    pi[row_of[k]] = 1.0
            else:
                logits = np.r_[M[old_rows] @ mu, 0.0]
                top = logits.max()
                p = np.exp(logits - top)
                o_mu = top + np.log(p.sum())
                p /= p.sum()
                pi[old_rows] = p[:-1]
                c0 = o_mu - mu @ (pi @ M)
            D = -pi
            D[j] += 1.0  # psi = x . (D . M) - c0
            delta = D @ M
            n = moments.count[k]
            if mode:
                v = 0.0
                g = lambda p: -expit(p)  # noqa: E731
                h = lambda p: expit(p) * expit(-p)  # noqa: E731
                om = lambda p: vi.pg_omega(np.abs(p))  # noqa: E731
            else:
                v = float(np.trace(S[j] @ (Sigma + np.outer(mu, mu))))

                def c_of(p):
                    return np.sqrt(p * p + v + 1e-300)

                g = lambda p: -0.5 - vi.pg_omega(c_of(p)) * p  # noqa: E731

                def h(p):
                    c = c_of(p)
                    om = vi.pg_omega(c)
                    return om * v / c**2 + (p / c) ** 2 * expit(c) * expit(-c)

                om = lambda p: vi.pg_omega(c_of(p))  # noqa: E731
            lap = lambda p: expit(p) * expit(-p)  # noqa: E731
            shifted = lambda f: (lambda p: f(p - c0))  # noqa: E731
            (_, Eg, _), (_, _, Eh), (_, _, Eom), (_, _, Elap) = gaussian_expectations(
                mu, Sigma, delta, [shifted(f) for f in (g, h, om, lap)]
            )
            gram[j] += n * Eom
            rows = range(m) if coupled else [j]
            for a_ in rows:
                if D[a_] == 0:
                    continue
                grad[a_] += n * D[a_] * Eg
                for b_ in rows:
                    if D[b_] == 0:
                        continue
                    jac[blk(a_), blk(b_)] += n * D[a_] * D[b_] * Eh
                    hess[blk(a_), blk(b_)] += n * D[a_] * D[b_] * Elap
    return grad, jac, gram, hess

