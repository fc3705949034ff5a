"""partial_fit as a stream: one batch is the batch fit, fit followed by
partial_fit continues as the stream does, the fold-in against a NumPy
transcription (tests/online_reference.py), classes added mid-stream (sorted
where they fall, the record's indices consistent, learnt against the rows
seen), declared classes, the reference class, forgetting, model files and
Ctrl-C."""

import os
import signal
import threading

import numpy as np
import online_reference as ref
import pytest
from learning_helpers import problem, threads  # noqa: F401  (fixture)

sklearn = pytest.importorskip("sklearn")

from sklearn.metrics import log_loss  # noqa: E402

from veltor_pysdk.models.veltor_softmax import load, save  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import carried as carrying  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba  # noqa: E402
from veltor_pysdk.models.veltor_softmax.learning import (  # noqa: E402
    veltor_softmax_fit,
    veltor_softmax_update,
)


def means(est):
    return est.model_.params["beta_mean"]


def covs(est):
    L = est.model_.params["beta_cov_chol"]
    return L @ L.transpose(0, 2, 1)


def label_rows(est):
    """{label: (its posterior mean row)} of an estimator's record."""
    params = est.model_.params
    return {
        est.classes_[c].item(): params["beta_mean"][j]
        for j, c in enumerate(params["non_ref_classes"])
    }


def total_variation(p, q):
    return float(0.5 * np.abs(p - q).sum(axis=1).mean())


def clusters(n, seed, classes=4, spread=3.0):
    """Well-separated Gaussian clusters in 3-d, one per class."""
    rng = np.random.default_rng(seed)
    centres = spread * np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, -1, -1]])[:classes]
    y = rng.integers(0, classes, size=n)
    return centres[y] + rng.normal(size=(n, 3)), y


def assert_same_state(a, b):
    for key, value in a.model_.params.items():
        if key not in ("backend", "rng_seed"):  # the seed is drawn when random_state is None
            np.testing.assert_array_equal(value, b.model_.params[key], err_msg=key)
    for name in carrying.ARRAYS + ("start_v",):
        np.testing.assert_array_equal(
            getattr(a.carried_state_, name), getattr(b.carried_state_, name), err_msg=name
        )


# ---------------------------------------------------------------------------
# Where the stream must be exact
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("covariance", ["laplace", "vi"])
def test_one_batch_is_the_batch_fit_and_fit_then_partial_fit_is_the_stream(covariance):
    X, y = problem(300, 3, 3, seed=1)
    fitted = VeltorSoftmaxClassifier(covariance=covariance).fit(X[:200], y[:200])
    streamed = VeltorSoftmaxClassifier(covariance=covariance).partial_fit(X[:200], y[:200])
    assert_same_state(fitted, streamed)
    fitted.partial_fit(X[200:], y[200:])
    streamed.partial_fit(X[200:], y[200:])
    assert_same_state(fitted, streamed)


def test_the_stream_does_not_depend_on_the_thread_count(threads):
    """Enough rows for several pieces of the curvature pass and the moments,
    and a class added mid-stream: the same bits on 1 and 2 threads."""
    X, y = clusters(12000, seed=13)
    old = np.flatnonzero(y < 3)
    batches = [old[:5000], np.r_[old[5000:], np.flatnonzero(y == 3)]]
    streams = []
    for count in (1, 2):
        threads(count)
        est = VeltorSoftmaxClassifier()
        for rows in batches:
            est.partial_fit(X[rows], y[rows])
        streams.append(est)
    assert_same_state(*streams)


def test_the_fit_keeps_its_laplace_covariances():
    """The curvature pass gives the fit's Laplace Hessian bit for bit: the
    record is the Laplace covariances of the batch fit's means, as before."""
    from veltor_pysdk.models.veltor_softmax.engine.laplace import covariance_factors

    X, y = problem(400, 4, 4, seed=2)
    est = VeltorSoftmaxClassifier().fit(X, y)
    m, d_aug = means(est).shape
    prior = np.tile(np.diag([1.0] * 4 + [1 / 25]), (m, 1, 1))
    np.testing.assert_array_equal(
        est.model_.params["beta_cov_chol"], covariance_factors(X, means(est), None, prior)
    )


# ---------------------------------------------------------------------------
# The fold-in against the NumPy transcription
# ---------------------------------------------------------------------------


def reference_stream(batches, K, d, ref_class, w_scale=1.0, b_scale=5.0):
    P0 = np.diag([1 / w_scale**2] * d + [1 / b_scale**2])
    m0 = np.zeros(d + 1)
    stream = ref.start(P0, K, d, ref_class)
    for X, y0, w in batches:
        stream = ref.fold_in(stream, X, y0, w, P0, m0)
    return stream


