"""Ways to reach the sweep map's fixed point, counting sweeps (passes over the
data): plain sweeps with the naive and the corrected stopping rule, SQUAREM,
Anderson acceleration (of the means and covariances, or of the means only),
a start at the MAP of the same model (L-BFGS), and safeguarded Newton mean
steps, alone or with Anderson."""
import numpy as np
import scipy.optimize
from sweepmap import sweep, init_state, EPS


def rel_change(Ma, Mb):
    return np.abs(Ma - Mb).max() / max(np.abs(Ma).max(), 1e-300)


class Stopper:
    """change * r / (1 - r) < tol, r = geometric mean of the last `window` change ratios."""

    def __init__(self, tol, window=4):
        self.tol, self.window, self.changes = tol, window, []

    def estimate(self, change):
        self.changes.append(change)
        c = self.changes
        if len(c) <= self.window:
            return np.inf
        ratios = np.array(c[-self.window:]) / np.array(c[-self.window - 1:-1])
        r = float(np.exp(np.mean(np.log(np.maximum(ratios, 1e-300)))))
        if r >= 1:
            return np.inf
        return change * r / (1 - r)

    def done(self, change):
        return self.estimate(change) < self.tol


def plain(P, M, S, tol, max_sweeps, naive=False, mode="pg"):
    stop = Stopper(tol)
    for k in range(1, max_sweeps + 1):
        M1, S1 = sweep(P, M, S, mode=mode)
        ch = rel_change(M1, M)
        M, S = M1, S1
        if (ch < tol) if naive else stop.done(ch):
            return M, S, k
    return M, S, max_sweeps


def is_pd(S):
    try:
        np.linalg.cholesky(S)
        return True
    except np.linalg.LinAlgError:
        return False


def pack(M, S, which):
    return np.concatenate([M.ravel(), S.ravel()]) if which == "full" else M.ravel().copy()


def squarem(P, M, S, tol, max_sweeps, which="full", mode="pg"):
    """SQUAREM (S3 step length) on the means (and covariances); the
    extrapolated point is kept only if its covariances are positive definite
    and its plain-sweep residual does not exceed that of the last plain point."""
    shapeM = M.shape
    nM = M.size
    k = 0
    hist = []
    while k < max_sweeps:
        M1, S1 = sweep(P, M, S, mode=mode); k += 1
        M2, S2 = sweep(P, M1, S1, mode=mode); k += 1
        c1 = rel_change(M1, M); c2 = rel_change(M2, M1)
        r_plain = c2 / c1 if c1 > 0 else 0.0
        hist.append(r_plain)
        r = float(np.exp(np.mean(np.log(np.clip(hist[-3:], 1e-300, None)))))
        if r < 1 and c2 * r / (1 - r) < tol:
            return M2, S2, k
        x0, x1, x2 = pack(M, S, which), pack(M1, S1, which), pack(M2, S2, which)
        rr = x1 - x0
        v = x2 - 2 * x1 + x0
        a = -np.linalg.norm(rr) / max(np.linalg.norm(v), 1e-300)
        a = min(a, -1.0)
        while True:
            x = x0 - 2 * a * rr + a * a * v
            Mx = x[:nM].reshape(shapeM)
            Sx = x[nM:].reshape(S.shape) if which == "full" else S2
            if which == "full":
                Sx = 0.5 * (Sx + Sx.transpose(0, 2, 1))
            if which == "means" or all(is_pd(s) for s in Sx):
                break
            a = (a - 1) / 2  # towards -1 (plain two steps)
            if a > -1.01:
                Mx, Sx = M2, S2
                break
        # stabilising plain sweep from the extrapolated point
        M3, S3 = sweep(P, Mx, Sx, mode=mode); k += 1
        if rel_change(M3, Mx) > c2 * 1.0 and not (Mx is M2):
            # not better than the plain point: restart from the plain two steps
            M, S = sweep(P, M2, S2, mode=mode); k += 1
        else:
            M, S = M3, S3
    return M, S, k


