"""Diagonal (mean-field) posteriors for wide and sparse rows: the record
kind that holds them, and their fits, updates and predictions under the
estimator's settings.

A diagonal record holds the entries of the posterior record (``record``)
with ``beta_var`` (T (rows, d_aug): the variances of independent Gaussians
over each class row's coordinates, features then the bias) in place of
``beta_cov_chol``, and ``backend`` "pg_softmax_diagonal". Its class rows
are every class (``ref_class`` -1, no logit fixed at 0: the softmax over K
weight vectors, which the prior makes identifiable), or every class but a
reference one as in the dense record. The variances are the mean-field
fit's own, or (the settings' diagonal_variance "laplace") the diagonal of
the joint Laplace covariance at the fit's means, probed
(``diagonal_sweeps.laplace_variances``): the same entry either way. A fit
costs O(nnz) per class step and O(K d) memory beyond X; predictions cost
O(nnz K), the Monte Carlo ones drawing each row's logits from their
Gaussian of variance sum_j x_j^2 var_j. The design's functions keep the dense record and refuse
this one (``record.read_factors``).

The sweeps, their run to the tolerance (the core's solver) and the
predictions are ``diagonal_sweeps``': X is a scipy.sparse matrix (read as
CSR rows, ``csr``, never densified) or a dense array (its non-zeros taken as
CSR rows once).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ....veltor_io import VeltorModel
from .. import _core
from . import hyperparameters, prediction, record
from .arrays import real_array
from .hyperparameters import Hyperparameters
from .memory import MEMORY_PROBE_BYTES, require_memory

if TYPE_CHECKING:
    from .diagonal_sweeps import DiagonalPosterior

BACKEND = "pg_softmax_diagonal"

KEYS = tuple("beta_var" if key == "beta_cov_chol" else key for key in record.KEYS)

# Every class has a row: measured on the package corpus against a reference
# class (bench/wide/RESULTS.md).
REFERENCE = False

# An update whose batch has at most 1 / SMALL_BATCH of the rows behind the
# stored posterior (without forgetting, which leaves fewer rows' worth of
# precision than the counts say) takes the Laplace variances without
# probes: the stored precision plus the batch's curvature, coordinate by
# coordinate (the probes' control variate, veltor/diagonal.hpp), whose error
# falls with the batch's share of the curvature. On the wide
# synthetic set (bench/wide/RESULTS.md) batches of 0.6% and 2.5% of the rows
# gave variances a mean 0.2% and 0.4% below 200 probes' (10 probes: 0.06%
# and 0.07%), 99% of them within 4.7% and 8.4% (10 probes: 3.4% and 5.1%),
# in 1/12 to 1/40 of 10 probes' time; at 10% of the rows 1.7% below.
# Its sweeps are plain ones whatever the solver setting: from the stored
# posterior they contract fast, and Anderson's extrapolation over the 2 K c
# numbers of the state cost more than it saved (1,000 and 4,000 rows of the
# wide set: 6 plain sweeps in 0.59x and 0.75x the CPU time of 5 accelerated
# ones, ending nearer the fixed point, 1.7e-8 and 1.6e-7 against 3.2e-8
# and 2.6e-7 at tol 1e-4; bench/wide/RESULTS.md).
SMALL_BATCH = 32


def is_diagonal(params: Mapping[str, Any]) -> bool:
    """Whether a record holds a diagonal posterior (it has ``beta_var``)."""
    try:
        return "beta_var" in params
    except TypeError:  # not a record: its readers say so
        return False


def as_rows(X, dtype: type):
    """X as the sparse path reads it: a scipy.sparse matrix as it is, a
    dense 2-d array as CSR rows of its non-zeros (one pass, nnz values),
    after a memory check (csr_bytes)."""
    import scipy.sparse  # scipy: only where the sparse path runs

    if scipy.sparse.issparse(X):
        return X
    X = np.asarray(X)
    require_memory(csr_bytes(X, dtype), f"X of shape {X.shape} read as sparse rows")
    return scipy.sparse.csr_matrix(np.asarray(X, dtype=dtype))


def csr_bytes(X: np.ndarray, dtype: type, converted: bool = True) -> int:
    """Bytes of dense X's conversion to CSR rows (as_rows): its copy in
    `dtype` when it is of another type (and `converted`: by as_rows), then
    scipy's: the non-zeros' row and column indices (int64) and values, and
    the CSR arrays made from them. The non-zeros are counted, except in a
    view that repeats its values (a stride of 0, a broadcast), where every
    entry counts."""
    size = math.prod(X.shape)  # exact: Python ints
    item = np.dtype(dtype).itemsize
    copy = 0 if X.dtype == dtype or not converted else item * size
    if X.ndim != 2 or 0 in X.strides:
        nnz = size
    else:
        nnz = int(np.count_nonzero(X))
    rows = X.shape[0] if X.ndim else 0
    return copy + nnz * (2 * 8 + item) + nnz * (8 + item) + 8 * (rows + 1)


class Fitted(NamedTuple):
    model: VeltorModel
    n_iter: int
    converged: bool
    distance: float
    carried: None = None  # a diagonal stream continues from its record alone


def _record(hyper: Hyperparameters, posterior: DiagonalPosterior, counts) -> dict:
    params = record.new_record(
        hyper, posterior.ref_class, posterior.non_ref,
        (posterior.beta_mean, posterior.beta_var), counts,
    )
    params = {("beta_var" if key == "beta_cov_chol" else key): value
              for key, value in params.items()}
    params["backend"] = np.array(BACKEND, dtype=object)
    return params


def fit_rows(X, y0: np.ndarray, weights, n_classes: int, settings) -> Fitted:
    """A diagonal fit from the estimator's prior on rows X (sparse or
    dense), to the settings' tolerance."""
    from . import csr, diagonal_sweeps  # scipy: only where the sparse path runs

    X = csr.csr_parts(as_rows(X, settings.dtype), settings.dtype)  # converted once
    if settings.diagonal_variance == "laplace":
        diagonal_sweeps.require_laplace_memory(X, n_classes - int(REFERENCE), settings.dtype)
    result = diagonal_sweeps.fit_diagonal(
        X, y0, n_classes, reference=REFERENCE,
        sample_weight=weights, w_loc=settings.w_loc, w_scale=settings.w_scale,
        b_loc=settings.b_loc, b_scale=settings.b_scale,
        learning_rate=settings.learning_rate, tol=settings.tol,
        max_iter=settings.max_iter, dtype=settings.dtype,
        accelerated=settings.solver == "accelerated",
    )
    posterior = result.posterior
    if settings.diagonal_variance == "laplace":
        _, prior_prec = diagonal_sweeps.diagonal_prior(X.d, settings.dtype, *settings.prior)
        posterior = _with_laplace_variances(posterior, X, prior_prec, weights, settings)
    hyper = Hyperparameters(
        n_classes=n_classes, label_base=0, **settings.prior._asdict(),
        rng_seed=settings.seed, learning_rate=settings.learning_rate,
        num_steps=max(1, result.n_iter),
    )
    counts = _row_counts(y0, weights, n_classes)
    model = record.as_model(_record(hyper, posterior, counts))
    return Fitted(model, result.n_iter, result.converged, result.distance)


