"""Carried posteriors for a stream of batches, and how each folds a batch in.

A stream starts as a fit from the prior on its first batch (or on the rows
of a `fit`) and then folds batches in one by one, keeping no rows. Every
rule carries

    M   (m, d_aug)          the reported means
    Pi  (m d_aug)^2         the precision the next batch's fixed point takes
                            as its prior: N(M, Pi^{-1}), the classes coupled
    H   (m d_aug)^2         P0 + the batches' Laplace Hessians H_b, each at the
                            means after its batch (vi.laplace_hessian): the
                            reported Laplace covariances are blocks (i, i)
                            of H^{-1}
    A   (m, d_aug, d_aug)   P0 + the batches' Polya-Gamma precisions
                            sum_r w_r omega_ri x_r x_r^T at their fixed
                            point: the reported variational covariances are
                            A_i^{-1}, and the fixed point's covariances
                            start from A_i (S_i = (A_i + the batch's)^{-1})

and differ in where the means go and in what Pi is:

    "mode, joint"       the posterior mode (v = 0), Pi = H: a sequential
                        Laplace approximation at the mode
    "vi, joint"         the variational fixed point (vi.py (1)), Pi = H
    "vi, blocks"        the same with only Pi's diagonal blocks (class i's
                        precision given the others; a per-class record)
    "vi, jacobian"      the same with Pi = P0 + the batches' Jacobians J_b of
                        (1) at their fixed point (vi.vi_jacobian, covariances
                        held): the first-order model of each batch's part of
                        (1), which the batch fit solves with all rows at once
    "vi, jacobian, v scaled by rows"
                        "vi, jacobian" with the v part of each batch's
                        gradient, b_t = G_t(M_t; v_t) - G_t(M_t; 0), taken to
                        shrink as N_t / N (N the rows seen), as the v of the
                        batch fit's covariances do: a batch adds
                        sum_t N_t b_t (1 / N' - 1 / N) to (1)
    "vi, v terms as 1 / rows"
                        the rows seen answer (1) with
                        g0 + g1 / N - (Hp + Kp / N) M: each batch as its
                        Laplace model (v = 0) plus its v part and its
                        Jacobian's v part (J_b - H_b) shrinking as N_t / N;
                        at N = N_t it is "vi, jacobian"'s model
    "vi, jacobian, v scaled by rows, shares by the move"
                        the same as "v scaled by rows" with batch t's
                        share of the scaling exp(-(move_t / 0.3)^2), move_t
                        the rms of the batch's move of the means in sds of
                        H^{-1} after it, and the first batch's share 1
    "vi, jacobian, v scaled by rows, the first batch's alone"
                        the scaling for the first batch (or the fit) only

and, revisiting the rows seen at each fold-in (Rule.past), "vi, jacobian"
with the change of their part of (1) since the last fold-in added to it:

    "rows kept"         (a bound, not a rule) their v moved from the last
                        covariances S_old = A^{-1} to the fold-in's S,
                        exactly, from the rows
    "moments"           the same through their per-class moments
                        (moment_terms: psi Gaussian over each class's
                        rows, the offset its tangent at the class's mean)
    "relinearised"      through the moments, their whole change from
                        (M, S_old) to (M', S) beyond Pi's first-order part,
                        and Pi moved by the change of their Jacobian
    "batch as past"     the batch's rows of class k standing for the n_k
                        rows of class k seen before (weights n_k / the
                        batch's n_k): their change from (M, S_old) to
                        (M', S) beyond the first-order part
    "batch as past, precision"
                        the same, and Pi moved by the change of their
                        Jacobian

The fold-in solves (1) over the batch's rows with the carried prior,
[Pi (M' - M)]_i = sum_r w_r x_r (z_ri - 1/2 - omega_ri psi_ri),
S_i = (A_i + sum_r w_r omega_ri x_r x_r^T)^{-1}; as Gauss-Seidel class
steps, class i's prior mean is M_i - Pi_ii^{-1} sum_{k != i} Pi_ik (m'_k - M_k).
Labels beyond the stream's classes add class rows (grow); the rows seen
before count against them through new_class.past_term.
"""

from __future__ import annotations

from dataclasses import dataclass, replace

import numpy as np
from scipy.special import expit

import new_class
import vi