@pytest.mark.parametrize("dtype, tol, rtol", [("float64", 1e-12, 1e-8), ("float32", 1e-6, 2e-3)])
def test_fold_in_matches_the_numpy_transcription(dtype, tol, rtol):
    """Three batches of four clusters, the last bringing class 3 for the
    first time (learnt against the rows seen through their moments), with
    row weights; the estimator's sweeps against Newton's method on the same
    equations, the later batches with the first batch's v part scaled: the
    means, the carried Pi, H, A, moments and the start's v part, and the
    record's Laplace covariances (blocks of H^{-1})."""
    X, y = clusters(260, seed=3, spread=1.5)
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=260)
    first = y < 3
    order = np.r_[np.flatnonzero(first)[:120], np.flatnonzero(first)[120:], np.flatnonzero(~first)]
    X, y, w = X[order], y[order], w[order]
    cuts = [(0, 120), (120, int(first.sum())), (int(first.sum()), 260)]
    late = np.r_[np.flatnonzero(y[cuts[2][0]:] == 3)[:30] + cuts[2][0],
                 np.arange(cuts[1][0], cuts[1][0] + 20)]
    batches = [(X[a:b], y[a:b], w[a:b]) for a, b in cuts[:2]] + [(X[late], y[late], w[late])]

    est = VeltorSoftmaxClassifier(tol=tol, max_iter=3000, dtype=dtype)
    for Xb, yb, wb in batches:
        est.partial_fit(Xb, yb, sample_weight=wb)
    np.testing.assert_array_equal(est.classes_, [0, 1, 2, 3])
    ref_class = int(est.model_.params["ref_class"])
    want = reference_stream(batches, 4, 3, ref_class)

    carried = est.carried_state_
    np.testing.assert_array_equal(carried.classes, want.classes)
    scale = np.abs(want.M).max()
    np.testing.assert_allclose(means(est), want.M, rtol=rtol, atol=rtol * scale)
    for name, got, expected in (("Pi", carried.precision, want.Pi),
                                ("H", carried.hessian, want.H),
                                ("A", carried.pg_precision, want.A)):
        np.testing.assert_allclose(got, expected, rtol=rtol, atol=rtol * np.abs(expected).max(),
                                   err_msg=name)
    moment_tol = 1e-12 if dtype == "float64" else 1e-6  # float32 rows and weights
    for got, expected in zip((carried.counts, carried.sums, carried.squares), want.moments):
        np.testing.assert_allclose(got, expected, rtol=moment_tol, atol=moment_tol * 100)
    # the first batch's v part, zeros for class 3's row added by the last
    assert not np.any(want.start_v[-1]) and not np.any(carried.start_v[-1])
    np.testing.assert_allclose(carried.start_v, want.start_v, rtol=rtol,
                               atol=rtol * np.abs(want.start_v).max())
    m, d_aug = want.M.shape
    H_inv = np.linalg.inv(want.H)
    blocks = np.stack([H_inv[i * d_aug:(i + 1) * d_aug, i * d_aug:(i + 1) * d_aug]
                       for i in range(m)])
    np.testing.assert_allclose(covs(est), blocks, rtol=10 * rtol, atol=10 * rtol * blocks.max())


@pytest.mark.parametrize("source, dtype, rtol", [("dense", np.float64, 1e-13),
                                                  ("dense", np.float32, 1e-13),
                                                  ("csr", np.float64, 1e-13)])
def test_the_starts_gradient_is_the_log_likelihoods(monkeypatch, source, dtype, rtol):
    """The log likelihood's gradient a stream's start keeps its v part with,
    in float64 from rows in the working precision, a few rows at a time,
    against sum_r w_r x_r (z_r - p_r) in NumPy; a class without a class row
    (the reference, here class 1) only in p."""
    import scipy.sparse

    X, y = clusters(50, seed=26)
    X = X.astype(dtype)
    w = np.random.default_rng(27).uniform(0.5, 2.0, size=50).astype(dtype)
    M = np.random.default_rng(28).normal(size=(3, 4))
    classes = np.array([0, 2, 3])
    monkeypatch.setattr(carrying, "GRADIENT_PIECE_BYTES", 7 * 8 * (4 + 6 * 4))  # 7 rows
    rows = scipy.sparse.csr_matrix(X) if source == "csr" else X
    got = carrying.likelihood_gradient(rows, y, w, M, classes)
    Xa = ref.augment(X.astype(np.float64))
    z = (y[:, None] == classes[None, :]).astype(np.float64)
    want = ((z - ref.probabilities(Xa, M)) * w.astype(np.float64)[:, None]).T @ Xa
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * np.abs(want).max())


# ---------------------------------------------------------------------------
# Small batches folded in by Newton steps in their logits
# ---------------------------------------------------------------------------


def stream_of(est):
    """The estimator's stream as the transcription holds it."""
    carried = est.carried_state_
    return ref.Stream(
        int(est.model_.params["ref_class"]), carried.classes,
        np.asarray(means(est), dtype=np.float64), carried.precision, carried.hessian,
        carried.pg_precision, ref.Moments(carried.counts, carried.sums, carried.squares),
        start_v=carried.start_v,
    )