def update_rows(model: VeltorModel, X, y0: np.ndarray, weights, settings) -> Fitted:
    """The update of a diagonal record by new rows: the stored posterior is
    the prior of the whole update (after forgetting, which blends each
    precision and precision-weighted mean towards the fresh prior's).

    Without forgetting only the batch's columns and the biases change: the
    update runs on the stored posterior gathered there (on_batch_columns)
    and writes its result into copies of the stored arrays, whose other
    coordinates keep their means and variances bit for bit; its work beyond
    those copies is O(K c), c the batch's columns (the stored values are
    checked there, as a prediction's are: used_values). Forgetting changes
    every coordinate, and runs over all d + 1."""
    from . import csr, diagonal_sweeps  # scipy: only where the sparse path runs

    params = model.params
    forgetting = settings.forgetting < 1
    post = read_diagonal(params, record.stored_precision, values=forgetting)
    dtype = post.beta_mean.dtype.type
    X = csr.csr_parts(as_rows(X, dtype), dtype)  # converted once
    stored_counts = record.read_class_counts(params)
    whole = post
    if forgetting:
        post = _forgotten(post, record.read_prior(params), settings.forgetting)
    else:
        require_memory(2 * whole.beta_mean.nbytes + 8 * X.d, "a diagonal update's record")
        post, X, columns = on_batch_columns(whole, X)
        _check_values(post.beta_mean, post.beta_var)  # what the update reads
    if settings.diagonal_variance == "laplace":
        diagonal_sweeps.require_laplace_memory(X, post.beta_mean.shape[0], dtype)
    small = not forgetting and X.n * SMALL_BATCH <= stored_counts.sum()
    result = diagonal_sweeps.update_diagonal(
        post, X, y0, sample_weight=weights,
        learning_rate=settings.learning_rate, tol=settings.tol, max_iter=settings.max_iter,
        accelerated=settings.solver == "accelerated" and not small,
    )
    posterior = result.posterior
    if settings.diagonal_variance == "laplace":  # the prior: the stored posterior's
        probes = 0 if small else settings.variance_probes
        posterior = _with_laplace_variances(posterior, X, 1.0 / post.beta_var, weights, settings,
                                            probes)
    if not forgetting:
        posterior = _scattered(whole, posterior, columns)
    counts = stored_counts + _row_counts(y0, weights, post.n_classes)
    new = dict(params)
    new["beta_mean"] = posterior.beta_mean
    new["beta_var"] = posterior.beta_var
    new["class_counts"] = counts
    return Fitted(record.as_model(new), result.n_iter, result.converged, result.distance)


