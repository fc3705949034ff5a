"""Fits and updates to convergence, and posterior draws started from a fit: the
engine's pieces combined.

A fit (fit_rows) is a row source (``rows``: in memory, or Dask partitions)
with the fresh diagonal prior of every class row (``prior``), a sweeper the
rows make, the tolerance driver that moves it (``solver``), the final
covariances (the sweeps' own, or Laplace's at the sweeps' means) and the
record written (``record``). An update (update_rows) folds a batch into a
stream (``carried``): the prior of its fixed point is the carried state's,
the classes' coupled Gaussian N(M, Pi^{-1}) of the rows seen, held fixed
while the sweeps run over the new rows to the tolerance, or for a small
batch Newton steps in its logits reach the same fixed point in one core call
(forgetting blends it towards the fresh prior first); a class first seen in
the batch is added as a class row and learnt against the rows seen before,
through their moments. The record then reports the new means and the Laplace covariances
of the carried Hessian (or the sweeps' own). A fit that is to be continued
(``carry``) ends by computing the carried state of its rows, so that one
batch through update_rows' stream and the fit are one and the same. The
estimator's fits, in memory and on Dask, and its choice of prior scales are
these two calls. Draws from the exact posterior (sample_rows) start from a
fit with Laplace covariances: the chains start at its means and NUTS's
metric is its Laplace Hessian (``sampler``); the record written holds the
draws' means and covariances.

Everything here works on zero-based class indices and rows already checked;
the records written have label_base 0.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import numpy as np

from ....veltor_io import VeltorModel
from .. import _core
from . import carried as carrying
from . import record, solver
from .arrays import linalg_hint
from .hyperparameters import Hyperparameters
from .laplace import (
    factors_of_hessian,
    factors_of_inverse,
    final_factors,
    inverse_of_hessian,
    is_joint,
    laplace_bytes,
)
from .prior import DiagonalPrior
from .rows import Rows, reference_layout
from .sampler import PosteriorDraws, draw_moments, sample_posterior


class Settings(NamedTuple):
    """How a fit to convergence runs: the prior and the damping (the
    record's settings), the driver's (solver, tol, max_iter, verbose and the
    name its progress shows), the working precision, the forgetting of an
    update, the covariances kept and the seed the record keeps."""

    w_loc: float
    w_scale: float
    b_loc: float
    b_scale: float
    learning_rate: float
    max_iter: int
    tol: float
    solver: str
    seed: int
    dtype: type
    forgetting: float
    verbose: int
    name: str
    covariance: str = "vi"  # "vi": the sweeps' covariances; "laplace": Laplace's
    # a diagonal posterior's variances: "mean-field" (the sweeps') or "laplace"
    # (the joint Laplace covariance's diagonal from variance_probes probes)
    diagonal_variance: str = "mean-field"
    variance_probes: int = 10

    @property
    def prior(self) -> DiagonalPrior:
        return DiagonalPrior(self.w_loc, self.w_scale, self.b_loc, self.b_scale)


class Fitted(NamedTuple):
    model: VeltorModel
    n_iter: int
    converged: bool
    distance: float
    variational_chol: np.ndarray | None = None  # the sweeps' covariance factors
    carried: carrying.Carried | None = None  # a stream's state after the fit or update


def fit_bytes(n: int, d: int, n_classes: int, settings: Settings, weights: bool) -> int:
    """_fit_bytes of these rows and settings."""
    return _fit_bytes(n, d, n_classes, settings.dtype, settings.covariance, bool(weights))


@functools.lru_cache(maxsize=256)  # a stream's calls ask the same sizes
def _fit_bytes(n: int, d: int, n_classes: int, dtype: type, covariance: str,
               weights: bool) -> int:
    """Bytes a fit or an update to convergence (fit_rows, update_rows) on n
    rows in memory of d features allocates besides the rows' own arrays:
    the core's sweeper (the rows in its blocked layout, their labels and
    weights, a prior and the state per class row, the sweeps' working
    memory), the driver's history (solver.history_bytes), the prior's and
    the final covariances, the Laplace approximation's (laplace_bytes), and
    a stream's carried state (Pi and H whole or as blocks, the Polya-Gamma
    precisions and the moments, kept and added to as new arrays) with the
    curvature pass's working memory. An exact integer, so that no size
    overflows."""
    m, d_aug = n_classes - 1, d + 1
    if m >= 2**62:
        return 2**63
    item = np.dtype(dtype).itemsize
    state = m * d_aug * (d_aug + 1) * item
    sweeper = int(_core.learning_bytes(n, d, m, dtype is np.float64))
    sweeper += (8 + item * weights) * n + 3 * state
    covariances = 3 * state
    if covariance == "laplace":
        covariances += laplace_bytes(n, m, d_aug)
    joint = is_joint(m, d_aug)
    precisions = (m * d_aug) ** 2 if joint else m * d_aug * d_aug
    # Pi and H, H^{-1} and Pi^{-1} when joint and the rows' roots of H (at
    # most LOW_RANK_MAX of its size in columns), A, the start's v part, the moments
    inverse = 3 * precisions if joint else 0
    carried = 8 * (2 * precisions + inverse + m * d_aug * d_aug + m * d_aug)
    carried += carrying.moments_bytes(n_classes, d)
    carry = 2 * carried + carrying.curvature_bytes(n, d_aug, m, joint)
    return sweeper + solver.history_bytes(state, item) + covariances + carry


def _newton(settings: Settings) -> bool:
    """The accelerated solver moves the means by Newton steps (sweeper)."""
    return settings.solver == "accelerated" and settings.tol > 0


def _drive(sweeper, settings: Settings, what: str, weighted: bool) -> solver.SolveResult:
    progress = solver.Progress(settings.verbose, settings.max_iter, what)
    try:
        return solver.solve(
            sweeper,
            solver=settings.solver,
            tol=settings.tol,
            max_iter=settings.max_iter,
            progress=progress,
            alpha=settings.learning_rate,
        )
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, settings.dtype, weighted) from None


def _factors(cov: np.ndarray, dtype: type, what: str) -> np.ndarray:
    """Cholesky factors of a stack of covariances (LinAlgError with advice)."""
    try:
        return _core.cholesky_factors(np.ascontiguousarray(cov), what)
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, dtype) from None


def _fresh(settings: Settings, d_aug: int) -> tuple[np.ndarray, np.ndarray]:
    """The fresh prior's mean and precision (d_aug, d_aug) as the carried
    state holds them: the working precision's values, in float64 (read-only,
    shared by the calls of the same prior)."""
    return _fresh_of(settings.prior, d_aug, settings.dtype)


@functools.lru_cache(maxsize=32)
def _fresh_of(prior: DiagonalPrior, d_aug: int, dtype: type) -> tuple[np.ndarray, np.ndarray]:
    mean0, prec0 = prior.vectors(d_aug, dtype)
    mean0, prec0 = mean0.astype(np.float64), np.diag(prec0.astype(np.float64))
    mean0.flags.writeable = prec0.flags.writeable = False
    return mean0, prec0


def fit_rows(
    rows,
    n_classes: int,
    settings: Settings,
    start=None,
    ref_class: int | None = None,
    carry: bool = False,
    declared: bool = False,
) -> Fitted:
    """A fit from the prior on a row source, or from start = (means,
    covariances) of the class rows (a warm start: the fixed point is the
    same). The reference class is `ref_class`, or else the class of largest
    total weight (the lowest index on ties). With `carry`, the fit is a
    stream's start: it ends with the carried state of its rows (Fitted.carried,
    `declared` kept in it), and a class without rows is not fitted but
    learnt from the rows' moments alone (carried.lone_classes)."""
    ref_class, non_ref = reference_layout(rows.class_totals(n_classes), ref_class)
    d_aug = rows.features + 1
    active = non_ref
    if carry:
        active = non_ref[rows.row_counts(n_classes)[non_ref] > 0]
    m = active.shape[0]
    priors = settings.prior.of_classes(m, d_aug, settings.dtype)
    start_mean, start_cov = (priors.mean, priors.cov) if start is None else start
    sweeper = None
    if m:
        sweeper = rows.sweeper(
            active,
            priors.mean,
            priors.prec,
            start_mean,
            start_cov,
            settings.learning_rate,
            _newton(settings),
        )
        result = _drive(sweeper, settings, f"{settings.name}.fit", rows.weights is not None)
    else:  # one class has rows: nothing to fit before others come
        result = solver.SolveResult(0, True, 0.0)
    hyper = Hyperparameters(
        n_classes=n_classes,
        label_base=0,
        **settings.prior._asdict(),
        rng_seed=settings.seed,
        learning_rate=settings.learning_rate,
        num_steps=max(result.n_iter, 1),
    )
    counts = rows.row_counts(n_classes)
    if not carry:
        chol, variational = final_factors(
            sweeper, rows, priors.prec, settings.covariance, settings.dtype
        )
        params = record.new_record(hyper, ref_class, non_ref, (sweeper.beta_mean, chol), counts)
        model = record.as_model(params)
        return Fitted(model, result.n_iter, result.converged, result.distance, variational)

    mean0, prec0 = _fresh(settings, d_aug)
    means = sweeper.beta_mean if m else np.zeros((0, d_aug), dtype=settings.dtype)
    covs = sweeper.beta_cov if m else np.zeros((0, d_aug, d_aug), dtype=settings.dtype)
    joint = is_joint(m, d_aug)
    if m:
        J, H, G = rows.curvature(means, covs, joint)
    else:
        J = H = np.zeros((0, 0)) if joint else np.zeros((0, d_aug, d_aug))
        G = np.zeros((0, d_aug, d_aug))
    moments = rows.moments(n_classes)
    # the start's v part, which the fold-ins after it scale as N_1 / N
    gradient = rows.likelihood_gradient(means, active) if m else np.zeros((0, d_aug))
    start_v = carrying.start_v_part(means, mean0, prec0, gradient, float(moments[0].sum()))
    carried = carrying.Carried(
        active.astype(np.int64), carrying.with_prior(J, prec0), carrying.with_prior(H, prec0),
        G + prec0, *moments, declared, start_v=start_v,
    )
    laplace = None
    if settings.covariance == "laplace" and m and joint:
        # H^{-1} is computed for the Laplace covariances anyway: kept, so that
        # the first fold-in follows it as later ones do
        laplace, inverse = inverse_of_hessian(carried.hessian, m, d_aug, settings.dtype)
        carried = carried._replace(inverse=inverse, inverse_rank=0)
    if m and joint and settings.forgetting == 1:  # for the small batches' solves after it
        carried = carried._replace(
            precision_inverse=carrying.precision_inverse_of(carried.precision)
        )
    posterior = _reported(carried, ref_class, means, covs, mean0, prec0, settings, laplace)
    params = record.new_record(hyper, ref_class, posterior[0], posterior[1:3], counts)
    model = record.as_model(params)
    return Fitted(
        model, result.n_iter, result.converged, result.distance, posterior[3], carried
    )