@pytest.mark.parametrize(
    "dtype, rows, weighted, covariance, rtol",
    [("float64", 1, False, "laplace", 1e-9), ("float64", 3, True, "laplace", 1e-9),
     ("float64", 2, False, "vi", 1e-9), ("float32", 1, True, "laplace", 2e-4)],
)
def test_small_batches_fold_in_by_newton_steps_to_the_fixed_point(
    dtype, rows, weighted, covariance, rtol
):
    """After a fit, batches of at most LOW_RANK_MAX of d_aug rows, folded in
    by Newton steps in their logits (a few steps), against the transcription's fold-in from the
    same carried state: the means, Pi, H and A, the record's covariances
    (blocks of H^{-1}, which follows the batches, or the sweeps' own) and
    the moments."""
    X, y = problem(300, 12, 4, seed=31)
    w = np.random.default_rng(32).uniform(0.5, 2.0, size=300) if weighted else np.ones(300)
    tol = 1e-10 if dtype == "float64" else 1e-6
    est = VeltorSoftmaxClassifier(tol=tol, max_iter=500, covariance=covariance, dtype=dtype)
    est.fit(X[:200], y[:200])
    d_aug = X.shape[1] + 1
    assert carrying.small_batch(rows, d_aug)
    P0 = np.diag([1.0] * (d_aug - 1) + [1 / 25.0])
    rank = 0
    for a in range(200, 200 + 4 * rows, rows):
        Xb = X[a:a + rows].astype(dtype)
        want = ref.fold_in(stream_of(est), Xb.astype(np.float64), y[a:a + rows],
                           w[a:a + rows].astype(dtype).astype(np.float64), P0, np.zeros(d_aug))
        est.partial_fit(Xb, y[a:a + rows], sample_weight=w[a:a + rows] if weighted else None)
        assert est.n_iter_ <= 10
        scale = np.abs(want.M).max()
        np.testing.assert_allclose(means(est), want.M, rtol=rtol, atol=rtol * scale)
        carried = est.carried_state_
        for name, got, expected in (("Pi", carried.precision, want.Pi),
                                    ("H", carried.hessian, want.H),
                                    ("A", carried.pg_precision, want.A)):
            np.testing.assert_allclose(got, expected, rtol=rtol,
                                       atol=rtol * np.abs(expected).max(), err_msg=name)
        inverse = np.linalg.inv(want.Pi)  # followed by the small batches' solves
        np.testing.assert_allclose(carried.precision_inverse, inverse, rtol=rtol,
                                   atol=rtol * np.abs(inverse).max())
        for got, expected in zip((carried.counts, carried.sums, carried.squares), want.moments):
            np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-6)
        m = want.M.shape[0]
        if covariance == "laplace":
            rank += rows * m
            assert carried.inverse_rank == rank
            inverse = np.linalg.inv(want.H)
            expected = np.stack([inverse[i * d_aug:(i + 1) * d_aug, i * d_aug:(i + 1) * d_aug]
                                 for i in range(m)])
        else:
            expected = want.S
        np.testing.assert_allclose(covs(est), expected, rtol=10 * rtol,
                                   atol=10 * rtol * np.abs(expected).max())


def test_a_fold_in_whose_newton_steps_fail_is_swept_to_the_same_point(monkeypatch):
    """Newton steps that cannot be taken (a Jacobian that cannot be
    factorised) leave the batch to the sweeps: the same fixed point, within
    the tolerance."""
    from veltor_pysdk.models.veltor_softmax.engine import rows as row_sources

    X, y = problem(260, 6, 3, seed=33)
    newton = VeltorSoftmaxClassifier(tol=1e-8).fit(X[:200], y[:200])
    swept = VeltorSoftmaxClassifier(tol=1e-8).fit(X[:200], y[:200])
    newton.partial_fit(X[200:201], y[200:201])

    def fails(*args, **kwargs):
        raise np.linalg.LinAlgError("a Newton step's Jacobian is singular")

    monkeypatch.setattr(row_sources.Rows, "fold_in", fails)
    swept.partial_fit(X[200:201], y[200:201])
    assert swept.n_iter_ > newton.n_iter_
    scale = np.abs(means(newton)).max()
    np.testing.assert_allclose(means(swept), means(newton), rtol=1e-6, atol=1e-6 * scale)
    np.testing.assert_allclose(covs(swept), covs(newton), rtol=1e-6, atol=1e-9)


# ---------------------------------------------------------------------------
# H^{-1} followed through small batches (Woodbury's identity)
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_hessian_roots_are_the_batch_hessian(dtype):
    """V V^T against the NumPy transcription of the Laplace Hessian, with
    weights (one of them 0: its row is left out) and a row whose class is
    all but certain (p_ref near 0, where the roots' c is at its edge)."""
    rng = np.random.default_rng(20)
    X = rng.normal(size=(6, 4))
    X[5] *= 12.0
    M = rng.normal(size=(3, 5))
    w = np.array([1.0, 0.5, 0.0, 2.0, 1.5, 1.0])
    V = carrying.hessian_roots(X.astype(dtype), w.astype(dtype), M.astype(dtype))
    assert V.dtype == np.float64 and V.shape == (15, 5 * 3)
    Xr, Mr = X.astype(dtype).astype(np.float64), M.astype(dtype).astype(np.float64)
    want = ref.hessian(ref.augment(Xr), w, Mr)
    tol = 1e-13 if dtype == np.float64 else 1e-6  # float32 rounds the probabilities' logits
    np.testing.assert_allclose(V @ V.T, want, rtol=tol, atol=tol * np.abs(want).max())


def test_woodbury_matches_the_whole_inverse():
    rng = np.random.default_rng(21)
    A = rng.normal(size=(30, 30))
    H = A @ A.T + 30 * np.eye(30)
    V = rng.normal(size=(30, 4))
    got = carrying.inverse_after(np.linalg.inv(H), V)
    want = np.linalg.inv(H + V @ V.T)
    np.testing.assert_array_equal(got, got.T)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