def on_batch_columns(post: DiagonalPosterior, X) -> tuple[DiagonalPosterior, Any, np.ndarray]:
    """(the posterior on the columns rows X use and the bias, X's rows over
    those columns, renumbered 0 .. c - 1 in order, and the columns with d
    last): an update on them is the update on all d + 1 coordinates at
    those coordinates, as the core's sweeps and Laplace variances number
    only the columns some row uses, in the same order (the other
    coordinates have no data term)."""
    d = X.d
    outside = np.flatnonzero((X.indices < 0) | (X.indices >= d))
    if outside.size:  # the core's refusal of the rows
        e = int(outside[0])
        raise IndexError(f"X's indices[{e}] = {X.indices[e]} is out of range for {d} columns")
    number = np.zeros(d, dtype=np.int64)  # the core's numbering (CsrRows' compact copy)
    number[X.indices] = 1  # explicit zeros name their column too
    used = np.flatnonzero(number)
    number[used] = np.arange(used.size)
    local = number[X.indices].astype(X.indices.dtype, copy=False)
    columns = np.append(used, d)
    gathered = post._replace(beta_mean=np.take(post.beta_mean, columns, axis=1),  # C order
                             beta_var=np.take(post.beta_var, columns, axis=1))
    return gathered, X._replace(indices=local, d=int(used.size)), columns


def _scattered(whole: DiagonalPosterior, part: DiagonalPosterior,
               columns: np.ndarray) -> DiagonalPosterior:
    """Copies of whole's means and variances with part's at `columns`: the
    stored arrays are left as they are for any reader that holds them."""
    mean, var = whole.beta_mean.copy(), whole.beta_var.copy()
    mean[:, columns] = part.beta_mean
    var[:, columns] = part.beta_var
    return whole._replace(beta_mean=mean, beta_var=var)


def _with_laplace_variances(posterior: DiagonalPosterior, X, prior_prec, weights,
                            settings, probes: int | None = None) -> DiagonalPosterior:
    """The posterior with the joint Laplace covariance's diagonal for its
    variances (diagonal_sweeps.laplace_variances) from `probes` probes (the
    settings' variance_probes by default), their signs from the settings'
    seed."""
    from . import diagonal_sweeps  # scipy: only where the sparse path runs

    var, _ = diagonal_sweeps.laplace_variances(
        posterior, X, prior_prec, sample_weight=weights,
        probes=settings.variance_probes if probes is None else probes, seed=settings.seed,
    )
    return posterior._replace(beta_var=var)


def _forgotten(post: DiagonalPosterior, prior, g: float) -> DiagonalPosterior:
    """P <- g P + (1 - g) P0 and P m <- g P m + (1 - g) P0 m0, per coordinate."""
    from . import diagonal_sweeps  # scipy: only where the sparse path runs

    d = post.beta_mean.shape[1] - 1
    mean0, prec0 = diagonal_sweeps.diagonal_prior(d, post.beta_mean.dtype, *prior)
    prec = 1.0 / post.beta_var
    new_prec = g * prec + (1 - g) * prec0
    new_mean = (g * prec * post.beta_mean + (1 - g) * prec0 * mean0) / new_prec
    dtype = post.beta_mean.dtype
    return post._replace(beta_mean=new_mean.astype(dtype), beta_var=(1.0 / new_prec).astype(dtype))