def _reported(carried, ref_class, means, covs, mean0, prec0, settings: Settings,
              laplace=None, sweeps_factors: bool = True) -> tuple:
    """(class list, means, covariance factors, the sweeps' factors) of the
    record after a fit or fold-in: the carried class rows' means and
    covariances (Laplace's of the carried Hessian, `laplace` when computed
    already, or the sweeps' own), then the classes without rows yet, learnt
    from the rows seen alone. Without `sweeps_factors` the sweeps' factors
    are computed only where the record reports them (None otherwise)."""
    dtype = settings.dtype
    m, d_aug = means.shape
    laplace_kept = settings.covariance == "laplace" and m
    variational = None
    if sweeps_factors or not laplace_kept:
        variational = _factors(covs, dtype, "final covariance")
    chol = variational
    if laplace_kept:
        chol = laplace
        if chol is None:
            chol = factors_of_hessian(carried.hessian, m, d_aug, carried.joint, dtype)
    n_classes = carried.counts.shape[0]
    if m == n_classes - 1:  # every class but the reference is a carried class row
        return carried.classes.copy(), means, chol, variational
    listed = np.zeros(n_classes, dtype=bool)
    listed[carried.classes] = True
    listed[ref_class] = True
    lone = np.flatnonzero(~listed).astype(np.int64)
    lone_mean, lone_cov = carrying.lone_classes(
        carried, ref_class, lone, means.astype(np.float64), mean0, prec0
    )
    lone_chol = _factors(lone_cov, dtype, "a class without rows").astype(dtype)
    return (
        np.concatenate([carried.classes, lone]),
        np.concatenate([means, lone_mean.astype(dtype)]),
        np.concatenate([chol, lone_chol]),
        None if variational is None else np.concatenate([variational, lone_chol]),
    )


