"""What a stream of partial fits carries between batches instead of its
rows, and the pieces of folding a batch in.

The maths is the core's (cpp/include/veltor/carried.hpp). In short, with m
class rows of d_aug coordinates: a batch fit's means solve the variational
equations (1) P0 (m_i - m0) = sum_r w_r x_r (z_ri - 1/2 - omega_ri psi_ri);
a stream keeps, besides the means of its last batch (the record's),

- ``precision`` Pi: P0 plus each batch's Jacobian of (1)'s right side
  (negated, covariances held) at the means after that batch, (m d_aug)^2
  and not symmetric: the first-order model of the rows seen, which the next
  batch's fixed point takes as its prior, [Pi (M' - M)]_i = the batch's
  part of (1);
- ``hessian`` H: P0 plus the batches' Laplace Hessians; the Laplace
  covariances are blocks (i, i) of H^{-1};
- ``pg_precision`` A_i: P0 plus the batches' Polya-Gamma precisions, where
  the next fold-in's covariances start, S_i = (A_i + the batch's)^{-1};
- per class (every class, the reference too) the weighted count, the sum of
  w x and of w x x^T of its rows, with which a class first seen later is
  learnt against the rows seen before it;
- ``start_v`` N_1 b_1, (m, d_aug), or None: the start's v part (the first
  batch of a pure stream, or the fit before a stream) times its weighted
  count N_1, b_1 = G_1(M_1; v_1) - G_1(M_1; 0), where G_1(M_1; v_1) =
  P0 (M_1 - m0) is the right side of (1) over the start's rows at its fixed
  point and G_1(M_1; 0) = sum_r w_r x_r (z_r - p_r) the log likelihood's
  gradient over them (likelihood_gradient). The v terms of the start's rows
  are those of the start's covariances, larger than a batch fit's on all
  rows; a fold-in takes them to shrink as N_1 / N, as the batch fit's do:
  it adds N_1 b_1 (1 / N' - 1 / N) to the balance h = Pi M of its prior
  (start_shift; N and N' the weighted counts of the rows seen before and
  after the batch); the later batches' v parts are left as they are
  (bench/online/README.md, "The start's v part", has the measurements).
  A class row added later gets zeros (the start has no v part of it: its
  rows counted against it through the moments, at its own covariances);
  forgetting scales it by g^2 (N_1 and b_1, sums over the start's rows,
  each by g), so that the v part it stands for, N_1 b_1 / N, is blended
  by g as the rest of h is. None (a state of an earlier version, or a
  stream from a record without one): no correction, the plain Jacobian;
- ``inverse`` H^{-1} (joint layout, ``covariance="laplace"``), or None: a
  batch of r rows adds to H a term of rank at most r m, V V^T (the core's
  hessian_roots), and H^{-1} follows it by Woodbury's identity in about
  1.5 (m d_aug)^2 r m multiply-adds instead of the (m d_aug)^3 / 2 of
  refactorising H. ``inverse_rank`` counts the rank followed since H^{-1}
  was last computed whole; it is computed whole again when a batch's rank
  is above LOW_RANK_MAX of m d_aug (where refactorising is cheaper) or
  the rank followed would pass REFRESH_RANK times m d_aug (which bounds the
  rounding that the updates accumulate), and whenever H changes otherwise
  (forgetting, class rows added), which drops it. A fit with Laplace
  covariances computes H^{-1} for them and keeps it (rank 0), so that the
  first fold-in after it follows H^{-1} as later ones do.

A small batch (small_batch: at most LOW_RANK_MAX of d_aug rows) without new
class rows is folded in by Newton steps in its logits (fold_in, the core's
fold_in_batch): the fixed point of (2) in its m n unknowns, where the sweeps
move m d_aug coordinates several sweeps long; the same call adds its
curvature to Pi, H and A and follows H^{-1}, so that a one-row fold-in is
one call into the core. The sweeps fold in every other batch.

``precision_inverse`` Pi^{-1} (joint layout), or None: the small batches'
solves with Pi. Their term of Pi, J_b = B D B^T, has rank m n as H's does,
and Pi^{-1} follows it by Woodbury's identity in the same call (a few (m
d_aug)^2 m n multiply-adds instead of Pi's LU factors, (m d_aug)^3 2/3, at
every call); ``precision_inverse_rank`` counts the rank followed since it was
computed whole, under the rules of H^{-1} (follows). Without forgetting, a fit
computes it while Pi is small (PRECISION_INVERSE_FIT_MAX coordinates), and a
small batch whenever it is missing; anything else that changes Pi drops it
(forgetting at every batch, whose small batches solve with Pi's LU factors
as no low-rank term leads from one Pi to the next).

Up to laplace.JOINT_MAX coordinates (m d_aug) Pi and H are kept whole; above,
as their m diagonal blocks (m, d_aug, d_aug), which drops the coupling of
the classes as the per-class Laplace covariances do (bench/online/TARGETS.md
measures what it costs). Everything is float64, whatever the working
precision. A class declared up front but without rows yet is not carried
(its Gaussian fitted to rows all against it would have almost no curvature,
and would take over once its rows came); the record holds it as learnt
from the moments alone (``lone_classes``) until its first rows.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from ....veltor_math import veltor_softmax
from .. import _core
from .laplace import is_joint
from .memory import require_memory

# H^{-1} follows a batch's low-rank term while its rank is at most LOW_RANK_MAX
# of the size m d_aug (measured: Woodbury's update 1.5-2x faster than
# computing H^{-1} whole at a quarter of the size, 2x slower at a half) and the
# rank followed since it was computed whole stays within REFRESH_RANK times
# the size (one-row updates on digits' shape stayed within 1.5e-14 of the
# whole inverse, relative to its largest entry, up to 4 times the size);
# bench/online/INVERSE.md.
LOW_RANK_MAX = 0.25
REFRESH_RANK = 4.0

# A fit computes Pi^{-1} for the small batches after it up to this many
# coordinates (m d_aug): NumPy's inverse of 256 took 3 ms on one thread of
# the 2-vCPU Xeon at load 10, small against such a fit, where 585 (digits)
# took 106 ms; above, the first small batch computes it in the core.
PRECISION_INVERSE_FIT_MAX = 256

# A lone class (declared, without rows yet) is learnt to this relative change
# of its mean, in at most this many steps (each a few d^2 sums per class).
LONE_TOL = 1e-10
LONE_MAX_ITER = 1000

# The log likelihood's gradient of a stream's start takes its rows a piece of
# at most this many bytes of float64 working memory at a time.
GRADIENT_PIECE_BYTES = 16 * 2**20


class Carried(NamedTuple):
    """A stream's carried state, beside its record (whose means of the
    ``classes`` are the M the precisions are about). ``declared``: the
    classes were given up front (partial_fit's ``classes=``), so a label
    outside them is refused rather than added."""

    classes: np.ndarray  # int64 (m,): the class of each carried class row
    precision: np.ndarray  # Pi: (m d_aug, m d_aug), or (m, d_aug, d_aug) blocks
    hessian: np.ndarray  # H: as precision, symmetric
    pg_precision: np.ndarray  # A: (m, d_aug, d_aug)
    counts: np.ndarray  # (K,) weighted count of each class's rows
    sums: np.ndarray  # (K, d) sum of w x
    squares: np.ndarray  # (K, d, d) sum of w x x^T
    declared: bool
    inverse: np.ndarray | None = None  # H^{-1} (joint only), or None: computed when needed
    inverse_rank: int = 0  # rank of the terms H^{-1} followed since it was computed whole
    start_v: np.ndarray | None = None  # N_1 b_1 (m, d_aug), or None: no correction
    precision_inverse: np.ndarray | None = None  # Pi^{-1} (joint only), or None
    precision_inverse_rank: int = 0  # as inverse_rank, for Pi^{-1}

    @property
    def joint(self) -> bool:
        return self.precision.ndim == 2

    @property
    def rows(self) -> int:
        return self.classes.shape[0]


ARRAYS = ("classes", "precision", "hessian", "pg_precision", "counts", "sums", "squares")

# The inverses, dropped where Pi and H change otherwise than by a followed batch.
DROPPED = {"inverse": None, "inverse_rank": 0, "precision_inverse": None,
           "precision_inverse_rank": 0}


def blocks_of(matrix: np.ndarray, m: int, d_aug: int) -> np.ndarray:
    """The m diagonal blocks (m, d_aug, d_aug) of an (m d_aug)^2 matrix, or
    the blocks as they are."""
    if matrix.ndim == 3:
        return matrix
    return np.stack([matrix[i * d_aug : (i + 1) * d_aug, i * d_aug : (i + 1) * d_aug]
                     for i in range(m)]) if m else np.zeros((0, d_aug, d_aug))


def with_prior(matrix: np.ndarray, prec0: np.ndarray) -> np.ndarray:
    """A likelihood part (joint or blocks) plus the fresh prior's precision
    prec0 (d_aug, d_aug) on every diagonal block, as a new array."""
    out = np.array(matrix, dtype=np.float64, copy=True)
    d_aug = prec0.shape[0]
    if out.ndim == 3:
        out += prec0
    else:
        for i in range(out.shape[0] // d_aug):
            out[i * d_aug : (i + 1) * d_aug, i * d_aug : (i + 1) * d_aug] += prec0
    return out


def balance(precision: np.ndarray, means: np.ndarray) -> np.ndarray:
    """h = Pi M, (m, d_aug): the carried Gaussian's precision-weighted mean."""
    m, d_aug = means.shape
    if precision.ndim == 2:
        return (precision @ means.ravel()).reshape(m, d_aug)
    return np.einsum("kij,kj->ki", precision, means)


def likelihood_gradient(X, y0: np.ndarray, weights: np.ndarray | None, beta_mean: np.ndarray,
                        classes: np.ndarray) -> np.ndarray:
    """sum_r w_r x_r (z_r - p_r), (m, d_aug) float64: the gradient of the
    log likelihood of rows X (n, d; dense, or scipy.sparse CSR) with
    zero-based class indices y0 at the means (m, d_aug) of the class rows
    of `classes` (p_r the softmax of the logits, the reference's 0; z_ri = 1
    where row r is of class classes[i]). In float64 whatever X's precision,
    a piece of rows at a time (GRADIENT_PIECE_BYTES of working memory)."""
    M = np.asarray(beta_mean, dtype=np.float64)
    m, d_aug = M.shape
    n = X.shape[0]
    row = 8 * (d_aug + 6 * (m + 1))  # a row's float64 copy, its logits and the softmax's
    step = max(1, GRADIENT_PIECE_BYTES // row)
    require_memory(min(n, step) * row + 8 * m * d_aug,
                   f"the log likelihood's gradient of {n} rows and {m} class rows")
    gradient = np.zeros((m, d_aug))
    for start in range(0, n, step):
        stop = min(n, start + step)
        Xp = X[start:stop].astype(np.float64)
        logits = np.zeros((stop - start, m + 1))  # the reference's 0 last
        logits[:, :m] = np.asarray(Xp @ M[:, :-1].T) + M[:, -1]
        residual = (y0[start:stop, None] == classes[None, :]) - veltor_softmax(logits)[:, :m]
        if weights is not None:
            residual *= np.asarray(weights[start:stop], dtype=np.float64)[:, None]
        gradient[:, :-1] += np.asarray(Xp.T @ residual).T
        gradient[:, -1] += residual.sum(axis=0)
    return gradient


def start_v_part(means: np.ndarray, mean0: np.ndarray, prec0: np.ndarray,
                 gradient: np.ndarray, count: float) -> np.ndarray:
    """N_1 b_1 (Carried.start_v) of a stream's start: its class rows' means
    (m, d_aug) at the fixed point, the fresh prior (mean0, prec0), the log
    likelihood's gradient over its rows at the means and their weighted
    count N_1; b_1 = P0 (M_1 - m0) - the gradient."""
    M = np.asarray(means, dtype=np.float64)
    return count * ((M - mean0) @ prec0.T - gradient)


def start_shift(carried: Carried, batch_count: float) -> np.ndarray | None:
    """N_1 b_1 (1 / N' - 1 / N), (m, d_aug), what a fold-in of rows of
    weighted count batch_count adds to the balance h = Pi M (N the weighted
    count of the rows seen, the carried counts' sum; N' = N + batch_count);
    None without a correction (no start_v, or no rows seen)."""
    seen = float(carried.counts.sum())
    if carried.start_v is None or not seen > 0:
        return None
    return carried.start_v * (1.0 / (seen + batch_count) - 1.0 / seen)


def moments(X: np.ndarray, y0: np.ndarray, weights: np.ndarray | None, n_classes: int) -> tuple:
    """(counts, sums, squares) of rows in memory (the core's class_moments)."""
    return _core.class_moments(
        np.ascontiguousarray(X), np.ascontiguousarray(y0, dtype=np.int64),
        None if weights is None else np.ascontiguousarray(weights, dtype=X.dtype), n_classes,
    )


def moments_bytes(n_classes: int, d: int) -> int:
    """Bytes of one set of moments (counts, sums, squares) in float64."""
    return 8 * n_classes * (1 + d + d * d)


def curvature(X, weights, beta_mean, beta_cov, joint: bool) -> tuple:
    """(J, H, G) of rows in memory at the means and covariances: the
    likelihood parts the carried precisions gain (the core's curvature)."""
    dtype = X.dtype.type
    return _core.curvature(
        np.ascontiguousarray(X),
        None if weights is None else np.ascontiguousarray(weights, dtype=dtype),
        np.ascontiguousarray(beta_mean, dtype=dtype),
        np.ascontiguousarray(beta_cov, dtype=dtype),
        joint,
    )


def curvature_bytes(n: int, d_aug: int, m: int, joint: bool) -> int:
    return int(_core.curvature_bytes(n, d_aug, m, joint))


def added(carried: Carried, J: np.ndarray, H: np.ndarray, G: np.ndarray, moments_b: tuple) -> Carried:
    """The carried state after a batch: its curvature (J, H, G, in the
    carried layout) and moments added, as new arrays; H^{-1} is the
    caller's to follow (it is dropped, with Pi^{-1})."""
    counts, sums, squares = moments_b
    return after_batch(
        carried, carried.precision + J, carried.hessian + H, carried.pg_precision + G,
        (carried.counts + counts, carried.sums + sums, carried.squares + squares),
    )


def after_batch(carried: Carried, precision: np.ndarray, hessian: np.ndarray,
                pg_precision: np.ndarray, moments: tuple, **followed) -> Carried:
    """The carried state with the precisions and moments (counts, sums,
    squares) after a batch; H^{-1} and Pi^{-1} are dropped unless `followed`
    gives them after the batch (with their ranks)."""
    counts, sums, squares = moments
    return carried._replace(
        precision=precision,
        hessian=hessian,
        pg_precision=pg_precision,
        counts=counts,
        sums=sums,
        squares=squares,
        **(DROPPED | followed),
    )


def follows(carried: Carried, rank: int) -> bool:
    """Whether carried.inverse may follow a term of this rank by Woodbury's
    identity rather than be computed whole (LOW_RANK_MAX, REFRESH_RANK)."""
    return _may_follow(carried.inverse, carried.inverse_rank, rank)


def precision_inverse_follows(carried: Carried, rank: int) -> bool:
    """follows for Pi^{-1}."""
    return _may_follow(carried.precision_inverse, carried.precision_inverse_rank, rank)


def _may_follow(inverse: np.ndarray | None, followed: int, rank: int) -> bool:
    if inverse is None:
        return False
    size = inverse.shape[0]
    return rank <= LOW_RANK_MAX * size and followed + rank <= REFRESH_RANK * size


def precision_inverse_of(precision: np.ndarray) -> np.ndarray | None:
    """Pi^{-1} for a fit's carried state: of a joint Pi of at most
    PRECISION_INVERSE_FIT_MAX coordinates (None above, for blocks, or when
    Pi cannot be inverted: the small batches compute it or name the fault)."""
    if precision.ndim != 2 or precision.shape[0] > PRECISION_INVERSE_FIT_MAX:
        return None
    try:
        inverse = np.linalg.inv(precision)
    except np.linalg.LinAlgError:
        return None
    return inverse if np.isfinite(inverse).all() else None


def hessian_roots(X: np.ndarray, weights: np.ndarray | None, beta_mean: np.ndarray) -> np.ndarray:
    """V (m d_aug, rows m) float64 with V V^T the Laplace Hessian of rows in
    memory at the means (likelihood part; the core's hessian_roots)."""
    dtype = X.dtype.type
    return _core.hessian_roots(
        np.ascontiguousarray(X),
        None if weights is None else np.ascontiguousarray(weights, dtype=dtype),
        np.ascontiguousarray(beta_mean, dtype=dtype),
    )


def inverse_after(inverse: np.ndarray, roots: np.ndarray) -> np.ndarray:
    """(inverse^{-1} + V V^T)^{-1} by Woodbury's identity (the core's)."""
    return _core.inverse_after_low_rank(inverse, np.ascontiguousarray(roots))


def small_batch(n_rows: int, d_aug: int) -> bool:
    """Whether a batch of n_rows is folded in by Newton steps in its logits
    (fold_in: m n_rows unknowns) rather than by the sweeps (m d_aug): while
    n_rows is at most LOW_RANK_MAX of d_aug, as for H^{-1}'s update."""
    return n_rows <= LOW_RANK_MAX * d_aug


def fold_in(X: np.ndarray, y0: np.ndarray, weights: np.ndarray | None, carried: Carried,
            balance: np.ndarray, inverse: np.ndarray | None,
            precision_inverse: np.ndarray | None, keep: bool, tol: float, max_iter: int) -> tuple:
    """(means, covariances, steps, converged, change, Pi, H, A, H^{-1}, the
    Laplace factors, Pi^{-1}, the moments) of rows in memory folded into the carried
    prior (Pi, the balance h, A) without class rows added, by Newton steps
    in the batch's logits until a step changes the means by less than tol
    relative to the largest (the core's fold_in_batch; the fixed point of
    the sweeps, veltor/carried.hpp), the carried precisions after the batch
    as new arrays, `inverse` (H^{-1}, or None) after the batch by Woodbury's
    identity with the factors of its diagonal blocks in X's precision (None,
    None when not given, or when rounding has caught up with the updates),
    and for a joint Pi, Pi^{-1} after the batch, followed from
    `precision_inverse` (when None: computed whole when `keep`, else None
    with Pi's LU factors solving; None too when it cannot be followed), and
    the carried moments with the rows' added (counts, sums, squares: y0 are
    class indices of the carried classes)."""
    dtype = X.dtype.type
    return _core.fold_in_batch(
        X, np.ascontiguousarray(y0, dtype=np.int64),
        None if weights is None else np.ascontiguousarray(weights, dtype=dtype),
        np.ascontiguousarray(carried.classes, dtype=np.int64),
        np.ascontiguousarray(carried.precision), np.ascontiguousarray(balance),
        np.ascontiguousarray(carried.pg_precision), np.ascontiguousarray(carried.hessian),
        None if inverse is None else np.ascontiguousarray(inverse),
        None if precision_inverse is None else np.ascontiguousarray(precision_inverse), keep,
        tol, max_iter, np.ascontiguousarray(carried.counts), np.ascontiguousarray(carried.sums),
        np.ascontiguousarray(carried.squares),
    )


def past_rows(carried: Carried, ref_class: int, added_rows: np.ndarray) -> tuple | None:
    """The rows seen before the added class rows, as the core takes them
    (counts, sums, squares, each class's class row or -1, the added flags);
    None when nothing was seen or nothing is added."""
    if not added_rows.any() or not carried.counts.sum() > 0:
        return None
    class_row = np.full(carried.counts.shape[0], -1, dtype=np.int64)
    class_row[carried.classes] = np.arange(carried.rows, dtype=np.int64)
    class_row[ref_class] = -1
    return (
        np.ascontiguousarray(carried.counts), np.ascontiguousarray(carried.sums),
        np.ascontiguousarray(carried.squares), class_row, np.ascontiguousarray(added_rows),
    )


def past_terms(past: tuple, means: np.ndarray, covs: np.ndarray, joint: bool) -> tuple:
    """(gradient, bound, J, H) of the past rows at the means and covariances
    (float64) after a fold-in that added class rows."""
    return _core.past_terms(
        *past, np.ascontiguousarray(means, dtype=np.float64),
        np.ascontiguousarray(covs, dtype=np.float64), True, joint,
    )


def lone_classes(carried: Carried, ref_class: int, lone: np.ndarray, means: np.ndarray,
                 mean0: np.ndarray, prec0: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(means, covariances) of the classes `lone` (declared, without rows
    yet), learnt from the rows seen alone, the carried class rows held at
    `means` (carried.classes' order): float64 (len(lone), d_aug[, d_aug]).
    Nothing tells such classes apart, so they are all the same Gaussian."""
    d_aug = mean0.shape[0]
    if not lone.shape[0]:
        return np.zeros((0, d_aug)), np.zeros((0, d_aug, d_aug))
    class_row = np.full(carried.counts.shape[0], -1, dtype=np.int64)
    class_row[carried.classes] = np.arange(carried.rows, dtype=np.int64)
    class_row[ref_class] = -1
    mean, cov = _core.lone_class(
        np.ascontiguousarray(carried.counts), np.ascontiguousarray(carried.sums),
        np.ascontiguousarray(carried.squares), class_row,
        np.ascontiguousarray(means, dtype=np.float64).reshape(-1, d_aug),
        np.ascontiguousarray(mean0, dtype=np.float64),
        np.ascontiguousarray(prec0, dtype=np.float64), LONE_TOL, LONE_MAX_ITER,
    )
    count = lone.shape[0]
    return np.tile(mean, (count, 1)), np.tile(cov, (count, 1, 1))


def grown(carried: Carried, n_added: int, d_aug: int, prec0: np.ndarray) -> Carried:
    """The carried state with n_added class rows appended, each at the fresh
    prior (precision prec0 in Pi, H and A, no coupling); the class list is
    the caller's to extend."""
    if not n_added:
        return carried
    m = carried.rows + n_added
    blocks = np.broadcast_to(prec0, (n_added, d_aug, d_aug))

    def padded(matrix: np.ndarray) -> np.ndarray:
        if matrix.ndim == 3:
            return np.concatenate([matrix, blocks])
        out = np.zeros((m * d_aug, m * d_aug))
        size = matrix.shape[0]
        out[:size, :size] = matrix
        for i in range(carried.rows, m):
            out[i * d_aug : (i + 1) * d_aug, i * d_aug : (i + 1) * d_aug] = prec0
        return out

    start_v = carried.start_v
    if start_v is not None:  # the start has no v part of the added rows
        start_v = np.concatenate([start_v, np.zeros((n_added, d_aug))])
    return carried._replace(
        precision=padded(carried.precision),
        hessian=padded(carried.hessian),
        pg_precision=np.concatenate([carried.pg_precision, blocks]),
        **DROPPED,
        start_v=start_v,
    )


def as_blocks(carried: Carried, d_aug: int) -> Carried:
    """The carried state with Pi and H kept as their diagonal blocks."""
    m = carried.rows
    return carried._replace(
        precision=blocks_of(carried.precision, m, d_aug),
        hessian=blocks_of(carried.hessian, m, d_aug),
        **DROPPED,
    )


def laid_out(carried: Carried, d_aug: int) -> Carried:
    """The carried state in the layout its size takes (joint up to
    laplace.JOINT_MAX coordinates, blocks above): a joint state grown past
    it becomes blocks (the other way there is nothing to recover)."""
    if carried.joint and not is_joint(carried.rows, d_aug):
        return as_blocks(carried, d_aug)
    return carried


def forgotten(carried: Carried, h: np.ndarray, prec0: np.ndarray, h0: np.ndarray,
              gamma: float) -> tuple[Carried, np.ndarray]:
    """Forgetting g < 1: the carried precisions blended towards the fresh
    prior's, P <- g P + (1 - g) P0 for Pi, H and every A_i, the balance
    h = Pi M likewise, h <- g h + (1 - g) P0 m0 (so that the mean the next
    fold-in starts from is the blend's, Pi^{-1} h), and the moments scaled
    by g, as the rows they summarise now count for g of a row; start_v,
    N_1 b_1, by g^2 (each of N_1 and b_1 is a sum over the start's rows),
    so that the v part it stands for in h, N_1 b_1 / N, is blended by g."""
    keep = 1.0 - gamma
    m = carried.rows
    d_aug = prec0.shape[0]

    def blended(matrix: np.ndarray) -> np.ndarray:
        return with_prior(gamma * matrix, keep * prec0)

    return (
        carried._replace(
            precision=blended(carried.precision),
            hessian=blended(carried.hessian),
            pg_precision=gamma * carried.pg_precision + keep * prec0,
            counts=gamma * carried.counts,
            sums=gamma * carried.sums,
            squares=gamma * carried.squares,
            **DROPPED,
            start_v=None if carried.start_v is None else gamma * gamma * carried.start_v,
        ),
        gamma * h + keep * np.broadcast_to(h0, (m, d_aug)),
    )


def remapped(carried: Carried, class_map: np.ndarray, n_classes: int) -> Carried:
    """The carried state with class k renamed class_map[k] among n_classes
    classes (labels added where the new ones sort): the class list renamed,
    the moments moved to their new places, zeros for the new classes."""
    K_old, d = carried.sums.shape
    counts = np.zeros(n_classes)
    sums = np.zeros((n_classes, d))
    squares = np.zeros((n_classes, d, d))
    counts[class_map] = carried.counts
    sums[class_map] = carried.sums
    squares[class_map] = carried.squares
    return carried._replace(
        classes=class_map[carried.classes].astype(np.int64),
        counts=counts, sums=sums, squares=squares,
    )


def of_record(non_ref: np.ndarray, beta_cov_chol: np.ndarray, n_classes: int,
              declared: bool) -> Carried:
    """The carried state of an estimator that has none (a model file or a
    pickle of version 0.1.0): the record's per-class precisions for Pi, H
    and A (no coupling, as such a record's own partial_fit had), and no
    moments, so that such a stream cannot learn a new class against its
    rows seen (it refuses new labels, as it did)."""
    L = np.ascontiguousarray(beta_cov_chol, dtype=np.float64)
    m, d_aug = L.shape[0], L.shape[-1]
    prec = _core.inverses_from_factors(L)  # (L L^T)^{-1}, in the core (d^3 per class)
    prec = 0.5 * (prec + prec.transpose(0, 2, 1))
    joint = is_joint(m, d_aug)
    full = np.zeros((m * d_aug, m * d_aug)) if joint else prec.copy()
    if joint:
        for i in range(m):
            full[i * d_aug : (i + 1) * d_aug, i * d_aug : (i + 1) * d_aug] = prec[i]
    d = d_aug - 1
    return Carried(
        np.asarray(non_ref, dtype=np.int64).copy(), full, full.copy(), prec,
        np.zeros(n_classes), np.zeros((n_classes, d)), np.zeros((n_classes, d, d)), declared,
    )


def check(carried: Carried, non_ref: np.ndarray, ref_class: int, n_classes: int,
          d_aug: int) -> None:
    """ValueError naming the entry unless `carried` is a carried state of a
    record of n_classes classes over d_aug coordinates whose class rows are
    non_ref (reference ref_class): its class rows distinct classes of the
    record, in its order; every array float64 of its shape; finite values,
    counts >= 0; the diagonal blocks of Pi and H and every A_i positive
    definite (Cholesky)."""
    classes = np.asarray(carried.classes)
    if classes.dtype != np.int64 or classes.ndim != 1:
        raise ValueError("carried_state_.classes must be a 1-d int64 array")
    m = classes.shape[0]
    if m > non_ref.shape[0] or not np.array_equal(classes, non_ref[:m]):
        raise ValueError(
            "carried_state_.classes must be the record's first class rows, "
            f"{non_ref.tolist()!r:.80}; got {classes.tolist()!r:.80}"
        )
    d = d_aug - 1
    joint = np.ndim(carried.precision) == 2
    size = m * d_aug
    pi_shape = (size, size) if joint else (m, d_aug, d_aug)
    shapes = {
        "precision": pi_shape, "hessian": pi_shape, "pg_precision": (m, d_aug, d_aug),
        "counts": (n_classes,), "sums": (n_classes, d), "squares": (n_classes, d, d),
    }
    for name, shape in shapes.items():
        value = getattr(carried, name)
        if not isinstance(value, np.ndarray) or value.dtype != np.float64 or value.shape != shape:
            raise ValueError(
                f"carried_state_.{name} must be a float64 array of shape {shape}, got "
                f"{getattr(value, 'dtype', type(value).__name__)} {np.shape(value)}"
            )
        if not np.all(np.isfinite(value)):
            raise ValueError(f"carried_state_.{name} must be finite")
    if joint and not is_joint(m, d_aug):
        raise ValueError(
            f"carried_state_ holds whole precisions of {m} class rows of {d_aug} coordinates, "
            "beyond the size that keeps them whole"
        )
    if carried.counts.size and carried.counts.min() < 0:
        raise ValueError("carried_state_.counts must be >= 0")
    if not isinstance(carried.declared, bool):
        raise ValueError("carried_state_.declared must be a boolean")
    _check_start_v(carried.start_v, (m, d_aug))
    _check_inverse(carried.inverse, carried.inverse_rank, "inverse", joint, size)
    _check_inverse(carried.precision_inverse, carried.precision_inverse_rank,
                   "precision_inverse", joint, size)
    names = ("precision", "hessian", "pg_precision") + ("inverse",) * (carried.inverse is not None)
    for name in names:
        blocks = blocks_of(getattr(carried, name), m, d_aug)
        try:
            _core.cholesky_factors(
                np.ascontiguousarray(0.5 * (blocks + blocks.transpose(0, 2, 1))), name
            )
        except np.linalg.LinAlgError:
            raise ValueError(
                f"carried_state_.{name}: a diagonal block is not positive definite"
            ) from None


def _check_start_v(start_v, shape: tuple) -> None:
    """ValueError unless start_v is None or a finite float64 array of shape."""
    if start_v is None:
        return
    if not isinstance(start_v, np.ndarray) or start_v.dtype != np.float64 or start_v.shape != shape:
        raise ValueError(
            f"carried_state_.start_v must be a float64 array of shape {shape}, got "
            f"{getattr(start_v, 'dtype', type(start_v).__name__)} {np.shape(start_v)}"
        )
    if not np.all(np.isfinite(start_v)):
        raise ValueError("carried_state_.start_v must be finite")


def _check_inverse(inverse, rank, name: str, joint: bool, size: int) -> None:
    """ValueError unless the carried inverse `name` (H^{-1}, "inverse", or
    Pi^{-1}) is None, or a finite float64 (size, size) array of a joint
    state, H^{-1} symmetric, with its rank (name + "_rank") an int >= 0
    (H^{-1}'s diagonal blocks are checked positive definite with the
    others')."""
    if not isinstance(rank, int) or isinstance(rank, bool) or rank < 0:
        raise ValueError(f"carried_state_.{name}_rank must be an int >= 0, got {rank!r:.40}")
    if inverse is None:
        return
    if not joint:
        raise ValueError(f"carried_state_.{name} is kept only with the whole precisions")
    if (not isinstance(inverse, np.ndarray) or inverse.dtype != np.float64
            or inverse.shape != (size, size)):
        raise ValueError(
            f"carried_state_.{name} must be a float64 array of shape {(size, size)}, got "
            f"{getattr(inverse, 'dtype', type(inverse).__name__)} {np.shape(inverse)}"
        )
    if not np.all(np.isfinite(inverse)):
        raise ValueError(f"carried_state_.{name} must be finite")
    if name == "inverse" and not np.array_equal(inverse, inverse.T):
        raise ValueError("carried_state_.inverse must be symmetric")