@dataclass(frozen=True)
class Rule:
    name: str
    means: str  # "vi" or "mode"
    precision: str  # "joint", "jacobian", "blocks" or "decaying"
    v_scaled: bool = False
    # with v_scaled: batch t's share of the scaling exp(-(move_t / tau)^2)
    # and the first batch's share, (tau, first); None: every batch's 1
    shares: tuple[float, float] | None = None
    past: str = ""  # how the rows seen are revisited at each fold-in (above)


RULES = {
    r.name: r
    for r in (
        Rule("mode, joint", "mode", "joint"),
        Rule("vi, blocks", "vi", "blocks"),
        Rule("vi, joint", "vi", "joint"),
        Rule("vi, jacobian", "vi", "jacobian"),
        Rule("vi, jacobian, v scaled by rows", "vi", "jacobian", v_scaled=True),
        Rule("vi, v terms as 1 / rows", "vi", "decaying"),
        Rule("vi, jacobian, v scaled by rows, shares by the move", "vi", "jacobian",
             v_scaled=True, shares=(0.3, 1.0)),
        Rule("vi, jacobian, v scaled by rows, the first batch's alone", "vi", "jacobian",
             v_scaled=True, shares=(0.0, 1.0)),
        Rule("vi, jacobian, v of the rows seen current (rows kept)", "vi", "jacobian",
             past="rows kept"),
        Rule("vi, jacobian, v of the rows seen moved by their moments", "vi", "jacobian",
             past="moments"),
        Rule("vi, jacobian, rows seen relinearised by their moments", "vi", "jacobian",
             past="relinearised"),
        Rule("vi, jacobian, rows seen's change from the batch's rows", "vi", "jacobian",
             past="batch as past"),
        Rule("vi, jacobian, rows seen's change and Jacobian from the batch's rows", "vi",
             "jacobian", past="batch as past, precision"),
    )
}


def prior(d_aug: int, w_scale=1.0, b_scale=5.0) -> np.ndarray:
    """The estimator's default prior precision of a class row (mean 0)."""
    return np.diag(np.r_[np.full(d_aug - 1, 1 / w_scale**2), 1 / b_scale**2])


@dataclass(frozen=True)
class Stream:
    """A carried posterior: no rows, only what the rule keeps."""

    rule: Rule
    ref: int
    non_ref: np.ndarray
    P0: np.ndarray  # (d_aug, d_aug)
    M: np.ndarray
    Pi: np.ndarray
    H: np.ndarray
    A: np.ndarray
    rows_seen: float = 0.0
    moments: new_class.Moments | None = None  # of the rows seen
    # "v scaled by rows": sum_t N_t b_t; "decaying": g0, g1, Kp
    v_terms: np.ndarray | None = None
    g0: np.ndarray | None = None
    g1: np.ndarray | None = None
    Kp: np.ndarray | None = None
    seen: tuple | None = None  # (X, y0, w) of the rows seen: Rule.past "rows kept" only

    @property
    def m(self) -> int:
        return self.M.shape[0]

    @property
    def laplace_cov(self) -> np.ndarray:
        """(m d_aug)^2: H^{-1} (block diagonal, each block inverted, for "blocks")."""
        if self.rule.precision == "blocks":
            return vi.block_diag(np.linalg.inv(vi.diag_blocks(self.H, self.m)))
        return np.linalg.inv(self.H)

    @property
    def vi_cov(self) -> np.ndarray:
        """(m, d_aug, d_aug): A_i^{-1}."""
        return np.linalg.inv(self.A)


def start(rule: Rule, X, y0, n_classes: int, ref: int | None = None, w=None,
          b_scale: float = 5.0) -> Stream:
    """A fit from the prior on a first batch (or a fit's rows); the reference
    class is the batch's most frequent unless given."""
    if ref is None:
        ref = int(np.argmax(np.bincount(y0, minlength=n_classes)))
    d_aug = X.shape[1] + 1
    m = n_classes - 1
    P0 = prior(d_aug, b_scale=b_scale)
    blocks = vi.block_diag(np.tile(P0, (m, 1, 1)))
    stream = Stream(
        rule, ref, np.delete(np.arange(n_classes), ref), P0, np.zeros((m, d_aug)),
        blocks, blocks.copy(), np.tile(P0, (m, 1, 1)),
        moments=new_class.Moments.empty(n_classes, X.shape[1]),
    )
    return fold_in(stream, X, y0, w)


