"""A plain NumPy transcription of the diagonal (mean-field) sweeps on sparse
rows (the core's DiagonalSweeper, reached through ``sparse``), the
reference its results are checked against.

Class row i has q(beta_i) = N(m, diag(v)) over the augmented coordinates
(features, then the bias) that some row uses; the others keep the prior.
Its step, with x~_r the augmented rows:

    C_r        = log sum_{k != i} exp(x~_r . m_k)   (the reference's logit 0 included)
    psi_r      = x~_r . m - C_r
    c_r        = sqrt(psi_r^2 + sum_j x~_rj^2 v_j + eps)
    omega_r    = w_r tanh(c_r / 2) / (2 c_r),   kappa_r = w_r (z_r - 1/2)
    A_jj       = P0_jj + sum_r omega_r x~_rj^2
    b - A m    = P0 (mu0 - m) + X~^T (kappa - omega psi)
    m_new      = conjugate gradients on A x = b from m, preconditioned by
                 diag(A), at most `iterations` products of
                 A p = P0 p + X~^T (omega (X~ p)), stopping once
                 |r| <= tolerance |r_0|; or, coordinate-wise, that many
                 Gauss-Seidel passes over the coordinates; or (newton) the
                 same conjugate gradients on H (m' - m) = g with the true
                 curvature w_r (omega_r v_r / c_r^2 + (psi_r / c_r)^2
                 sech^2(c_r / 2) / 4) in place of omega_r, m' taken when
                 f(m') >= f(m) - 16 eps scale, f(m) = sum_r (kappa_r psi_r -
                 w_r log cosh(c_r / 2)) - (m - mu0)^T P0 (m - mu0) / 2 with
                 the step's offsets and variances fixed
    v_new      = 1 / A_jj
    (m, v)    <- (1 - alpha) (m, v) + alpha (m_new, v_new)

computed on dense arrays in the working precision of the rows, the
solver's scalars in float64. Without a reference class every class has a
state row, the offsets leave out the logit 0, and a sweep ends by moving
every class's mean by one vector,

    delta = alpha sum_i [P0_i (mu0_i - m_i) + X~^T (kappa_i - omega_i psi_i)] / sum_i P0_i

with every class's offsets and omega at the state the class steps left.
"""

from __future__ import annotations

import numpy as np