def update_rows(
    model: VeltorModel,
    rows,
    settings: Settings,
    carried: carrying.Carried | None = None,
    grown: tuple[np.ndarray, int] | None = None,
) -> Fitted:
    """A batch folded into a stream: the record's means and the carried
    state (None: the record's own per-class precisions, carried.of_record)
    are the prior of the batch's fixed point, held fixed while the sweeps
    run over the new rows to the tolerance. grown = (class_map, n_classes):
    the record's class k is now class class_map[k] of n_classes (labels
    added where they sort). A class with rows in the batch that is neither
    the reference nor carried is added as a class row, learnt against the
    rows seen before through the carried moments."""
    params = model.params
    # the factors are read only for a stream without a carried state
    post = record.read_posterior(params, settings.dtype, factors=carried is None)
    counts = record.read_class_counts(params)
    n_classes, ref_class, non_ref = post.n_classes, post.ref_class, post.non_ref
    if carried is None:
        carried = carrying.of_record(non_ref, post.beta_cov_chol, n_classes, True)
    if grown is not None:
        class_map, n_classes = grown
        ref_class = int(class_map[ref_class])
        moved = np.zeros(n_classes, dtype=np.int64)
        moved[class_map] = counts
        counts = moved
        carried = carrying.remapped(carried, class_map, n_classes)
    d_aug = post.beta_mean.shape[1]
    dtype = settings.dtype
    mean0, prec0 = _fresh(settings, d_aug)
    m_old = carried.rows
    means_old = post.beta_mean[:m_old]
    h = carrying.balance(carried.precision, means_old.astype(np.float64, copy=False))
    if settings.forgetting < 1:
        carried, h = carrying.forgotten(carried, h, prec0, prec0 @ mean0, settings.forgetting)

    # class rows for the classes first seen in the batch
    batch_counts = rows.row_counts(n_classes)
    seen = batch_counts > 0
    seen[ref_class] = False
    seen[carried.classes] = False
    new = seen.nonzero()[0].astype(np.int64, copy=False)
    if new.shape[0]:
        carried = carrying.grown(carried, new.shape[0], d_aug, prec0)
        carried = carried._replace(classes=np.concatenate([carried.classes, new]))
        carried = carrying.laid_out(carried, d_aug)
        h = np.concatenate([h, np.tile(prec0 @ mean0, (new.shape[0], 1))])
    m = carried.rows
    added = np.arange(m) >= m_old if new.shape[0] else None
    past = None if added is None else carrying.past_rows(carried, ref_class, added)
    # the moments of a batch the Newton steps fold in are added in their call
    folds = bool(m) and past is None and _newton_folds(rows, settings, d_aug)
    moments_b = None if folds else rows.moments(n_classes)
    if moments_b is not None:
        batch_total = float(moments_b[0].sum())
    elif rows.weights is None:  # the rows' count
        batch_total = float(batch_counts.sum())
    else:
        batch_total = float(rows.class_totals(n_classes).sum())
    shift = carrying.start_shift(carried, batch_total)
    if shift is not None:  # the start's v part scaled from N_1 / N to N_1 / N'
        h = h + shift

    joint_laplace = settings.covariance == "laplace" and m and carried.joint
    rank = int(batch_counts.sum()) * m  # of the batch's term of H
    folded = None
    if folds:
        inverse = carried.inverse if joint_laplace and carrying.follows(carried, rank) else None
        given = carrying.precision_inverse_follows(carried, rank)
        folded = _newton_fold_in(
            rows, carried, h, inverse, carried.precision_inverse if given else None, settings
        )
    before = carried
    if folded is not None:
        means, covs, result, precisions, moments, (inverse, laplace, precision_inverse) = folded
        followed = {}
        if precision_inverse is not None:  # followed from the given one, or computed whole
            followed_rank = before.precision_inverse_rank if given else 0
            followed.update(precision_inverse=precision_inverse,
                            precision_inverse_rank=followed_rank + rank)
        if laplace is not None:  # H^{-1} followed the batch in the fold-in's call
            followed.update(inverse=inverse, inverse_rank=before.inverse_rank + rank)
        carried = carrying.after_batch(carried, *precisions, moments, **followed)
    else:
        result = solver.SolveResult(0, True, 0.0)
        means = np.zeros((0, d_aug), dtype=dtype)
        covs = np.zeros((0, d_aug, d_aug), dtype=dtype)
        if m:
            means, covs, result = _swept_fold_in(
                rows, carried, h, past, means_old, mean0, new.shape[0], settings
            )
            J, H, G = rows.curvature(means, covs, carried.joint)
            if past is not None:
                _, bound, J_past, H_past = carrying.past_terms(past, means, covs, carried.joint)
                J, H = J + J_past, H + H_past
                G = G + bound * added[:, None, None]
        else:  # the reference alone has rows so far
            J = H = carried.precision * 0.0
            G = carried.pg_precision * 0.0
        if moments_b is None:  # the Newton steps did not fold the batch in
            moments_b = rows.moments(n_classes)
        carried = carrying.added(carried, J, H, G, moments_b)
    if folded is None or laplace is None:
        laplace = None
        if joint_laplace:
            laplace, carried = _joint_laplace(before, carried, rows, means, rank, dtype)
    # (the sweeps' factors serve the over-confidence check of a fit alone)
    posterior = _reported(carried, ref_class, means, covs, mean0, prec0, settings, laplace,
                          sweeps_factors=False)
    new_params = record.updated_record(
        params, n_classes, posterior[0], posterior[1:3], counts + batch_counts,
        ref_class=ref_class,
    )
    model = record.as_model(new_params)
    return Fitted(
        model, result.n_iter, result.converged, result.distance, posterior[3], carried
    )