def grow(stream: Stream, n_classes: int) -> Stream:
    """The stream with classes up to n_classes - 1 added as class rows at the
    end, each with the prior: mean 0, precision P0, no coupling."""
    old_m, d = stream.M.shape
    extra = n_classes - 1 - old_m
    if extra <= 0:
        return stream
    m = old_m + extra
    P0 = vi.block_diag(np.tile(stream.P0, (m, 1, 1)))

    def padded(A, base):
        if A is None:
            return None
        out = base.copy()
        out[: A.shape[0], : A.shape[1]] = A
        return out

    zeros_v = np.zeros(m * d)
    return replace(
        stream,
        non_ref=np.r_[stream.non_ref, np.arange(old_m + 1, n_classes)],
        M=np.r_[stream.M, np.zeros((extra, d))],
        Pi=padded(stream.Pi, P0), H=padded(stream.H, P0),
        A=np.r_[stream.A, np.tile(stream.P0, (extra, 1, 1))],
        moments=stream.moments.grown(n_classes),
        v_terms=None if stream.v_terms is None else np.r_[stream.v_terms, np.zeros((extra, d))],
        g0=None if stream.g0 is None else padded(stream.g0[:, None], zeros_v[:, None])[:, 0],
        g1=None if stream.g1 is None else padded(stream.g1[:, None], zeros_v[:, None])[:, 0],
        Kp=padded(stream.Kp, np.zeros((m * d, m * d))),
    )


def _with(extra, term):
    """vi.solve's extra term plus `term` (the same three parts)."""
    if extra is None:
        return term
    return lambda M, S, mode: tuple(a + b for a, b in zip(extra(M, S, mode), term(M, S, mode)))


def fold_in(stream: Stream, X, y0, w=None, past=None) -> Stream:
    """Fold a batch in. Labels beyond the stream's classes add class rows;
    past = (coupled, offset) counts the rows seen before against them
    (new_class.past_term with the stream's moments), None ignores them."""
    rule = stream.rule
    first = stream.rows_seen == 0
    n_classes = max(stream.m + 1, int(y0.max()) + 1)
    old_m = stream.m
    stream = grow(stream, n_classes)
    Xa = vi.augment(X)
    w = np.ones(X.shape[0]) if w is None else np.asarray(w, dtype=np.float64)
    z = vi.one_hot(y0, stream.non_ref)
    m, d = stream.M.shape
    n_now = stream.rows_seen + w.sum()

    # the prior of the batch's fixed point
    Pi, mu = stream.Pi, stream.M
    if rule.precision == "blocks":
        Pi = vi.block_diag(vi.diag_blocks(Pi, m))
    if rule.precision == "decaying" and not first:
        Pi = stream.H + stream.Kp / n_now
        mu = np.linalg.solve(Pi, stream.g0 + stream.g1 / n_now).reshape(m, d)
    extra = None
    adding = past is not None and m > old_m and stream.moments.count.sum() > 0
    if adding:
        coupled, offset = past

        def extra(M, S, mode):
            return new_class.past_term(M, S, stream.non_ref, stream.ref, range(old_m, m),
                                       stream.moments, mode, coupled, offset)[:3]
    if rule.v_scaled and not first:
        shift = stream.v_terms * (1 / n_now - 1 / stream.rows_seen)
        extra = _with(extra, lambda M, S, mode: (shift, 0.0, 0.0))

    revisit = None
    if rule.past and not first:
        revisit = Revisit(rule.past, stream, Xa, z, w, y0)
        extra = _with(extra, revisit.term)
    sol = vi.solve(Xa, z, w, Pi, mu, stream.A, stream.M, mode=rule.means == "mode", extra=extra)
    M = sol.M

    # what the batch adds to the carried state, at its fixed point
    H_b = vi.laplace_hessian(Xa, w, M)
    J_past = 0.0
    if adding:
        _, J_past, _, H_past = new_class.past_term(
            M, sol.S, stream.non_ref, stream.ref, range(old_m, m), stream.moments,
            rule.means == "mode", coupled, offset)
        H_b = H_b + H_past
    H = stream.H + H_b
    new = dict(M=M, H=H, A=stream.A + sol.gram, rows_seen=n_now,
               moments=stream.moments.added(X, y0, w))
    if rule.past == "rows kept":
        new["seen"] = (X, y0, w) if stream.seen is None else tuple(
            np.concatenate([a, b]) for a, b in zip(stream.seen, (X, y0, w)))
    if rule.precision in ("jacobian", "decaying"):
        J_b = vi.vi_jacobian(Xa, w, vi.row_terms(Xa, M, sol.S)) + J_past
        new["Pi"] = stream.Pi + J_b
        if revisit is not None:
            new["Pi"] = new["Pi"] + revisit.precision_change(M, sol.S)
    else:
        new["Pi"] = H
    if rule.v_scaled or rule.precision == "decaying":
        # the batch's v part b = G(M'; v) - G(M'; 0)
        g_v = vi.vi_gradient(Xa, z, w, vi.row_terms(Xa, M, sol.S)).ravel()
        g_0 = vi.vi_gradient(Xa, z, w, vi.row_terms(Xa, M, np.zeros_like(sol.S))).ravel()
        if rule.v_scaled:
            before = np.zeros((m, d)) if stream.v_terms is None else stream.v_terms
            new["v_terms"] = before + _share(rule, stream, M, H, first) * n_now * (
                g_v - g_0).reshape(m, d)
        else:
            # at v = 0 the batch answers G(M'; 0) - H_b (M - M'); its v part and
            # J_b - H_b shrink as N' / N
            zeros = np.zeros(m * d)
            new["g0"] = (zeros if stream.g0 is None else stream.g0) + g_0 + H_b @ M.ravel()
            new["g1"] = (zeros if stream.g1 is None else stream.g1) + n_now * (
                (g_v - g_0) + (J_b - H_b) @ M.ravel())
            new["Kp"] = (0.0 if stream.Kp is None else stream.Kp) + n_now * (J_b - H_b)
    return replace(stream, **new)