class NumpyDiagonalSweeper:
    """X dense (n, d); labels, weights, non_ref, the priors (m or 1, d + 1)
    and the state (m, d + 1) as DiagonalSweeper takes them."""

    def __init__(self, X, labels, weights, non_ref, prior_mean, prior_prec, beta_mean,
                 beta_var, alpha, iterations=4, tolerance=1e-3, coordinate_wise=False,
                 newton=False, reference=True):
        dtype = X.dtype.type
        n, d = X.shape
        self._dtype = dtype
        used = np.flatnonzero(np.any(X != 0, axis=0))
        self.coordinates = np.append(used, d)
        self._X = np.concatenate([X[:, used], np.ones((n, 1), dtype=dtype)], axis=1)
        m = len(non_ref)
        w = np.ones(n, dtype=dtype) if weights is None else np.asarray(weights, dtype=dtype)
        targets = labels[:, None] == np.asarray(non_ref)[None, :]
        self._kappa = (targets.astype(dtype) - dtype(0.5)) * w[:, None]
        self._w = w
        pick = self.coordinates
        self._mu0 = np.broadcast_to(np.asarray(prior_mean, dtype=dtype)[:, pick], (m, pick.size))
        self._p0 = np.broadcast_to(np.asarray(prior_prec, dtype=dtype)[:, pick], (m, pick.size))
        self.beta_mean = np.array(np.asarray(beta_mean)[:, pick], dtype=dtype)
        self.beta_var = np.array(np.asarray(beta_var)[:, pick], dtype=dtype)
        self._alpha = dtype(alpha)
        self._iterations = iterations
        self._tolerance = tolerance
        self._coordinate_wise = coordinate_wise
        self._newton = newton
        self._reference = reference

    def sweep(self):
        for i in range(self.beta_mean.shape[0]):
            self._class_step(i)
        if not self._reference:
            self._common_shift()

    def _class_terms(self, i, eta):
        """Class row i's offsets, psi, predictor variances and omega
        (weighted) from the logits eta."""
        dtype = self._dtype
        n = eta.shape[0]
        zero = np.zeros((n, 1 if self._reference else 0), dtype=dtype)
        rest = np.concatenate([eta[:, :i], eta[:, i + 1 :], zero], axis=1)
        top = rest.max(axis=1)
        offset = top + np.log(np.exp(rest - top[:, None]).sum(axis=1))
        psi = eta[:, i] - offset
        v = (self._X * self._X) @ self.beta_var[i]
        root = np.sqrt(psi * psi + v + np.finfo(dtype).eps)
        c = np.maximum(root.astype(np.float64), np.finfo(dtype).eps)
        omega_1 = (np.tanh(c / 2) / (2 * c)).astype(dtype)
        return offset, psi, v, root, omega_1

    def _common_shift(self):
        X = self._X
        eta = X @ self.beta_mean.T
        g = np.zeros(X.shape[0], dtype=self._dtype)
        for i in range(self.beta_mean.shape[0]):
            _, psi, _, _, omega_1 = self._class_terms(i, eta)
            g += self._kappa[:, i] - omega_1 * self._w * psi
        pull = np.sum(self._p0 * (self._mu0 - self.beta_mean), axis=0) + X.T @ g
        self.beta_mean += self._alpha * pull / np.sum(self._p0, axis=0)

    def _class_step(self, i):
        dtype = self._dtype
        X = self._X
        eta = X @ self.beta_mean.T
        offset, psi, v, root, omega_1 = self._class_terms(i, eta)
        mean, var = self.beta_mean[i], self.beta_var[i]
        omega = omega_1 * self._w
        p0, mu0 = self._p0[i], self._mu0[i]
        A = p0 + (X * X).T @ omega
        s = self._kappa[:, i] - omega * psi  # per row: the gradient's data term
        x = mean.copy()
        taken = False
        if self._newton:
            e = np.exp(-root)
            sech2 = 4 * e / ((1 + e) * (1 + e))
            share = psi * psi / (root * root)
            curvature = self._w * (omega_1 * (1 - share) + share * sech2 / 4)
            H = p0 + (X * X).T @ curvature
            g = p0 * (mu0 - mean) + X.T @ s
            x_newton = _conjugate_gradients(X, curvature, p0, H, g, mean.copy(),
                                            self._iterations, self._tolerance)
            taken = self._objective_allows(i, x_newton, offset, psi, v)
            if taken:
                x = x_newton
        if taken:
            pass
        elif self._coordinate_wise:
            for _ in range(self._iterations):
                for j in range(x.size):
                    g = p0[j] * (mu0[j] - x[j]) + X[:, j] @ s
                    step = g / A[j]
                    x[j] += step
                    s -= omega * X[:, j] * step
        else:
            r = p0 * (mu0 - mean) + X.T @ s
            x = _conjugate_gradients(X, omega, p0, A, r, x, self._iterations, self._tolerance)
        keep = dtype(1) - self._alpha
        self.beta_mean[i] = keep * mean + self._alpha * x
        self.beta_var[i] = keep * var + self._alpha * (dtype(1) / A)

    def _objective_allows(self, i, candidate, offset, psi, v):
        X = self._X.astype(np.float64)
        w = self._w.astype(np.float64)
        k = self._kappa[:, i].astype(np.float64)
        eps = float(np.finfo(self._dtype).eps)
        p0, mu0 = self._p0[i].astype(np.float64), self._mu0[i].astype(np.float64)
        mean = self.beta_mean[i].astype(np.float64)

        def terms(p):
            h = 0.5 * np.sqrt(p * p + v.astype(np.float64) + eps)
            log_cosh = w * (h + np.log1p(np.exp(-2 * h)))
            return k * p - log_cosh, np.abs(k * p) + log_cosh

        moved = X @ candidate.astype(np.float64) - offset.astype(np.float64)
        f_moved, s_moved = terms(moved)
        f_here, s_here = terms(psi.astype(np.float64))
        f1 = f_moved.sum() - 0.5 * np.sum(p0 * (candidate - mu0) ** 2)
        f0 = f_here.sum() - 0.5 * np.sum(p0 * (mean - mu0) ** 2)
        scale = np.maximum(s_moved, s_here).sum()
        return bool(np.isfinite(f1) and f1 >= f0 - 16 * eps * scale)

    def placed(self, mean, var):
        mean, var = np.array(mean, dtype=self._dtype), np.array(var, dtype=self._dtype)
        mean[:, self.coordinates] = self.beta_mean
        var[:, self.coordinates] = self.beta_var
        return mean, var