# A small batch's Newton steps stop once a step changes the means by less
# than this share of the tolerance: they shrink about quadratically, so the
# means are then far closer to the fixed point than tol (the sweeps stop
# within tol of it), for a step or so more.
NEWTON_TOL_SHARE = 1e-3


def _newton_folds(rows, settings: Settings, d_aug: int) -> bool:
    """Whether the Newton steps may fold the batch in: a row source with
    them, a tolerance (not a fixed number of sweeps) and a small batch
    (carrying.small_batch)."""
    return (
        hasattr(rows, "fold_in")
        and settings.tol > 0
        and carrying.small_batch(rows.X.shape[0], d_aug)
    )


def _newton_fold_in(rows, carried: carrying.Carried, h: np.ndarray, inverse: np.ndarray | None,
                    precision_inverse: np.ndarray | None, settings: Settings):
    """(means, covariances, SolveResult, (Pi, H, A) after the batch, the
    carried moments with the batch's added, (H^{-1} after it, the Laplace
    factors, Pi^{-1} after it)) of a small batch of
    rows in memory folded in by Newton steps in its logits
    (carrying.fold_in), H^{-1} (`inverse`, or None) followed by Woodbury's
    identity in the same call ((None, None) when not given, or when rounding
    has caught up with the updates), and a joint Pi's inverse likewise
    (`precision_inverse`, or None: computed whole first; None after when it
    cannot be followed; kept without forgetting), for rows the Newton steps
    may fold in (_newton_folds); or None where the sweeps fold the batch in:
    steps that did not converge within max_iter or could not be taken."""
    try:
        (means, covs, steps, converged, change, *precisions, inverse, laplace, precision_inverse,
         counts, sums, squares) = rows.fold_in(
            carried, h, inverse, precision_inverse, settings.forgetting == 1,
            settings.tol * NEWTON_TOL_SHARE, settings.max_iter,
        )
    except np.linalg.LinAlgError:
        return None  # the sweeps fold it in, and name what cannot be factorised
    if not converged:
        return None
    return (means, covs, solver.SolveResult(steps, True, change), precisions,
            (counts, sums, squares), (inverse, laplace, precision_inverse))