@pytest.mark.parametrize("dtype, rtol", [("float64", 1e-9), ("float32", 2e-4)])
def test_the_inverse_follows_small_batches_and_is_computed_whole_otherwise(dtype, rtol):
    """A fit (which keeps the H^{-1} of its Laplace covariances), then
    batches of 1, 3 and 1 rows (H^{-1} follows them), a batch above
    LOW_RANK_MAX of the size (computed whole: the factors bit for bit those
    of H factorised), then one row again; at every step H^{-1} is the
    inverse of the carried H and the record's covariances its diagonal
    blocks, and forgetting drops it."""
    from veltor_pysdk.models.veltor_softmax.engine.laplace import factors_of_hessian

    X, y = problem(400, 12, 4, seed=22)
    est = VeltorSoftmaxClassifier(dtype=dtype).fit(X[:200], y[:200])
    m, d_aug = means(est).shape
    size = m * d_aug
    most = int(carrying.LOW_RANK_MAX * size / m)  # rows a followed batch may have (3)
    assert most >= 2 and (most + 2) * m <= carrying.REFRESH_RANK * size
    steps = [(200, 200, 0), (200, 201, m), (201, 201 + most, (most + 1) * m),
             (250, 251, (most + 2) * m), (260, 261 + most, 0), (300, 301, m)]
    for a, b, rank in steps:
        if b > a:
            est.partial_fit(X[a:b], y[a:b])
        carried = est.carried_state_
        assert carried.inverse_rank == rank
        H = carried.hessian
        want = np.linalg.inv(H)
        np.testing.assert_allclose(carried.inverse, want, rtol=rtol,
                                   atol=rtol * np.abs(want).max())
        blocks = np.stack([want[i * d_aug:(i + 1) * d_aug, i * d_aug:(i + 1) * d_aug]
                           for i in range(m)])
        np.testing.assert_allclose(covs(est), blocks, rtol=10 * rtol,
                                   atol=10 * rtol * np.abs(blocks).max())
        if rank == 0:
            np.testing.assert_array_equal(
                est.model_.params["beta_cov_chol"],
                factors_of_hessian(H, m, d_aug, True, np.dtype(dtype).type),
            )
    est.set_params(forgetting=0.9).partial_fit(X[301:302], y[301:302])
    assert est.carried_state_.inverse_rank == 0  # H blended: computed whole
    est.set_params(covariance="vi").partial_fit(X[302:303], y[302:303])
    assert est.carried_state_.inverse is None


@pytest.mark.parametrize("dtype, covariance", [("float64", "laplace"), ("float32", "vi")])
def test_the_precision_inverse_follows_small_batches_and_is_dropped_otherwise(dtype, covariance):
    """Pi^{-1}, with which small batches solve: a fit computes it, small
    batches follow it (its rank growing by theirs), a batch the sweeps fold
    in drops it and the next small batch computes it whole; at every step it
    is the inverse of the carried Pi (float64 whatever the precision; the
    means it gives are checked against the transcription above). Forgetting
    drops it for good: each Pi is blended, not updated."""
    X, y = problem(400, 12, 4, seed=22)
    est = VeltorSoftmaxClassifier(dtype=dtype, covariance=covariance).fit(X[:200], y[:200])
    m, d_aug = means(est).shape
    size = m * d_aug
    most = int(carrying.LOW_RANK_MAX * size / m)
    steps = [(200, 200, 0), (200, 201, m), (201, 201 + most, (most + 1) * m),
             (250, 251 + most, None), (300, 301, m), (301, 302, 2 * m)]
    for a, b, rank in steps:
        if b > a:
            est.partial_fit(X[a:b], y[a:b])
        carried = est.carried_state_
        if rank is None:
            assert carried.precision_inverse is None
            continue
        assert carried.precision_inverse_rank == rank
        assert carried.precision_inverse.dtype == np.float64
        np.testing.assert_allclose(carried.precision @ carried.precision_inverse, np.eye(size),
                                   rtol=0, atol=1e-10)
    est.set_params(forgetting=0.9).partial_fit(X[302:303], y[302:303])
    assert est.carried_state_.precision_inverse is None
    est.partial_fit(X[303:304], y[303:304])
    assert est.carried_state_.precision_inverse is None


@pytest.mark.parametrize("source", ["dask", "csr"])
def test_a_stream_on_dask_or_csr_rows_follows_the_inverse_as_in_memory(source):
    """Small batches on Dask partitions or as CSR rows update H^{-1} by the
    rows' roots as rows in memory do: the same batches followed (one row,
    rank m, from the fit's H^{-1} on) or computed whole (two rows, above
    LOW_RANK_MAX of the size), the same inverse and Laplace factors."""
    if source == "dask":
        dask_array = pytest.importorskip("dask.array")

        def convert(a):
            return dask_array.from_array(a, chunks=(1,) + a.shape[1:])  # a partition a row
    else:
        convert = pytest.importorskip("scipy.sparse").csr_matrix
    X, y = clusters(300, seed=24)
    params = dict(solver="sweeps", tol=0, max_iter=6)
    want = VeltorSoftmaxClassifier(**params).fit(X[:100], y[:100])
    got = VeltorSoftmaxClassifier(**params).fit(X[:100], y[:100])
    m = means(want).shape[0]
    for (a, b), rank in zip([(100, 101), (101, 102), (102, 104), (104, 105)], [m, 2 * m, 0, m]):
        want.partial_fit(X[a:b], y[a:b])
        got.partial_fit(convert(X[a:b]), y[a:b])
        assert want.carried_state_.inverse_rank == rank
        assert got.carried_state_.inverse_rank == rank
        inverse = want.carried_state_.inverse
        np.testing.assert_allclose(got.carried_state_.inverse, inverse, rtol=1e-9,
                                   atol=1e-9 * np.abs(inverse).max())
        np.testing.assert_allclose(covs(got), covs(want), rtol=1e-9,
                                   atol=1e-9 * np.abs(covs(want)).max())


