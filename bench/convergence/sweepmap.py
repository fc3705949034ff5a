"""The sweep map in float64 NumPy, for the convergence study (run.py).

A vectorised transcription of the batch fit's sweep (one damped
Gauss-Seidel pass over the non-reference classes) with two variations:

- EXACT[0] (default True): the offset log sum_{k != i} exp(logit_k) is summed
  over the other classes directly; False uses the batch fit's
  logZ + log(max(1 - p_i, eps)), which loses its digits where p_i nears 1
  (on standardised digits the batch fit's sweeps then end in a 2-cycle of
  relative amplitude 3.5e-4 instead of a fixed point);
- mode "newton_safe": the mean moves by a Newton step on the class's
  variational objective (true curvature instead of the Polya-Gamma bound's
  omega), kept only where the objective rates it above the plain step;
  the covariance is the batch fit's. Same fixed point.
"""
import numpy as np

EPS = np.finfo(np.float64).eps


def prep(X, y, w_scale=1.0, b_scale=5.0, w_loc=0.0, b_loc=0.0, sample_weight=None):
    n, d = X.shape
    Xa = np.concatenate([X, np.ones((n, 1))], axis=1)
    K = int(y.max()) + 1
    wsum = np.bincount(y, weights=sample_weight, minlength=K)
    ref = int(np.argmax(wsum))
    non_ref = np.array([k for k in range(K) if k != ref])
    m0 = np.r_[np.full(d, w_loc), b_loc]
    prec0 = np.r_[np.full(d, 1 / w_scale**2), 1 / b_scale**2]
    Z = (y[:, None] == non_ref[None, :]).astype(float)  # (n, m)
    sw = np.ones(n) if sample_weight is None else np.asarray(sample_weight, float)
    return dict(Xa=Xa, Z=Z, m0=m0, prec0=prec0, non_ref=non_ref, ref=ref, sw=sw)


def init_state(P):
    m = P["Z"].shape[1]
    d = P["Xa"].shape[1]
    M = np.tile(P["m0"], (m, 1))
    S = np.tile(np.diag(1 / P["prec0"]), (m, 1, 1))
    return M, S


EXACT = [True]


def offsets(eta, i):
    """logZ_minus for class row i from logits eta (n, m)."""
    full = np.concatenate([eta, np.zeros((eta.shape[0], 1))], axis=1)
    if EXACT[0]:
        rest = np.delete(full, i, axis=1)
        mx = rest.max(axis=1)
        return mx + np.log(np.exp(rest - mx[:, None]).sum(axis=1))
    mx = full.max(axis=1)
    logZ = mx + np.log(np.exp(full - mx[:, None]).sum(axis=1))
    p = np.exp(eta[:, i] - logZ)
    return logZ + np.log(np.maximum(1 - p, EPS))


def omega_of(c):
    c = np.maximum(c, EPS)
    return (0.5 / c) * np.tanh(0.5 * c)


def class_step(P, M, S, i, eta, alpha=1.0, mode="pg", prior=None):
    """One class step in place. mode 'pg': the plain step. 'newton': the mean
    moves by a Newton step on the smoothed objective (curvature d(omega psi)/dpsi),
    the covariance as in the batch fit."""
    Xa, sw = P["Xa"], P["sw"]
    m0, prec0 = (P["m0"], np.diag(P["prec0"])) if prior is None else prior[i]
    off = offsets(eta, i)
    psi = eta[:, i] - off
    v = np.sum((Xa @ S[i]) * Xa, axis=1)
    c = np.sqrt(psi * psi + v + EPS)
    om = omega_of(c)
    kappa = P["Z"][:, i] - 0.5
    prec = prec0 + Xa.T @ (Xa * (sw * om)[:, None])
    L = np.linalg.cholesky(prec)
    Sn = np.linalg.inv(prec)
    Sn = 0.5 * (Sn + Sn.T)
    if mode == "pg":
        b = prec0 @ m0 + Xa.T @ (sw * (kappa + om * off))
        mn = np.linalg.solve(prec, b)
    else:  # newton, newton_safe
        g = Xa.T @ (sw * (kappa - om * psi)) - prec0 @ (M[i] - m0)
        # d/dpsi (omega(c) psi) = omega + psi^2/c * omega'(c)
        # omega'(c) = (0.25 sech^2(c/2) - omega) / c
        sech2 = 1 - np.tanh(0.5 * c) ** 2
        dom = (0.25 * sech2 - om) / c
        w = om + psi * psi / c * dom
        H = prec0 + Xa.T @ (Xa * (sw * w)[:, None])
        mn = M[i] + np.linalg.solve(H, g)
        if mode == "newton_safe":
            b = prec0 @ m0 + Xa.T @ (sw * (kappa + om * off))
            mm = np.linalg.solve(prec, b)
            def f(mv):
                ps = Xa @ mv - off
                cc = np.sqrt(ps * ps + v + EPS)
                a = 0.5 * cc
                lc = a + np.log1p(np.exp(-2 * a))
                D = mv - m0
                return (sw * (kappa * ps - lc)).sum() - 0.5 * D @ prec0 @ D
            if not f(mn) >= f(mm):
                mn = mm
    M[i] = (1 - alpha) * M[i] + alpha * mn
    S[i] = (1 - alpha) * S[i] + alpha * Sn
    eta[:, i] = Xa @ M[i]


def sweep(P, M, S, alpha=1.0, mode="pg", prior=None):
    M = M.copy(); S = S.copy()
    eta = P["Xa"] @ M.T
    for i in range(M.shape[0]):
        class_step(P, M, S, i, eta, alpha, mode, prior)
    return M, S
