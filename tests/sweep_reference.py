"""A plain NumPy transcription of the estimator's sweeper (the core's
Sweeper, reached through ``engine.sweeper``), the reference its results are
checked against.

It holds fixed rows (features, zero-based labels, row weights), one fixed
Gaussian prior per non-reference class, and the state (means and
covariances) that the damped Gauss-Seidel sweeps move.

The class step is that of the batch fit's sweep, with two generalisations
that leave it unchanged when they are not used:

- row weights w_r scale each row's Polya-Gamma terms: the precision gains
  sum_r w_r omega_r x_r x_r^T and the precision-weighted mean
  sum_r w_r (kappa_r + omega_r offset_r) x_r, so weight 2 is the row given
  twice and weight 0 the row removed;
- the prior of class row i is its own fixed (mean_i, prec_i).

The offset of class i, log sum_{k != i} exp(logit_k), is summed over the
other classes directly, which agrees with the batch fit's
logZ + log(max(1 - p_i, eps)) to rounding except where p_i is within about
1e-3 of 1.

It computes in NumPy, in the working precision of its arrays. The
precision and Newton systems are solved through their Cholesky factors, as
the core solves them: unlike an LU solve's pivoting, that is unaffected by
features of very different scales (1e-100 beside 1e100).
"""

from __future__ import annotations

import numpy as np
import scipy.linalg