def test_the_inverse_is_refreshed_when_the_rank_followed_reaches_the_size():
    X, y = clusters(400, seed=23)
    est = VeltorSoftmaxClassifier().fit(X[:100], y[:100])
    m, d_aug = means(est).shape
    ranks = []
    calls = int(carrying.REFRESH_RANK * d_aug) + 2  # one-row calls, m each, past the bound
    for r in range(100, 100 + calls):
        est.partial_fit(X[r:r + 1], y[r:r + 1])
        ranks.append(est.carried_state_.inverse_rank)
    assert max(ranks) <= carrying.REFRESH_RANK * m * d_aug
    assert ranks[0] == m and 0 in ranks  # the fit's H^{-1} followed, then a refresh
    np.testing.assert_allclose(est.carried_state_.inverse, np.linalg.inv(est.carried_state_.hessian),
                               rtol=1e-10, atol=1e-12)


def test_ready_rows_skip_the_checks_and_fold_in_the_same():
    """A C-contiguous array with labels all among the classes skips
    scikit-learn's checks: the same stream as lists (which take them), and
    what the checks refuse is still refused."""
    import copy

    X, y = problem(300, 4, 3, seed=25)
    ready = VeltorSoftmaxClassifier().fit(X[:200], y[:200])
    checked = copy.deepcopy(ready)
    for r in range(200, 204):
        ready.partial_fit(X[r:r + 1], y[r:r + 1])
        checked.partial_fit(X[r:r + 1].tolist(), y[r:r + 1].tolist())
    assert_same_state(ready, checked)
    bad = X[:2].copy()
    bad[1, 2] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        ready.partial_fit(bad, y[:2])
    with pytest.raises(ValueError, match="Unknown label type"):
        ready.partial_fit(X[:1], np.array([0.5]))
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        ready.partial_fit(X[:2], y[:3])


# ---------------------------------------------------------------------------
# Classes added mid-stream
# ---------------------------------------------------------------------------


def test_a_label_that_sorts_first_renames_the_classes_consistently():
    """Classes 'b', 'c' first; then 'd' (sorts last) and 'a' (sorts first):
    classes_ stays sorted, the record's reference, class rows and counts
    follow their labels, and each label's coefficients keep their rows."""
    X, y = clusters(600, seed=5)
    labels = np.array(["a", "b", "c", "d"])[y]
    est = VeltorSoftmaxClassifier()
    first = np.isin(labels, ["b", "c"])
    est.partial_fit(X[first][:150], labels[first][:150])
    np.testing.assert_array_equal(est.classes_, ["b", "c"])
    ref_label = est.classes_[int(est.model_.params["ref_class"])]
    before = label_rows(est)

    batch = np.r_[np.flatnonzero(labels == "d")[:40], np.flatnonzero(labels == "a")[:40],
                  np.flatnonzero(first)[150:190]]
    est.partial_fit(X[batch], labels[batch])
    params = est.model_.params
    np.testing.assert_array_equal(est.classes_, ["a", "b", "c", "d"])
    assert est.classes_[int(params["ref_class"])] == ref_label
    assert sorted(est.classes_[params["non_ref_classes"]].tolist() + [ref_label]) == list("abcd")
    seen = np.r_[np.flatnonzero(first)[:190], batch[:80]]
    counts = {label: int(np.sum(labels[seen] == label)) for label in "abcd"}
    assert dict(zip(est.classes_, params["class_counts"].tolist())) == counts
    np.testing.assert_array_equal(est.carried_state_.counts, [counts[c] for c in "abcd"])
    # the old class keeps its row: the new classes move it a little, not a lot
    after = label_rows(est)
    for label, row in before.items():
        assert np.abs(after[label] - row).max() < 0.5 * np.abs(row).max()
    # and its predictions: the column of each label is that label's
    probs = est.predict_proba(X[seen])
    assert np.mean(est.classes_[probs.argmax(1)] == labels[seen]) > 0.95


@pytest.mark.parametrize("labels", [np.array([10, 20, 30, 5]), np.array([1.0, 2.0, 3.0, -1.0])])
def test_numeric_labels_grow_and_predict(labels):
    X, y = clusters(500, seed=6)
    y_labels = labels[y]
    est = VeltorSoftmaxClassifier().partial_fit(X[y < 3][:200], y_labels[y < 3][:200])
    est.partial_fit(X[300:], y_labels[300:])
    np.testing.assert_array_equal(est.classes_, np.sort(labels))
    assert est.score(X, y_labels) > 0.95


