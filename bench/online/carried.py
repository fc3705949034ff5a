"""Carried posteriors for a stream of batches, and how each folds a batch in.

Every stream starts as a fit from the prior on its first batch (or on the
rows of a `fit`) and then folds batches in one by one, keeping no rows. A
rule is a choice of

- where the means go: "vi", the variational fixed point (vi.py (1)) of the
  new rows under the carried Gaussian N(M, Pi^{-1}) as prior, or "mode",
  the posterior mode under it (Newton, v = 0);
- what Pi is, and how it grows by a batch:
    "joint"     Pi = P0 + sum of the batches' Laplace Hessians H_b (vi.py,
                (m d_aug)^2, the classes coupled), each at the means after
                its batch;
    "jacobian"  the same with the Jacobian of (1) at the fixed point in
                place of H_b (not symmetric; H_b still gives the Laplace
                covariances);
    "blocks"    only the diagonal blocks of the joint one (Pi_ii: class i's
                precision given the other classes);
    "marginal"  per class the inverse of block (i, i) of the joint
                covariance (class i's precision with the other classes
                integrated out: what a record of per-class covariances
                holds, the sequential Laplace of issue 25);
- which precision the covariances of the variational step start from (the
  v terms of (1)): "carried", Pi_ii, which a class step with the carried
  prior takes by itself; or "pg", A_i = P0 + the batches' Polya-Gamma
  precisions sum_r w_r omega_ri x_r x_r^T (per class, (m, d_aug, d_aug)),
  which is what the batch fit's covariances are made of.

What a rule reports after a batch: the means; the Laplace covariance, blocks
(i, i) of (Pi' )^{-1} with Pi' = the carried precision grown by the batch
(for "blocks" and "marginal", the inverse of block (i, i) of Pi'); and the
variational covariance, (A_i + the batch's sum_r w_r omega_ri x_r x_r^T)^{-1}.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

import vi


@dataclass(frozen=True)
class Rule:
    name: str
    means: str  # "vi" or "mode"
    precision: str  # "joint", "jacobian", "blocks", "marginal"
    v_from: str = "pg"  # "carried" or "pg"


RULES = {
    r.name: r
    for r in (
        Rule("mode, marginal", "mode", "marginal"),
        Rule("mode, joint", "mode", "joint"),
        Rule("vi, marginal", "vi", "marginal", "carried"),
        Rule("vi, blocks", "vi", "blocks"),
        Rule("vi, joint, v from Pi", "vi", "joint", "carried"),
        Rule("vi, joint", "vi", "joint"),
        Rule("vi, jacobian", "vi", "jacobian"),
    )
}


def prior(d_aug: int, w_scale=1.0, b_scale=5.0) -> np.ndarray:
    """The estimator's default prior precision of a class (mean 0)."""
    return np.diag(np.r_[np.full(d_aug - 1, 1 / w_scale**2), 1 / b_scale**2])


@dataclass
class Stream:
    """A carried posterior: no rows, only what the rule keeps."""

    rule: Rule
    ref: int
    non_ref: np.ndarray
    P0: np.ndarray  # (d_aug, d_aug)
    M: np.ndarray  # (m, d_aug)
    Pi: np.ndarray  # (m d_aug)^2 the carried precision of the means
    H: np.ndarray  # (m d_aug)^2 P0 + the Laplace Hessians (the covariances' precision)
    A: np.ndarray  # (m, d_aug, d_aug) P0 + the Polya-Gamma precisions
    laplace_cov: np.ndarray = field(default=None)  # (m d_aug)^2 joint, or block diagonal
    vi_cov: np.ndarray = field(default=None)  # (m, d_aug, d_aug)
    rows_seen: int = 0

    @property
    def m(self) -> int:
        return self.M.shape[0]


def start(rule: Rule, X, y0, n_classes: int, ref: int | None = None, w=None) -> Stream:
    """A fit from the prior on a first batch (or a fit's rows); the reference
    class is the batch's most frequent unless given."""
    if ref is None:
        ref = int(np.argmax(np.bincount(y0, minlength=n_classes)))
    non_ref = np.delete(np.arange(n_classes), ref)
    d_aug = X.shape[1] + 1
    m = n_classes - 1
    P0 = prior(d_aug)
    blocks = vi.block_diag(np.tile(P0, (m, 1, 1)))
    stream = Stream(
        rule, ref, non_ref, P0, np.zeros((m, d_aug)), blocks, blocks.copy(),
        np.tile(P0, (m, 1, 1)),
    )
    return fold_in(stream, X, y0, w, first=True)