def _swept_fold_in(rows, carried: carrying.Carried, h: np.ndarray, past, means_old: np.ndarray,
                   mean0: np.ndarray, n_new: int, settings: Settings) -> tuple:
    """(means, covariances, SolveResult) of a batch folded in by the sweeps
    to the tolerance, with the carried prior (the rows seen before the
    `n_new` added class rows: `past`), from the last means (the fresh prior's
    for the added class rows) and covariances A_i^{-1}."""
    dtype = settings.dtype
    start_cov = _covariances(carried.pg_precision, dtype)
    start_mean = means_old
    if n_new:
        start_mean = np.concatenate([means_old, np.tile(mean0.astype(dtype), (n_new, 1))])
    core_prior = _core.CarriedPrior64 if dtype is np.float64 else _core.CarriedPrior32
    try:
        prior = core_prior(
            np.ascontiguousarray(carried.precision), np.ascontiguousarray(h),
            np.ascontiguousarray(carried.pg_precision), past,
        )
    except np.linalg.LinAlgError as error:
        raise linalg_hint(error, dtype) from None
    sweeper = rows.sweeper(
        carried.classes, None, None, start_mean, start_cov, settings.learning_rate,
        _newton(settings), carried=prior,
    )
    result = _drive(sweeper, settings, f"{settings.name}.partial_fit", rows.weights is not None)
    return sweeper.beta_mean, sweeper.beta_cov, result