def test_labels_that_cannot_join_the_classes_are_refused_by_name():
    X, y = problem(60, 2, 3, seed=2)
    est = VeltorSoftmaxClassifier().partial_fit(X, y)
    with pytest.raises(ValueError, match=r"labels \['new'\] that cannot be sorted together"):
        est.partial_fit(X[:2], np.array(["new", "new"]))
    text = VeltorSoftmaxClassifier().partial_fit(X, np.array(["a", "b", "c"])[y])
    with pytest.raises(ValueError, match=r"labels \[7\] that cannot be sorted together"):
        text.partial_fit(X[:2], np.array([7, 7]))
    np.testing.assert_array_equal(text.classes_, ["a", "b", "c"])
    with pytest.raises(ValueError, match="at least 2 classes on the first call"):
        VeltorSoftmaxClassifier().partial_fit(X[y == 0], y[y == 0])
    # text held as objects (a DataFrame's column) joins text held as str
    text.partial_fit(X[:2], np.array(["0", "a"], dtype=object))
    np.testing.assert_array_equal(text.classes_, ["0", "a", "b", "c"])


@pytest.mark.parametrize("covariance", ["laplace", "vi"])
def test_a_late_class_is_learnt_against_the_rows_seen(covariance):
    """500 rows of three clusters, then 50 rows of a fourth: near one fit on
    all 550 (total variation of the probabilities), where the class learnt
    from its own rows alone takes over the rows seen (as the model
    functions' update does)."""
    X, y = clusters(1100, seed=7)
    old = np.flatnonzero(y < 3)[:500]
    new = np.flatnonzero(y == 3)[:50]
    held = np.setdiff1d(np.arange(1100), np.r_[old, new])
    stream = VeltorSoftmaxClassifier(covariance=covariance).partial_fit(X[old], y[old])
    alone = VeltorSoftmaxClassifier(covariance=covariance).partial_fit(X[old], y[old])
    stream.partial_fit(X[new], y[new])
    batch = VeltorSoftmaxClassifier(covariance=covariance).fit(X[np.r_[old, new]], y[np.r_[old, new]])
    for rows in (old, held):
        assert total_variation(stream.predict_proba(X[rows]), batch.predict_proba(X[rows])) < 0.05
    # without the moments of the rows seen, the new class takes over
    alone.carried_state_ = alone.carried_state_._replace(
        counts=np.zeros(3), sums=np.zeros((3, 3)), squares=np.zeros((3, 3, 3)))
    alone.partial_fit(X[new], y[new])
    assert total_variation(alone.predict_proba(X[old]), batch.predict_proba(X[old])) > 0.3
    model = veltor_softmax_fit(X[old], y[old], 3, 0, 0.0, 1.0, 0.0, 5.0, 0, 1.0, 10)
    model = veltor_softmax_update(model, X[new], y[new])
    updated = veltor_softmax_predict_proba(model, X[old], 1, 0)
    assert total_variation(updated, batch.predict_proba(X[old])) > 0.3


def test_declared_classes_refuse_others_and_join_with_their_first_rows():
    """classes= on the first call: a label outside them is refused; a
    declared class without rows is not carried, and is given the rows
    seen's verdict (unlikely where they lie) until its first rows come."""
    X, y = clusters(800, seed=8)
    est = VeltorSoftmaxClassifier()
    est.partial_fit(X[y < 2][:200], y[y < 2][:200], classes=[0, 1, 2, 3])
    np.testing.assert_array_equal(est.carried_state_.classes, [1 - int(
        est.model_.params["ref_class"])])
    assert est.predict_proba(X[y < 2]).argmax(1).max() <= 1  # 2 and 3 never win there
    with pytest.raises(ValueError, match="label 7, which is not among the classes"):
        est.partial_fit(X[:3], np.array([0, 7, 1]))
    rows = np.r_[np.flatnonzero(y == 2)[:40], np.flatnonzero(y < 2)[200:240]]
    est.partial_fit(X[rows], y[rows])
    assert sorted(est.carried_state_.classes.tolist()) == sorted(
        set(range(3)) - {int(est.model_.params["ref_class"])})
    # near one fit on the rows seen (where class 3 does not exist), and class 3
    # still never wins
    seen = np.r_[np.flatnonzero(y < 2)[:200], rows]
    batch = VeltorSoftmaxClassifier().fit(X[seen], y[seen])
    probs = est.predict_proba(X[y < 3])
    assert probs[:, 3].max() < 0.01
    assert total_variation(probs[:, :3], batch.predict_proba(X[y < 3])) < 0.03


# ---------------------------------------------------------------------------
# The reference class
# ---------------------------------------------------------------------------