def _row_counts(y0, weights, n_classes: int) -> np.ndarray:
    rows = y0 if weights is None else y0[weights > 0]
    return np.bincount(rows, minlength=n_classes).astype(np.int64)


def read_diagonal(params: Mapping[str, Any], dtype, values: bool = True) -> DiagonalPosterior:
    """The posterior of a diagonal record, checked (ValueError naming the
    entry): n_classes, ref_class (-1, or a class), non_ref_classes (one
    distinct class per row, every class but the reference), beta_mean and
    beta_var (rows, d_aug), finite, the variances > 0 (with `values`; a
    prediction checks the coordinates its rows use: used_values); in
    `dtype`, a type or a rule of the stored means."""
    from . import diagonal_sweeps  # scipy: only where the sparse path runs

    n_classes = record.read_int(params, "n_classes")
    ref_class = record.read_int(params, "ref_class")
    non_ref = record.read_int_array(params, "non_ref_classes")
    beta_mean = real_array(params["beta_mean"], "beta_mean")
    working = dtype(beta_mean) if callable(dtype) and not isinstance(dtype, type) else dtype
    beta_mean = np.ascontiguousarray(beta_mean, dtype=working)
    beta_var = np.ascontiguousarray(real_array(params["beta_var"], "beta_var"), dtype=working)
    if beta_mean.ndim != 2 or beta_mean.shape[1] < 1:
        raise ValueError(f"beta_mean must have shape (rows, d_aug), got {beta_mean.shape}")
    rows = beta_mean.shape[0]
    if beta_var.shape != beta_mean.shape:
        raise ValueError(
            f"beta_var has shape {beta_var.shape} but beta_mean has shape {beta_mean.shape}"
        )
    if n_classes < 2:
        raise ValueError(f"n_classes must be >= 2, got {n_classes}")
    if not (ref_class == -1 or 0 <= ref_class < n_classes):
        raise ValueError(f"ref_class {ref_class} must be -1 or in [0, {n_classes})")
    expected = n_classes - (ref_class >= 0)
    if non_ref.shape != (rows,) or rows != expected:
        raise ValueError(
            f"non_ref_classes has shape {non_ref.shape} and beta_mean {rows} rows: "
            f"expected {expected}, one per class"
            + ("" if ref_class < 0 else " but the reference")
        )
    if (non_ref.size and (non_ref.min() < 0 or non_ref.max() >= n_classes)) or np.any(
        non_ref == ref_class
    ) or np.count_nonzero(np.bincount(non_ref)) != rows:
        raise ValueError("non_ref_classes must name each class but the reference once")
    post = diagonal_sweeps.DiagonalPosterior(beta_mean, beta_var, non_ref, ref_class, n_classes)
    if values:
        _check_values(post.beta_mean, post.beta_var)
    return post


def _check_values(beta_mean: np.ndarray, beta_var: np.ndarray) -> None:
    if not np.all(np.isfinite(beta_mean)):
        raise ValueError("beta_mean must be finite")
    if not (np.all(np.isfinite(beta_var)) and np.all(beta_var > 0)):
        raise ValueError("beta_var must be finite and > 0")


def used_values(post: DiagonalPosterior, rows) -> None:
    """read_diagonal's checks of the values on the coordinates sparse rows
    use, their columns and the bias: all a prediction of them reads (a
    one-row prediction then costs O(nnz K), not O(K d))."""
    d = post.beta_mean.shape[1] - 1
    if rows.nnz >= d:
        _check_values(post.beta_mean, post.beta_var)
        return
    used = np.append(rows.indices, d)  # a column named twice is checked twice
    _check_values(post.beta_mean[:, used], post.beta_var[:, used])