def _joint_laplace(before: carrying.Carried, after: carrying.Carried, rows, means: np.ndarray,
                   rank: int, dtype: type) -> tuple[np.ndarray, carrying.Carried]:
    """(the Laplace covariance factors, the carried state `after` with its
    H^{-1}) after a fold-in whose rows add a term of rank `rank` to H:
    `before`'s H^{-1} updated by the rows' roots (Woodbury's identity) when
    it may follow them (carried.follows), else
    H^{-1} computed whole from `after`'s H (the factors then bit for bit
    those of factors_of_hessian)."""
    m, d_aug = means.shape
    if carrying.follows(before, rank):
        try:
            inverse = carrying.inverse_after(before.inverse, rows.hessian_roots(means))
            chol = factors_of_inverse(inverse, m, d_aug, dtype)
            return chol, after._replace(inverse=inverse, inverse_rank=before.inverse_rank + rank)
        except np.linalg.LinAlgError:
            pass  # rounding has caught up with the updates: computed whole
    chol, inverse = inverse_of_hessian(after.hessian, m, d_aug, dtype)
    return chol, after._replace(inverse=inverse, inverse_rank=0)


def _covariances(precisions: np.ndarray, dtype: type) -> np.ndarray:
    """The inverses of a stack of precisions (m, d_aug, d_aug), in dtype."""
    m, d_aug = precisions.shape[0], precisions.shape[-1]
    if not m:
        return np.zeros((0, d_aug, d_aug), dtype=dtype)
    L = factors_of_hessian(precisions, m, d_aug, False, np.float64)
    return (L @ L.transpose(0, 2, 1)).astype(dtype)


class Sampling(NamedTuple):
    """How draws from the posterior run: the draws kept over all chains (a
    multiple of the chains), the chains and each chain's warm-up."""

    n_draws: int
    n_chains: int
    warmup: int


class Sampled(NamedTuple):
    """Draws from the posterior and the fit they started from: `fitted`'s
    record holds the draws' means and per-class covariance factors (those of
    the fit's Laplace covariances where the draws are too few for one),
    `draws` (n_draws, K - 1, d_aug) the draws in the working precision, in
    the record's class order, and `run` the sampler's whole result (float64
    draws, diagnostics per chain)."""

    fitted: Fitted
    draws: np.ndarray
    run: PosteriorDraws


def sample_rows(
    rows: Rows, n_classes: int, settings: Settings, sampling: Sampling, ref_class: int | None = None
) -> Sampled:
    """Draws from the exact posterior of rows in memory under the fresh prior
    of `settings`, in float64 whatever its precision: a fit with Laplace
    covariances first (reference `ref_class`, None: fit_rows' choice), then
    NUTS from its means with its Laplace metric, seeded by settings.seed, its
    progress shown when settings.verbose > 0."""
    start = fit_rows(
        rows, n_classes, settings._replace(covariance="laplace"), ref_class=ref_class
    )
    params = start.model.params
    post = record.read_posterior(params, np.float64)
    priors = settings.prior.of_classes(post.non_ref.shape[0], rows.features + 1, np.float64)
    weights = None if rows.weights is None else rows.weights.astype(np.float64)
    run = sample_posterior(
        rows.X.astype(np.float64),
        rows.y0,
        weights,
        post.non_ref,
        post.ref_class,
        n_classes,
        priors.mean,
        priors.prec,
        post.beta_mean,
        post.beta_cov_chol,
        n_draws=sampling.n_draws,
        n_chains=sampling.n_chains,
        warmup=sampling.warmup,
        seed=settings.seed,
        verbose=settings.verbose,
    )
    mean, chol = draw_moments(run.draws, post.beta_cov_chol)
    dtype = settings.dtype
    moments = (mean.astype(dtype), chol.astype(dtype))
    counts = record.read_class_counts(params)
    new_params = record.updated_record(params, n_classes, post.non_ref, moments, counts)
    fitted = start._replace(model=record.as_model(new_params))
    return Sampled(fitted, run.draws.astype(dtype), run)