def test_the_reference_class_is_stated_or_the_first_batchs_most_frequent():
    X, y = problem(300, 3, 3, seed=9)
    labels = np.array(["x", "y", "z"])[y]
    counts = np.bincount(y[:100], minlength=3)
    default = VeltorSoftmaxClassifier().partial_fit(X[:100], labels[:100])
    assert int(default.model_.params["ref_class"]) == int(np.argmax(counts))
    least = ["x", "y", "z"][int(np.argmin(counts))]
    stated = VeltorSoftmaxClassifier(reference_class=least).partial_fit(X[:100], labels[:100])
    assert stated.classes_[int(stated.model_.params["ref_class"])] == least
    stated.partial_fit(X[100:], labels[100:])
    assert stated.classes_[int(stated.model_.params["ref_class"])] == least
    fitted = VeltorSoftmaxClassifier(reference_class=least).fit(X[:100], labels[:100])
    assert_same_state(fitted, VeltorSoftmaxClassifier(reference_class=least).partial_fit(
        X[:100], labels[:100]))
    with pytest.raises(ValueError, match=r"reference_class='w' is not among the classes"):
        VeltorSoftmaxClassifier(reference_class="w").fit(X, labels)
    # a declared class without rows yet may be the reference
    late_ref = VeltorSoftmaxClassifier(reference_class="z")
    late_ref.partial_fit(X[y < 2], labels[y < 2], classes=["x", "y", "z"])
    assert late_ref.classes_[int(late_ref.model_.params["ref_class"])] == "z"
    late_ref.partial_fit(X, labels)
    assert late_ref.score(X, labels) > 0.72  # one fit on these rows: 0.77; chance 0.4