def _share(rule: Rule, stream: Stream, M, H, first: bool) -> float:
    """Batch t's share of the v scaling (Rule.shares)."""
    if rule.shares is None:
        return 1.0
    tau, first_share = rule.shares
    if first:
        return first_share
    if tau == 0:
        return 0.0
    move = np.sqrt(np.mean((M - stream.M).ravel() ** 2 / np.diag(np.linalg.inv(H))))
    return float(np.exp(-((move / tau) ** 2)))


class Revisit:
    """The rows seen revisited during a fold-in (Rule.past): `term` is
    vi.solve's extra term, the change of their part of (1) from the last
    fold-in's means and covariances (M, S_old = A^{-1}) beyond Pi's
    first-order part; `precision_change` what Pi gains with it after the
    fold-in (0 but for "relinearised" and "batch as past, precision")."""

    def __init__(self, how: str, stream: Stream, Xa, z, w, y0):
        self.how, self.stream = how, stream
        self.M_old, self.S_old = stream.M, np.linalg.inv(stream.A)
        self.Xa, self.z = Xa, z
        if how.startswith("batch as past"):
            n_b = np.bincount(y0, weights=w, minlength=stream.moments.count.shape[0])
            n_seen = stream.moments.count[: n_b.shape[0]]
            self.w = w * np.where(n_b > 0, n_seen / np.maximum(n_b, 1e-300), 0.0)[y0]
        if how in ("relinearised",) or how.startswith("batch as past"):
            self.g_old, self.J_old = self._part(self.M_old, self.S_old)

    def _part(self, M, S):
        """(the rows seen's part of (1) but for its labels' constant, minus
        its Jacobian) as the rule models them."""
        s = self.stream
        if self.how == "relinearised":
            return moment_terms(M, S, s.non_ref, s.moments)
        terms = vi.row_terms(self.Xa, M, S)
        return (vi.vi_gradient(self.Xa, self.z, self.w, terms),
                vi.vi_jacobian(self.Xa, self.w, terms))

    def term(self, M, S, mode):
        s = self.stream
        if self.how == "rows kept":
            X, y0, w = s.seen
            Xa, z = vi.augment(X), vi.one_hot(y0, s.non_ref)
            g_now = vi.vi_gradient(Xa, z, w, vi.row_terms(Xa, M, S))
            g_then = vi.vi_gradient(Xa, z, w, vi.row_terms(Xa, M, self.S_old))
            return g_now - g_then, 0.0, 0.0
        if self.how == "moments":
            g_now = moment_terms(M, S, s.non_ref, s.moments)[0]
            g_then = moment_terms(M, self.S_old, s.non_ref, s.moments)[0]
            return g_now - g_then, 0.0, 0.0
        g, J = self._part(M, S)
        step = (self.J_old @ (M - self.M_old).ravel()).reshape(M.shape)
        return g - self.g_old + step, J - self.J_old, 0.0

    def precision_change(self, M, S):
        if self.how not in ("relinearised", "batch as past, precision"):
            return 0.0
        return self._part(M, S)[1] - self.J_old