class NumpySweeper:
    """Rows, priors and state of a run of sweeps.

    X (n, d) and every floating array share the working precision T;
    labels (n,) are zero-based int64 class indices; weights (n,) are
    non-negative (None: all 1); non_ref (m,) names the class of each state
    row; prior_mean (m, d_aug) and prior_prec (m, d_aug, d_aug) are the
    fixed priors; beta_mean (m, d_aug) and beta_cov (m, d_aug, d_aug) the
    starting state, copied. alpha is the damping weight of the new value.
    newton: the mean moves by the safeguarded Newton step (see _class_step)
    instead of the plain step; the fixed point is the same.
    """

    def __init__(
        self,
        X: np.ndarray,
        labels: np.ndarray,
        weights: np.ndarray | None,
        non_ref: np.ndarray,
        prior_mean: np.ndarray,
        prior_prec: np.ndarray,
        beta_mean: np.ndarray,
        beta_cov: np.ndarray,
        alpha: float,
        newton: bool = False,
    ) -> None:
        dtype = X.dtype.type
        n, d = X.shape
        self._dtype = dtype
        self._X_aug = np.concatenate([X, np.ones((n, 1), dtype=dtype)], axis=1)
        self._weights = None if weights is None else np.asarray(weights, dtype=dtype)
        targets = labels[:, None] == np.asarray(non_ref)[None, :]
        # kappa = z - 1/2 per row and class row, weighted
        kappa = targets.astype(dtype) - dtype(0.5)
        self._kappa = kappa if self._weights is None else kappa * self._weights[:, None]
        self._prior_mean = np.array(prior_mean, dtype=dtype)
        self._prior_prec = np.array(prior_prec, dtype=dtype)
        self._prior_h = np.einsum("kij,kj->ki", self._prior_prec, self._prior_mean)
        self._alpha = dtype(alpha)
        self._newton = newton
        self.set_state(beta_mean, beta_cov)

    @property
    def beta_mean(self) -> np.ndarray:
        return self._beta_mean

    @property
    def beta_cov(self) -> np.ndarray:
        return self._beta_cov

    def set_state(self, beta_mean: np.ndarray, beta_cov: np.ndarray) -> None:
        """Replace the state (copied), and the logits of its means."""
        self._beta_mean = np.array(beta_mean, dtype=self._dtype)
        self._beta_cov = np.array(beta_cov, dtype=self._dtype)
        self._eta = self._X_aug @ self._beta_mean.T

    def sweep(self) -> None:
        """One damped Gauss-Seidel sweep over the class rows, in order."""
        for i in range(self._beta_mean.shape[0]):
            self._class_step(i)

    def _class_step(self, i: int) -> None:
        dtype = self._dtype
        one = dtype(1)
        half = dtype(0.5)
        eps = np.finfo(dtype).eps
        Xa, eta = self._X_aug, self._eta
        n = Xa.shape[0]
        # offset = log sum_{k != i} exp(logit_k) over the other classes and the
        # reference (logit 0), summed without class i rather than as
        # logZ + log(1 - p_i), which loses every digit where p_i nears 1
        rest = np.concatenate([eta[:, :i], eta[:, i + 1 :], np.zeros((n, 1), dtype=dtype)], axis=1)
        top = rest.max(axis=1)
        offset = top + np.log(np.exp(rest - top[:, None]).sum(axis=1))
        psi_mean = eta[:, i] - offset
        S = self._beta_cov[i]
        psi_var = np.sum((Xa @ S) * Xa, axis=1)
        c = np.sqrt(psi_mean * psi_mean + psi_var + eps)
        c1 = np.maximum(c, eps)
        omega = (half / c1) * np.tanh(half * c1)
        row_omega = omega if self._weights is None else omega * self._weights
        prec = self._prior_prec[i] + Xa.T @ (Xa * row_omega[:, None])
        b = self._prior_h[i] + Xa.T @ (self._kappa[:, i] + row_omega * offset)
        L = np.linalg.cholesky(prec)  # LinAlgError when not positive definite
        solved = _cho_solve(L, np.column_stack([b, np.eye(prec.shape[0], dtype=dtype)]))
        m_new = solved[:, 0]
        S_new = solved[:, 1:]
        S_new = half * (S_new + S_new.T)
        if self._newton:
            m_new = self._newton_mean(i, psi_mean, offset, psi_var, c, omega, m_new)
        alpha = self._alpha
        self._beta_mean[i] = (one - alpha) * self._beta_mean[i] + alpha * m_new
        self._beta_cov[i] = (one - alpha) * S + alpha * S_new
        eta[:, i] = Xa @ self._beta_mean[i]


    def _newton_mean(self, i, psi_mean, offset, psi_var, c, omega, m_mm):
        """The mean of the Newton step on the class's objective, or m_mm (the
        plain step) when that one scores higher.

        With the offsets and the predictor variances v_r = x_r^T S x_r of this
        step held fixed, the plain step's new mean maximises, over the mean m,
          f(m) = sum_r w_r (kappa_r psi_r - log cosh(c_r / 2)) - (m - m0)^T P0 (m - m0) / 2
        with psi_r = x_r . m - offset_r and c_r = sqrt(psi_r^2 + v_r): its
        gradient is sum_r w_r x_r (kappa_r - omega_r psi_r) - P0 (m - m0), and
        the plain step is the minorise-maximise step of curvature omega_r.
        That curvature overstates the true one, d(omega psi)/dpsi =
        omega v / c^2 + (psi / c)^2 sech^2(c / 2) / 4, by orders of magnitude on
        rows the class fits confidently (omega ~ 1/(2c) against ~exp(-c)), which
        makes the batch fit's sweeps contract by only 0.95-0.995 per sweep. The
        Newton step uses the true curvature; it keeps the stationary point, so
        the sweeps' fixed point, and is taken unless f rates the plain step
        (which always raises f) higher by more than f's rounding, 16 eps(T)
        times sum_r w_r (|kappa_r psi_r| + log cosh(c_r / 2)), or f at the
        Newton mean is not finite (psi^2 overflows there, and the infinite
        scale would let any f pass): near the fixed point the two agree to
        rounding, and Newton's is the fast step."""
        dtype = self._dtype
        Xa = self._X_aug
        weights = self._weights
        m = self._beta_mean[i]
        m0, P0 = self._prior_mean[i], self._prior_prec[i]
        kappa = self._kappa[:, i]
        half = dtype(0.5)
        row_omega = omega if weights is None else omega * weights
        gradient = Xa.T @ (kappa - row_omega * psi_mean) - P0 @ (m - m0)
        e = np.exp(-c)
        sech2 = 4 * e / ((1 + e) * (1 + e))
        share = psi_mean * psi_mean / (c * c)
        curvature = omega * (1 - share) + share * sech2 / 4
        if weights is not None:
            curvature = curvature * weights
        hessian = P0 + Xa.T @ (Xa * curvature[:, None])
        try:
            m_newton = m + _cho_solve(np.linalg.cholesky(hessian), gradient)
        except np.linalg.LinAlgError:
            return m_mm
        if not np.all(np.isfinite(m_newton)):
            return m_mm

        def objective(mean):
            psi = Xa @ mean - offset
            half_c = half * np.sqrt(psi * psi + psi_var + np.finfo(dtype).eps)
            log_cosh = half_c + np.log1p(np.exp(-2 * half_c))  # + log 2, a constant
            weighted_log_cosh = log_cosh if weights is None else weights * log_cosh
            rows = kappa * psi - weighted_log_cosh
            scale = np.sum(np.abs(kappa * psi) + weighted_log_cosh, dtype=np.float64)
            step = mean - m0
            return float(np.sum(rows, dtype=np.float64)) - 0.5 * float(step @ P0 @ step), scale

        f_newton, scale_newton = objective(m_newton)
        f_mm, scale_mm = objective(m_mm)
        rounding = 16 * float(np.finfo(dtype).eps) * max(scale_newton, scale_mm)
        taken = np.isfinite(f_newton) and f_newton >= f_mm - rounding
        return m_newton if taken else m_mm


def _cho_solve(L, B):
    """Solve (L L^T) X = B with L lower triangular."""
    return scipy.linalg.cho_solve((L, True), B, check_finite=False)