def _conjugate_gradients(X, omega, p0, A, r, x, iterations, tolerance):
    dtype = x.dtype.type

    def dot(a, b):
        return float(np.dot(a.astype(np.float64), b.astype(np.float64)))

    z = r / A
    p = z.copy()
    rz, rr = dot(r, z), dot(r, r)
    stop = tolerance * tolerance * rr
    for _ in range(iterations):
        if not rr > stop:
            break
        q = p0 * p + X.T @ (omega * (X @ p))
        pq = dot(p, q)
        if not (pq > 0 and np.isfinite(pq)):
            break
        a = dtype(rz / pq)
        x = x + a * p
        r = r - a * q
        z = r / A
        rz_next = dot(r, z)
        p = z + dtype(rz_next / rz) * p
        rz, rr = rz_next, dot(r, r)
    return x


def softmax_hessian(X, weights, mean, prior_prec, reference):
    """The Hessian of the negative log posterior at `mean` (m, d + 1), in
    float64, dense, over the class rows' coordinates one class row after
    another (index k (d + 1) + j):

        H = P0 + sum_r w_r (diag(p_r) - p_r p_r^T) kron x~_r x~_r^T,

    p_r the softmax of row r's logits x~_r . m_k (with the reference class's
    logit 0 when there is one, whose probability is left out of p_r)."""
    X = np.asarray(X, dtype=np.float64)
    n = X.shape[0]
    Xa = np.concatenate([X, np.ones((n, 1))], axis=1)
    mean = np.asarray(mean, dtype=np.float64)
    m, d_aug = mean.shape
    logits = Xa @ mean.T
    if reference:
        logits = np.concatenate([np.zeros((n, 1)), logits], axis=1)
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    p = p[:, 1:] if reference else p
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=np.float64)
    H = np.zeros((m * d_aug, m * d_aug))
    for k in range(m):
        for l in range(m):
            c = w * (p[:, k] * (k == l) - p[:, k] * p[:, l])
            H[k * d_aug:(k + 1) * d_aug, l * d_aug:(l + 1) * d_aug] = (Xa * c[:, None]).T @ Xa
    H += np.diag(np.broadcast_to(np.asarray(prior_prec, dtype=np.float64), (m, d_aug)).ravel())
    return H


def probing_preconditioner(H, m, reference):
    """The probes' control variate P, dense: D^{-1} (D = diag(H)) with a
    reference class; without one, the balancing preconditioner
    (I - Q H) D^{-1} (I - H Q) + Q, Q = Z (Z^T H Z)^{-1} Z^T, Z the common
    moves of every class row (v_k = delta for all k)."""
    inv_D = np.diag(1.0 / np.diag(H))
    if reference:
        return inv_D
    d_aug = H.shape[0] // m
    Z = np.kron(np.ones((m, 1)), np.eye(d_aug))
    Q = Z @ np.linalg.solve(Z.T @ H @ Z, Z.T)
    eye = np.eye(H.shape[0])
    return (eye - Q @ H) @ inv_D @ (eye - H @ Q) + Q


def centring(m, d_aug):
    """Pi: each coordinate's class rows less their mean over the class rows."""
    return np.kron(np.eye(m) - 1.0 / m, np.eye(d_aug))


def laplace_variances(H, m, reference):
    """What the probes estimate, exactly: diag(H^{-1}) with a reference
    class; without one, K / (K - 1) diag(Pi H^{-1} Pi), the centred class
    rows' variances scaled so that independent draws give the differences
    of class rows their variance (K = m classes)."""
    inv = np.linalg.inv(H)
    if reference:
        return np.diag(inv)
    Pi = centring(m, H.shape[0] // m)
    return m / (m - 1) * np.diag(Pi @ inv @ Pi)