def moment_terms(M, S, non_ref, moments: new_class.Moments):
    """The rows seen's part of (1) but for its labels' constant, through
    their per-class moments, and minus its Jacobian in the means: for class
    row i over class k's rows x ~ N(mu_k, Sigma_k), the offset o_i(x) its
    tangent at mu_k (new_class.py), so psi_i = x . (D M) - c with
    D = e_i - pi, the term n_k E[-omega psi x] with
    v = tr(S_i (Sigma_k + mu_k mu_k^T)) and n_k (e_i D^T) kron E[slope x x^T].
    (gradient (m, d_aug), (m d_aug)^2)."""
    m, d = M.shape
    grad = np.zeros((m, d))
    jac = np.zeros((m * d, m * d))
    for k in np.nonzero(moments.count > 0)[0]:
        mu, Sigma = moments.augmented(k)
        second = Sigma + np.outer(mu, mu)
        logits = np.r_[M @ mu, 0.0]  # class rows, the reference last
        for i in range(m):
            others = np.r_[np.delete(np.arange(m), i), m]
            top = logits[others].max()
            p = np.exp(logits[others] - top)
            o_mu = top + np.log(p.sum())
            p /= p.sum()
            pi = np.zeros(m)
            pi[others[:-1]] = p[:-1]
            D = -pi
            D[i] += 1.0
            c0 = o_mu - mu @ (pi @ M)
            v = float(np.sum(S[i] * second))

            def g(p, c0=c0, v=v):
                q = p - c0
                return -vi.pg_omega(np.sqrt(q * q + v)) * q

            def h(p, c0=c0, v=v):
                q = p - c0
                c = np.sqrt(q * q + v + 1e-300)
                return vi.pg_omega(c) * v / c**2 + (q / c) ** 2 * expit(c) * expit(-c)

            (_, Eg, _), (_, _, Eh) = new_class.gaussian_expectations(mu, Sigma, D @ M, [g, h])
            grad[i] += moments.count[k] * Eg
            for a in np.nonzero(D)[0]:
                jac[i * d : (i + 1) * d, a * d : (a + 1) * d] += moments.count[k] * D[a] * Eh
    return grad, jac


def rereference(stream: Stream, ref: int) -> Stream:
    """The stream with class `ref` as its reference. Coefficients relative to
    the new reference are beta = T theta (beta_k = theta_k - theta_ref). The
    carried Gaussians' likelihood parts (Pi - P0 and H - P0, and the mean's
    balance P0 M against them) are functions of the logits and move with T;
    the prior, N(0, P0) per class row in either parametrisation, is put back
    in the new one. The per-class Polya-Gamma precisions have no such
    transformation; they become the diagonal blocks of theirs moved the same
    way. For "vi, joint" and "vi, jacobian" only."""
    import compare

    if ref == stream.ref:
        return stream
    m, d = stream.M.shape
    non_ref = np.array(sorted(k for k in np.r_[stream.non_ref, stream.ref] if k != ref))
    T = compare.reparametrisation(stream.non_ref, ref, non_ref, d)
    Ti = np.linalg.inv(T)
    P0 = vi.block_diag(np.tile(stream.P0, (m, 1, 1)))

    def moved(A):
        return Ti.T @ (A - P0) @ Ti + P0

    M = stream.M.ravel()
    Pi = moved(stream.Pi)
    M_new = T @ M + np.linalg.solve(Pi, Ti.T @ (P0 @ M) - P0 @ (T @ M))
    return replace(stream, ref=ref, non_ref=non_ref, M=M_new.reshape(m, d), Pi=Pi,
                   H=moved(stream.H), A=vi.diag_blocks(moved(vi.block_diag(stream.A)), m))


def run(rule: Rule, X, y0, n_classes: int, batches: list[np.ndarray], ref=None) -> Stream:
    """ref: None, the first batch's most frequent class; "running", the most
    frequent class so far, the stream moved to it whenever it changes
    (rereference); or a class."""
    counts = np.bincount(y0[batches[0]], minlength=n_classes)
    stream = start(rule, X[batches[0]], y0[batches[0]], n_classes,
                   None if ref == "running" else ref)
    for rows in batches[1:]:
        stream = fold_in(stream, X[rows], y0[rows])
        if ref == "running":
            counts = counts + np.bincount(y0[rows], minlength=n_classes)
            most = int(np.argmax(counts))
            if most != stream.ref:
                stream = rereference(stream, most)
    return stream