def check_record(params: Mapping[str, Any]) -> None:
    """ValueError naming the entry when ``params`` is not a diagonal record
    that a fit or an update writes (the model files' check): its keys, the
    posterior (read_diagonal, in its own precision, float32 or float64),
    label_base, the prior and the damping, num_steps and the counts."""
    missing = [key for key in KEYS if key not in params]
    if missing:
        raise ValueError(f"a diagonal record needs {', '.join(missing)}")
    types = [np.asarray(params[key]).dtype.type for key in ("beta_mean", "beta_var")]
    if types[0] is not types[1] or types[0] not in (np.float32, np.float64):
        raise ValueError("beta_mean and beta_var must be of one precision, float32 or float64")
    post = read_diagonal(params, types[0])
    hyperparameters.check_label_base(record.read_int(params, "label_base"))
    prior = record.read_prior(params)
    hyperparameters.check_finite("w_loc", prior.w_loc)
    hyperparameters.check_finite("b_loc", prior.b_loc)
    hyperparameters.check_scale("w_scale", prior.w_scale)
    hyperparameters.check_scale("b_scale", prior.b_scale)
    hyperparameters.check_rate("learning_rate", record.read_float(params, "learning_rate"))
    hyperparameters.check_num_steps(record.read_int(params, "num_steps"))
    counts = record.read_class_counts(params)
    if counts.shape != (post.n_classes,) or (counts.size and counts.min() < 0):
        raise ValueError(f"class_counts must hold {post.n_classes} counts >= 0")


# ---------------------------------------------------------------------------
# Predictions: X checked by the caller (sparse or dense, the record's features)
# ---------------------------------------------------------------------------


def probabilities(params: Mapping[str, Any], X, num_samples: int) -> np.ndarray:
    """(n, K) probabilities at the means (num_samples 1) or averaged over
    num_samples draws of each row's logits, from the record's seed."""
    probs = _stored_prediction(_core.diagonal_predict_stored, params, X, num_samples, None)
    if probs is not None:
        return probs
    from . import diagonal_sweeps  # scipy: only where the sparse path runs

    post = read_diagonal(params, record.stored_precision, values=False)
    seed = record.read_int(params, "rng_seed")
    rows = as_rows(X, post.beta_mean.dtype.type)
    used_values(post, rows)
    return diagonal_sweeps.predict_proba_diagonal(post, rows, num_samples, seed)


def label_draws(params: Mapping[str, Any], X, n_draws: int, seed: int) -> np.ndarray:
    """(n_draws, n) class indices, each draw's from one draw of the weights
    (-1 where a row's probabilities are NaN)."""
    drawn = _stored_prediction(_core.diagonal_predict_labels_stored, params, X, n_draws, seed)
    if drawn is not None:
        return drawn[0]
    from . import diagonal_sweeps  # scipy: only where the sparse path runs

    post = read_diagonal(params, record.stored_precision, values=False)
    rows = as_rows(X, post.beta_mean.dtype.type)
    used_values(post, rows)
    return diagonal_sweeps.sample_labels_diagonal(post, rows, n_draws, seed)


def _stored_prediction(predict_stored, params, X, num_samples: int, seed):
    """The prediction of CSR rows from a small record of the plain kind a
    fit stores, in one core call (diagonal_predict_stored or
    diagonal_predict_labels_stored: the record read and checked there,
    bitwise the general path's result), from `seed` or, when it is None,
    the record's rng_seed. None for other rows, and when the core declines
    the call: the general path then reads and checks the record, naming
    what is wrong."""
    if getattr(X, "format", None) != "csr" or num_samples >= 2**62:
        return None
    data, indices, indptr = X.data, X.indices, X.indptr
    if not (
        type(data) is np.ndarray
        and data.dtype.type in (np.float32, np.float64)
        and data.dtype.isnative
        and indices.dtype.type in (np.int32, np.int64)
        and indices.dtype.isnative
        and indptr.dtype == indices.dtype
        and data.flags.c_contiguous
        and indices.flags.c_contiguous
        and indptr.flags.c_contiguous
    ):
        return None
    n, d = X.shape
    return predict_stored(
        data, indices, indptr, n, d, params, num_samples, seed, MEMORY_PROBE_BYTES
    )


def logits(params: Mapping[str, Any], X) -> np.ndarray:
    """(n, K) posterior-mean logits (the reference class's column 0 when
    there is one)."""
    post = read_diagonal(params, record.stored_precision, values=False)
    rows = as_rows(X, post.beta_mean.dtype.type)
    used_values(post, rows)
    out = np.zeros((rows.shape[0], post.n_classes), dtype=post.beta_mean.dtype)
    mean = post.beta_mean
    out[:, post.non_ref] = np.asarray(rows @ mean[:, :-1].T) + mean[:, -1]
    return out


def class_rows(params: Mapping[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """(coef (K, d), intercept (K,)) of the means."""
    post = read_diagonal(params, record.stored_precision)
    return prediction.class_rows_of(post.beta_mean, post.non_ref, post.n_classes)