def anderson(P, M, S, tol, max_sweeps, mem=5, which="full", mode="pg", restart_on_fail=True):
    """Type-II Anderson acceleration of x -> F(x) with a safeguard: when the
    accelerated point's residual exceeds the plain point's, take the plain
    sweep's result and clear the history."""
    shapeM, shapeS = M.shape, S.shape
    nM = M.size
    X, G = [], []  # iterates and their residuals
    k = 0
    last_res = np.inf
    stop_hist = []
    ritz = {}
    x = pack(M, S, which)
    Mx, Sx = M, S
    while k < max_sweeps:
        FM, FS = sweep(P, Mx, Sx, mode=mode); k += 1
        fx = pack(FM, FS, which)
        g = fx - x
        res = rel_change(FM, Mx)
        stop_hist.append(res)
        # error estimate: residual r/(1 - r), r the plain sweep's contraction
        # estimated by the largest Ritz value of the secant model of the
        # sweep map's Jacobian over the history (J dX ~ dX + dG)
        r = ritz.get("r", np.inf)
        if r < 1 and res * max(r, 0) / (1 - r) < tol:
            return FM, FS, k
        if restart_on_fail and res > last_res * 1.0 and X:
            # the accelerated point did not improve: take the plain result, restart
            X, G = [], []
            x = fx; Mx, Sx = FM, FS
            last_res = res
            continue
        last_res = res
        X.append(x); G.append(g)
        if len(X) > mem + 1:
            X.pop(0); G.pop(0)
        if len(X) >= 2:
            dG = np.array([G[j + 1] - G[j] for j in range(len(G) - 1)]).T
            dX = np.array([X[j + 1] - X[j] for j in range(len(X) - 1)]).T
            gamma, *_ = np.linalg.lstsq(dG, g, rcond=None)
            if dX.shape[1] >= 2:
                B, *_ = np.linalg.lstsq(dX, dX + dG, rcond=None)
                rho = float(np.abs(np.linalg.eigvals(B)).max())
                ritz["r"] = max(rho, ritz.get("r_min", 0.0))
            xn = x + g - (dX + dG) @ gamma
        else:
            xn = fx
        Mn = xn[:nM].reshape(shapeM)
        if which == "full":
            Sn = xn[nM:].reshape(shapeS)
            Sn = 0.5 * (Sn + Sn.transpose(0, 2, 1))
            if not all(is_pd(s) for s in Sn):
                Mn, Sn, xn = FM, FS, fx
                X, G = [], []
        else:
            Sn = FS
        x, Mx, Sx = xn, Mn, Sn
    return Mx, Sx, k


# ---- MAP start --------------------------------------------------------------

def softmax_map(P, M0=None):
    """MAP of the reference-class softmax with the Gaussian prior, by L-BFGS.
    Returns (M, gradient evaluations)."""
    Xa, Z, sw = P["Xa"], P["Z"], P["sw"]
    m0, prec0 = P["m0"], P["prec0"]
    m, d = Z.shape[1], Xa.shape[1]
    zref = 1 - Z.sum(1)
    count = [0]

    def f(w):
        count[0] += 1
        W = w.reshape(m, d)
        eta = Xa @ W.T
        mx = np.maximum(eta.max(1), 0)
        e = np.exp(eta - mx[:, None]); e0 = np.exp(-mx)
        Zs = e.sum(1) + e0
        logZ = mx + np.log(Zs)
        ll = (sw * ((Z * eta).sum(1) - logZ)).sum()
        p = e / Zs[:, None]
        D = W - m0
        obj = -ll + 0.5 * (D * D * prec0).sum()
        grad = -(Xa.T @ (sw[:, None] * (Z - p))).T + D * prec0
        return obj, grad.ravel()

    w0 = np.tile(m0, m) if M0 is None else M0.ravel()
    res = scipy.optimize.minimize(f, w0, jac=True, method="L-BFGS-B",
                                  options=dict(maxiter=10000, gtol=1e-10, ftol=1e-14, maxcor=10))
    return res.x.reshape(m, d), count[0]


def map_start(P):
    """Means at the MAP, covariances from one pass with zero predictor variance."""
    M, evals = softmax_map(P)
    S = np.zeros((M.shape[0], M.shape[1], M.shape[1]))
    # one sweep with S = 0 gives the PG covariances at the MAP (counts as a sweep)
    M1, S1 = sweep(P, M, S)
    return M, S1, evals