def grow(stream: Stream, n_classes: int) -> Stream:
    """The stream with classes up to n_classes - 1 added as new class rows at
    the end, each with the prior (mean 0, precision P0, no coupling)."""
    old_m, d = stream.M.shape
    extra = n_classes - 1 - old_m
    if extra <= 0:
        return stream
    m = old_m + extra

    def grown(A):
        out = vi.block_diag(np.tile(stream.P0, (m, 1, 1)))
        out[: old_m * d, : old_m * d] = A
        return out

    non_ref = np.r_[stream.non_ref, np.arange(old_m + 1, n_classes)]
    return Stream(
        stream.rule, stream.ref, non_ref, stream.P0, np.r_[stream.M, np.zeros((extra, d))],
        grown(stream.Pi), grown(stream.H), np.r_[stream.A, np.tile(stream.P0, (extra, 1, 1))],
        None, None, stream.rows_seen,
    )


def fold_in(stream: Stream, X, y0, w=None, first: bool = False, past=None) -> Stream:
    """Fold a batch in. Labels beyond the stream's classes add classes;
    past = (Moments of the rows seen, coupled, offset) counts those rows' evidence
    against the added classes (new_class.py), None ignores it."""
    import new_class

    rule = stream.rule
    n_classes = max(stream.m + 1, int(y0.max()) + 1)
    old_m = stream.m
    stream = grow(stream, n_classes)
    Xa = vi.augment(X)
    w = np.ones(X.shape[0]) if w is None else w
    z = vi.one_hot(y0, stream.non_ref)
    m, d = stream.M.shape
    Pi = stream.Pi
    if rule.precision == "blocks" and not first:
        Pi = vi.block_diag(vi.diag_blocks(Pi, m))
    if rule.v_from == "pg" or first:
        C = stream.A
    else:
        C = vi.diag_blocks(Pi, m)
    extra = None
    if past is not None and m > old_m:
        moments, coupled, offset = past

        def extra(M, S, mode):
            return new_class.past_term(
                M, S, stream.non_ref, stream.ref, range(old_m, m), moments, mode, coupled, offset
            )[:3]

    sol = vi.solve(Xa, z, w, Pi, stream.M, C, stream.M, mode=rule.means == "mode", extra=extra)
    M = sol.M
    H_batch = vi.laplace_hessian(Xa, w, M)
    J_past = 0.0
    if extra is not None:
        _, J_past, _, H_past = new_class.past_term(
            M, sol.S, stream.non_ref, stream.ref, range(old_m, m), moments,
            rule.means == "mode", coupled, offset,
        )
        H_batch = H_batch + H_past
    H = stream.H + H_batch
    if rule.precision == "jacobian":
        grown_pi = Pi + vi.vi_jacobian(Xa, w, vi.row_terms(Xa, M, sol.S)) + J_past
    elif rule.precision == "marginal":
        grown_pi = Pi + H_batch
    else:
        grown_pi = stream.Pi + H_batch
    if rule.precision in ("joint", "jacobian"):
        laplace_cov = np.linalg.inv(H)
    elif rule.precision == "blocks":
        laplace_cov = vi.block_diag(np.linalg.inv(vi.diag_blocks(H, m)))
    else:  # marginal: the record keeps blocks (i, i) of the joint inverse
        laplace_cov = vi.block_diag(vi.diag_blocks(np.linalg.inv(grown_pi), m))
        grown_pi = vi.block_diag(np.linalg.inv(vi.diag_blocks(laplace_cov, m)))
        H = grown_pi
    A = stream.A + sol.gram
    return Stream(
        rule, stream.ref, stream.non_ref, stream.P0, M, grown_pi, H, A,
        laplace_cov, np.linalg.inv(A), stream.rows_seen + X.shape[0],
    )


def run(rule: Rule, X, y0, n_classes: int, batches: list[np.ndarray], ref=None) -> Stream:
    stream = start(rule, X[batches[0]], y0[batches[0]], n_classes, ref)
    for rows in batches[1:]:
        stream = fold_in(stream, X[rows], y0[rows])
    return stream