# ---------------------------------------------------------------------------
# Forgetting
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("gamma", [1.0, 0.6, 0.05])
def test_partial_fit_starts_from_the_blended_carried_state(gamma):
    """A row of negligible weight leaves the fold-in at its prior: the carried
    precision Pi and balance Pi M blended towards the fresh prior's, g Pi +
    (1 - g) P0 and g Pi M + (1 - g) P0 m0, and the Laplace covariances those
    of the blended H."""
    X, y = problem(300, 3, 3, seed=12)
    settings = dict(w_loc=0.3, w_scale=0.8, b_loc=-0.2, b_scale=2.0, forgetting=gamma, tol=1e-12)
    est = VeltorSoftmaxClassifier(**settings).fit(X, y)
    carried = est.carried_state_
    P0 = np.diag([1 / 0.8**2] * 3 + [1 / 2.0**2])
    m0 = np.array([0.3, 0.3, 0.3, -0.2])
    P0_all = np.kron(np.eye(2), P0)
    Pi = gamma * carried.precision + (1 - gamma) * P0_all
    h = gamma * carried.precision @ means(est).ravel() + (1 - gamma) * np.tile(P0 @ m0, 2)
    H = gamma * carried.hessian + (1 - gamma) * P0_all
    est.partial_fit(X[:1], y[:1], sample_weight=[1e-200])
    np.testing.assert_allclose(means(est).ravel(), np.linalg.solve(Pi, h), rtol=1e-9, atol=1e-12)
    H_inv = np.linalg.inv(H)
    np.testing.assert_allclose(covs(est), [H_inv[:4, :4], H_inv[4:, 4:]], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(est.carried_state_.counts, gamma * carried.counts, rtol=1e-15)
    # N_1 and b_1 each a sum over the start's rows: N_1 b_1 / N blended by g
    np.testing.assert_allclose(est.carried_state_.start_v, gamma**2 * carried.start_v,
                               rtol=1e-15)


def test_forgetting_tracks_a_drifting_stream():
    """The boundary flips every 30 batches of 40 rows: with forgetting the
    stream follows the last regime, without it stays between the two."""
    rng = np.random.default_rng(1)
    forgetful = VeltorSoftmaxClassifier(forgetting=0.5)
    steady = VeltorSoftmaxClassifier()
    for t in range(120):
        X = rng.normal(size=(40, 2))
        sign = 1 if (t // 30) % 2 == 0 else -1
        y = (sign * X[:, 0] > 0).astype(int)
        forgetful.partial_fit(X, y)
        steady.partial_fit(X, y)
        L = forgetful.model_.params["beta_cov_chol"]
        sds = np.sqrt(np.einsum("kij,kij->ki", L, L))
        # P >= (1 - g) P0, so no sd can exceed the prior's / sqrt(1 - g)
        assert np.all(sds <= np.array([1.0, 1.0, 5.0]) / np.sqrt(0.5) * (1 + 1e-9))
    X = rng.normal(size=(500, 2))
    last = (X[:, 0] < 0).astype(int)
    # on the last regime: forgetting sharp (log-loss 0.16), the steady stream
    # near no information (0.55; one fit on all rows, half of each regime: 0.69)
    assert log_loss(last, forgetful.predict_proba(X)) < 0.25
    assert log_loss(last, steady.predict_proba(X)) > 0.45


# ---------------------------------------------------------------------------
# Model files, pickles and Ctrl-C
# ---------------------------------------------------------------------------


def test_model_files_keep_the_carried_state(tmp_path):
    X, y = clusters(400, seed=10)
    labels = np.array(["p", "q", "r", "s"])[y]
    est = VeltorSoftmaxClassifier().partial_fit(X[y < 3][:150], labels[y < 3][:150])
    path = os.path.join(tmp_path, "stream.veltor")
    save(est, path)
    back, kept = load(path), load(path)
    assert_same_state(est, back)
    assert back.carried_state_.declared is False
    for stream in (est, back):
        stream.partial_fit(X[150:], labels[150:])  # adds 's'
    assert_same_state(est, back)
    broken = est.carried_state_._replace(hessian=-est.carried_state_.hessian)
    est.carried_state_ = broken
    with pytest.raises(ValueError, match="carried_state_.hessian: a diagonal block is not"):
        save(est, path)
    est.carried_state_ = broken._replace(hessian=broken.hessian[:-1])
    with pytest.raises(ValueError, match="carried_state_.hessian must be a float64 array"):
        save(est, path)
    assert_same_state(load(path), kept)  # the file written before, untouched


@pytest.mark.parametrize(
    "field, broken, message",
    [("inverse", (0, 1), "carried_state_.inverse must be symmetric"),
     ("precision_inverse", (0, 0), "carried_state_.precision_inverse must be finite")],
)
def test_model_files_keep_the_inverse_or_compute_it_again(tmp_path, field, broken, message):
    """A file keeps H^{-1} and Pi^{-1} with their ranks, so that the stream
    continues as it would have; a file without one (of an earlier version)
    loads and continues with it computed whole; a broken one is refused."""
    X, y = clusters(300, seed=24)
    est = VeltorSoftmaxClassifier().fit(X[:200], y[:200])
    for r in (200, 201):
        est.partial_fit(X[r:r + 1], y[r:r + 1])
    rank = field + "_rank"
    assert getattr(est.carried_state_, rank) > 0
    path = os.path.join(tmp_path, "stream.veltor")
    save(est, path)
    back = load(path)
    np.testing.assert_array_equal(getattr(back.carried_state_, field),
                                  getattr(est.carried_state_, field))
    assert getattr(back.carried_state_, rank) == getattr(est.carried_state_, rank)
    older = load(path)
    older.carried_state_ = older.carried_state_._replace(**{field: None, rank: 0})
    save(older, path)
    older = load(path)
    assert getattr(older.carried_state_, field) is None
    for stream in (est, back, older):
        stream.partial_fit(X[202:203], y[202:203])
    assert_same_state(est, back)
    kept = getattr(est.carried_state_, field)
    np.testing.assert_array_equal(getattr(back.carried_state_, field), kept)
    # H^{-1} computed whole after the batch (rank 0), Pi^{-1} before it (the batch's rank)
    assert getattr(older.carried_state_, rank) == (0 if field == "inverse" else means(est).shape[0])
    np.testing.assert_allclose(getattr(older.carried_state_, field), kept, rtol=1e-9,
                               atol=1e-12 * np.abs(kept).max())
    np.testing.assert_allclose(covs(older), covs(est), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(means(older), means(est), rtol=1e-9, atol=1e-12)
    inverse = kept.copy()
    inverse[broken] = np.nan if field == "precision_inverse" else inverse[broken] + 1.0
    est.carried_state_ = est.carried_state_._replace(**{field: inverse})
    with pytest.raises(ValueError, match=message):
        save(est, path)


def test_a_file_without_the_start_v_part_continues_as_the_plain_jacobian(tmp_path):
    """A file whose carried state has no start's v part (written before it
    was kept) loads and continues without the correction, as the same
    stream with the part dropped, through the sweeps and the Newton steps;
    a broken part is refused."""
    X, y = clusters(300, seed=25)
    est = VeltorSoftmaxClassifier().fit(X[:200], y[:200])
    path = os.path.join(tmp_path, "stream.veltor")
    save(est, path)
    plain = load(path)
    plain.carried_state_ = plain.carried_state_._replace(start_v=None)
    save(plain, path)
    older = load(path)
    assert older.carried_state_.start_v is None
    for stream in (est, plain, older):
        stream.partial_fit(X[200:260], y[200:260])  # the sweeps
        stream.partial_fit(X[260:261], y[260:261])  # Newton steps
    assert_same_state(older, plain)
    assert np.abs(means(est) - means(plain)).max() > 1e-3 * np.abs(means(est)).max()
    est.carried_state_ = est.carried_state_._replace(start_v=est.carried_state_.start_v[:-1])
    with pytest.raises(ValueError, match="carried_state_.start_v must be a float64 array"):
        save(est, path)


def test_without_a_carried_state_partial_fit_continues_from_the_record():
    """An estimator of an earlier version (no carried state) continues from
    its record's per-class precisions and refuses new labels, as it did."""
    X, y = problem(300, 3, 3, seed=11)
    est = VeltorSoftmaxClassifier().fit(X[:200], y[:200])
    del est.carried_state_
    est.partial_fit(X[200:], y[200:])
    assert est.carried_state_ is not None and est.carried_state_.declared
    assert est.score(X, y) > 0.65  # one fit on all 300 rows: 0.70; chance 0.4
    with pytest.raises(ValueError, match="label 3, which is not among"):
        est.partial_fit(X[:1], [3])


def test_ctrl_c_leaves_the_stream_as_it_was():
    X, y = problem(20000, 30, 6, seed=12)
    est = VeltorSoftmaxClassifier(tol=0, max_iter=100000).partial_fit(X[:100], y[:100])
    model, carried = est.model_, est.carried_state_
    before = {name: getattr(carried, name).copy() for name in carrying.ARRAYS}
    timer = threading.Timer(0.5, lambda: signal.raise_signal(signal.SIGINT))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            est.partial_fit(X, np.r_[y[:-1], 6])
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert est.model_ is model and est.carried_state_ is carried
    for name, value in before.items():
        np.testing.assert_array_equal(getattr(carried, name), value)
    assert est.classes_.shape[0] == 6
