"""Sparse rows (the ``diagonal_sweeps`` and ``sparse`` modules and the core's
CSR pieces): the diagonal sweeps against their NumPy transcription
(diagonal_reference.py), and their runs to a tolerance against the rule's
(solver_reference.py); the
full-covariance sweeper over CSR rows against the dense one; the CSR forms a
caller may pass; refusals of malformed CSR arrays and of sizes that cannot
fit; predictions under a diagonal posterior against the dense predictions
and a transcription; thread-count independence, the GIL and Ctrl-C."""

import numpy as np
import pytest
import scipy.sparse
from diagonal_reference import NumpyDiagonalSweeper
from gil import python_runs_during
from interrupting import interrupted_call
from solver_reference import solve as reference_solve
from sweep_reference import NumpySweeper

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps, sparse
from veltor_pysdk.models.veltor_softmax.engine.sweeper import Sweeper

RTOL = {np.float32: 2e-4, np.float64: 1e-10}


def sparse_problem(n, d, K, *, density=0.1, seed=0, empty_rows=0):
    """Rows with about density * d non-zeros (standard normal values, some
    columns never used), labels drawn from a softmax model with random
    weights, and `empty_rows` rows without any non-zero."""
    rng = np.random.default_rng(seed)
    X = scipy.sparse.random_array((n, d), density=density, format="csr", rng=rng,
                                  data_sampler=rng.standard_normal)
    X = X.tolil()
    X[:, d // 3] = 0  # a column no row uses
    X[:empty_rows] = 0
    X = scipy.sparse.csr_array(X)
    X.eliminate_zeros()
    W = 1.5 * rng.normal(size=(d + 1, K))
    logits = X @ W[:d] + W[d]
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(np.int64)
    return X, y


def diagonal_arguments(X, y, K, dtype, *, weights=None, priors="shared", seed=0,
                       reference=True):
    n, d = X.shape
    rng = np.random.default_rng(seed + 1)
    non_ref = np.arange(1 if reference else 0, K, dtype=np.int64)
    m = len(non_ref)
    if priors == "shared":
        prior_mean, prior_prec = diagonal_sweeps.diagonal_prior(d, dtype, 0.1, 1.0, -0.2, 5.0)
    else:
        prior_mean = (0.3 * rng.normal(size=(m, d + 1))).astype(dtype)
        prior_prec = rng.uniform(0.5, 3.0, size=(m, d + 1)).astype(dtype)
    w = None
    if weights == "random":
        w = rng.uniform(0.0, 3.0, size=n)
        w[rng.random(n) < 0.2] = 0.0
    return dict(
        labels=y, weights=w, non_ref=non_ref, prior_mean=prior_mean, prior_prec=prior_prec,
        beta_mean=np.ascontiguousarray(np.broadcast_to(prior_mean, (m, d + 1)), dtype=dtype),
        beta_var=np.ascontiguousarray(np.broadcast_to(1.0 / prior_prec, (m, d + 1)), dtype=dtype),
    )


def run_diagonal(X, args, dtype, sweeps, **options):
    sweeper = diagonal_sweeps.DiagonalSweeper(X, **args, dtype=dtype, **options)
    for _ in range(sweeps):
        sweeper.sweep()
    return sweeper.placed(args["beta_mean"], args["beta_var"])


def assert_close(actual, expected, dtype):
    assert actual.dtype == np.dtype(dtype)
    scale = float(np.max(np.abs(expected)))
    np.testing.assert_allclose(actual, expected, rtol=RTOL[dtype], atol=RTOL[dtype] * scale)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "n, d, K, weights, priors, options",
    [
        (300, 40, 3, None, "shared", dict(alpha=1.0)),
        (300, 40, 4, "random", "per class", dict(alpha=0.8)),
        (257, 25, 3, "random", "shared", dict(alpha=0.7, iterations=0)),  # variances alone
        (400, 30, 5, None, "per class", dict(alpha=1.0, iterations=50, tolerance=0.0)),
        (300, 30, 4, "random", "per class", dict(alpha=0.9, iterations=2, coordinate_wise=True)),
        (3000, 20, 3, "random", "shared", dict(alpha=1.0, min_piece_rows=64)),  # many pieces
        (300, 30, 4, "random", "per class", dict(alpha=0.9, newton=True)),
        (500, 40, 3, None, "shared", dict(alpha=1.0, newton=True, iterations=30, tolerance=0.0)),
        (300, 30, 4, "random", "per class", dict(alpha=1.0, reference=False)),
        (400, 25, 3, None, "shared", dict(alpha=0.8, newton=True, reference=False)),
    ],
)
def test_the_diagonal_sweeps_follow_the_numpy_transcription(dtype, n, d, K, weights, priors,
                                                            options):
    X, y = sparse_problem(n, d, K, empty_rows=3)
    X = X.astype(dtype)
    args = diagonal_arguments(X, y, K, dtype, weights=weights, priors=priors,
                              reference=options.get("reference", True))
    mean, var = run_diagonal(X, args, dtype, sweeps=5, **options)
    options.pop("min_piece_rows", None)
    ref = NumpyDiagonalSweeper(X.toarray(), **args, **options)
    for _ in range(5):
        ref.sweep()
    ref_mean, ref_var = ref.placed(args["beta_mean"], args["beta_var"])
    m = K - 1 if options.get("reference", True) else K
    assert mean.shape == (m, d + 1) and var.shape == (m, d + 1)
    assert_close(mean, ref_mean, dtype)
    assert_close(var, ref_var, dtype)
    # the column no row uses keeps its prior
    np.testing.assert_array_equal(mean[:, d // 3], args["beta_mean"][:, d // 3])


def test_a_fit_to_tolerance_reaches_the_fixed_point_of_the_exact_step():
    """Inexact solves (a few conjugate-gradient products per step) and
    exact ones (solved to rounding) have the same fixed point; the
    coordinate-wise solves too."""
    X, y = sparse_problem(600, 50, 4, density=0.08, seed=3)
    fits = [
        diagonal_sweeps.fit_diagonal(X, y, tol=1e-9, max_iter=2000, **options)
        for options in (dict(iterations=2, tolerance=0.1), dict(iterations=200, tolerance=0.0),
                        dict(iterations=3, coordinate_wise=True))
    ]
    assert all(fit.converged for fit in fits)
    for fit in fits[1:]:
        np.testing.assert_allclose(fit.posterior.beta_mean, fits[0].posterior.beta_mean,
                                   rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(fit.posterior.beta_var, fits[0].posterior.beta_var, rtol=1e-6)


@pytest.mark.parametrize("reference", [True, False])
@pytest.mark.parametrize(
    "accelerated, tol, alpha", [(True, 1e-8, 1.0), (True, 1e-6, 0.8), (False, 1e-5, 0.9)]
)
@pytest.mark.parametrize(
    "history",
    [
        None,  # the diagonal runs' own: the last 3 steps, stored in float
        (5, False, False),  # the full covariances': the last 5, in double
        (2, True, False),  # the means alone
    ],
)
def test_a_run_to_tolerance_follows_the_numpy_transcription_of_the_rule(accelerated, tol, alpha,
                                                                       reference, history):
    """The core's solver moves a diagonal sweeper as the stopping rule and
    Anderson's extrapolation with the given history say: the same sweeps,
    verdict and state as the rule's NumPy transcription driving a twin."""
    X, y = sparse_problem(500, 40, 4, density=0.1, seed=6)
    args = diagonal_arguments(X, y, 4, np.float64, weights="random", reference=reference)
    options = dict(alpha=alpha, reference=reference, iterations=3)
    core = diagonal_sweeps.DiagonalSweeper(X, **args, **options, history=history)
    sweeps, converged, distance = core.solve(accelerated, tol, 400, alpha, None)
    twin = diagonal_sweeps.DiagonalSweeper(X, **args, **options)
    memory, means_only, single = (3, False, True) if history is None else history
    expected = reference_solve(twin, tol, 400, alpha, accelerated, memory=memory,
                               means_only=means_only,
                               history=np.float32 if single else np.float64)
    assert (sweeps, converged) == expected[:2] and converged
    np.testing.assert_allclose(distance, expected[2], rtol=1e-4)
    scale = np.abs(twin.beta_mean).max()
    np.testing.assert_allclose(core.beta_mean, twin.beta_mean, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(core.beta_var, twin.beta_var, rtol=1e-10)


def test_a_float32_run_reaches_the_float64_fixed_point():
    X, y = sparse_problem(500, 40, 4, density=0.1, seed=6)
    fits = {dtype: diagonal_sweeps.fit_diagonal(X, y, tol=1e-5, dtype=dtype)
            for dtype in (np.float32, np.float64)}
    assert all(fit.converged for fit in fits.values())
    expected = fits[np.float64].posterior
    got = fits[np.float32].posterior
    assert got.beta_mean.dtype == np.float32
    scale = np.abs(expected.beta_mean).max()
    np.testing.assert_allclose(got.beta_mean, expected.beta_mean, rtol=0, atol=1e-4 * scale)
    np.testing.assert_allclose(got.beta_var, expected.beta_var, rtol=1e-3)


def csr_forms(X):
    """The same matrix as a caller may give it, each in the form named."""
    coo = X.tocoo()
    rng = np.random.default_rng(5)
    order = rng.permutation(coo.nnz)
    unsorted = scipy.sparse.csr_array(X.copy())
    for r in range(unsorted.shape[0]):  # each row's entries reversed
        a, b = unsorted.indptr[r], unsorted.indptr[r + 1]
        unsorted.indices[a:b] = unsorted.indices[a:b][::-1].copy()
        unsorted.data[a:b] = unsorted.data[a:b][::-1].copy()
    unsorted.has_sorted_indices = False
    n, d = X.shape
    # an explicit zero at the end of row 0, in the column no row uses
    at = X.indptr[1]
    zeros = scipy.sparse.csr_array(
        (np.insert(X.data, at, 0.0), np.insert(X.indices, at, d // 3),
         np.concatenate([[0], X.indptr[1:] + 1])), shape=X.shape)
    # every entry given twice, in halves: the values are summed
    twice = scipy.sparse.csr_array(
        (np.repeat(X.data / 2, 2), np.repeat(X.indices, 2), 2 * X.indptr), shape=X.shape)
    int64 = scipy.sparse.csr_array(X.copy())
    int64.indices = int64.indices.astype(np.int64)
    int64.indptr = int64.indptr.astype(np.int64)
    return {
        "csr array": X,
        "csr matrix": scipy.sparse.csr_matrix(X),
        "csc": X.tocsc(),
        "coo, shuffled": scipy.sparse.coo_array(
            (coo.data[order], (coo.row[order], coo.col[order])), shape=X.shape),
        "unsorted indices": unsorted,
        "explicit zeros": zeros,
        "a column twice in a row": twice,
        "int64 indices": int64,
    }


@pytest.mark.parametrize("form", list(csr_forms(sparse_problem(5, 5, 2)[0])))
def test_every_form_of_the_same_matrix_gives_the_same_fit_and_predictions(form):
    X, y = sparse_problem(400, 30, 3, empty_rows=4, seed=7)
    given = csr_forms(X)[form]
    if form == "a column twice in a row":
        assert not given.has_canonical_format
    fit = diagonal_sweeps.fit_diagonal(X, y, tol=0, max_iter=4)
    fit_given = diagonal_sweeps.fit_diagonal(given, y, tol=0, max_iter=4)
    np.testing.assert_allclose(fit_given.posterior.beta_mean, fit.posterior.beta_mean,
                               rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(fit_given.posterior.beta_var, fit.posterior.beta_var, rtol=1e-14)
    for S in (1, 7):
        np.testing.assert_allclose(
            diagonal_sweeps.predict_proba_diagonal(fit.posterior, given, S, seed=3),
            diagonal_sweeps.predict_proba_diagonal(fit.posterior, X, S, seed=3),
            rtol=1e-14, atol=1e-16)
    np.testing.assert_array_equal(
        diagonal_sweeps.sample_labels_diagonal(fit.posterior, given, 5, seed=3),
        diagonal_sweeps.sample_labels_diagonal(fit.posterior, X, 5, seed=3))


def full_arguments(X, y, K, dtype, seed=0):
    rng = np.random.default_rng(seed)
    d_aug = X.shape[1] + 1
    m = K - 1
    A = rng.normal(size=(m, d_aug, d_aug)) * 0.2
    prec = A @ A.transpose(0, 2, 1) + np.eye(d_aug)
    w = rng.uniform(0.0, 2.0, size=X.shape[0])
    mean = (0.2 * rng.normal(size=(m, d_aug))).astype(dtype)
    return dict(labels=y, weights=w, non_ref=np.arange(1, K), prior_mean=mean,
                prior_prec=prec.astype(dtype), beta_mean=mean.copy(),
                beta_cov=np.linalg.inv(prec).astype(dtype))


@pytest.mark.parametrize("sparse_gram", [True, False])
@pytest.mark.parametrize("n, d, K, min_piece_rows", [(500, 12, 3, 1024), (2100, 7, 4, 64)])
def test_sparse_and_dense_rows_give_the_same_full_covariance_fit(sparse_gram, n, d, K,
                                                                 min_piece_rows):
    X, y = sparse_problem(n, d, K, density=0.3, empty_rows=2, seed=11)
    args = full_arguments(X, y, K, np.float64)
    dense = Sweeper(X.toarray(), **args, alpha=0.9, min_piece_rows=min_piece_rows)
    rows = sparse.CsrSweeper(X, **args, alpha=0.9, min_piece_rows=min_piece_rows,
                             sparse_gram=sparse_gram)
    assert rows.sparse_gram == sparse_gram
    for _ in range(6):
        dense.sweep()
        rows.sweep()
    if sparse_gram:
        for a, b in ((rows.beta_mean, dense.beta_mean), (rows.beta_cov, dense.beta_cov)):
            np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-10 * np.max(np.abs(b)))
    else:  # the same row blocks: the same numbers
        np.testing.assert_array_equal(rows.beta_mean, dense.beta_mean)
        np.testing.assert_array_equal(rows.beta_cov, dense.beta_cov)
    ref = NumpySweeper(X.toarray(), **args, alpha=0.9)
    for _ in range(6):
        ref.sweep()
    assert_close(rows.beta_mean, ref.beta_mean, np.float64)


def test_the_sparse_gram_is_chosen_where_rows_are_sparse_enough():
    X_sparse, y = sparse_problem(300, 200, 3, density=0.02)
    X_dense, _ = sparse_problem(300, 10, 3, density=0.9)
    for X, expected in ((X_sparse, True), (X_dense, False)):
        args = full_arguments(X, y, 3, np.float64)
        assert sparse.CsrSweeper(X, **args, alpha=1.0).sparse_gram == expected


def core_arguments(X, dtype=np.float64):
    X = scipy.sparse.csr_array(X)
    return [X.data.astype(dtype), X.indices, X.indptr, X.shape[0], X.shape[1]]


@pytest.mark.parametrize(
    "change, error, match",
    [
        (lambda a: a[1].__setitem__(3, 7), IndexError, r"indices\[3\] = 7 is out of range for 6"),
        (lambda a: a[1].__setitem__(0, -1), IndexError, r"indices\[0\] = -1 is out of range"),
        (lambda a: a[2].__setitem__(2, a[2][1] - 1), ValueError, "indptr decreases"),
        (lambda a: a[2].__setitem__(0, 1), ValueError, r"indptr\[0\] is 1, not 0"),
        (lambda a: a[2].__setitem__(-1, a[2][-1] - 1), ValueError, "indptr ends at"),
        (lambda a: a.__setitem__(1, a[1][:-1]), ValueError, "data has .* entries but its indices"),
        (lambda a: a.__setitem__(3, a[3] + 1), ValueError, "indptr has .* entries for"),
        (lambda a: a.__setitem__(4, -2), ValueError, "cannot have shape"),
    ],
)
def test_malformed_csr_arrays_are_refused_before_anything_runs(change, error, match):
    X, y = sparse_problem(20, 6, 3, density=0.5)
    posterior = diagonal_sweeps.fit_diagonal(X, y, tol=0, max_iter=1).posterior
    arrays = core_arguments(X)
    arrays[1], arrays[2] = arrays[1].copy(), arrays[2].copy()
    change(arrays)
    with pytest.raises(error, match=match):
        _core.diagonal_predict(*arrays, posterior.beta_mean, posterior.beta_var, 1,
                               posterior.non_ref, posterior.ref_class, 3, 0)
    args = diagonal_arguments(X, y, 3, np.float64)
    with pytest.raises(error, match=match):
        _core.DiagonalSweeper64(*arrays, args["labels"], None, args["non_ref"], True,
                                args["prior_mean"], args["prior_prec"], args["beta_mean"],
                                args["beta_var"], 1.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda X, y, post: diagonal_sweeps.fit_diagonal(X, y, n_classes=10**9),
        lambda X, y, post: diagonal_sweeps.sample_labels_diagonal(post, X, 10**12),
        lambda X, y, post: diagonal_sweeps.predict_proba_diagonal(
            post, scipy.sparse.csr_array((10**15, 6)), 1),
    ],
)
def test_sizes_that_cannot_fit_are_refused_before_allocating(call):
    X, y = sparse_problem(20, 6, 3, density=0.5)
    posterior = diagonal_sweeps.fit_diagonal(X, y, tol=0, max_iter=1).posterior
    with pytest.raises(MemoryError):
        call(X, y, posterior)


def test_bad_values_are_refused():
    X, y = sparse_problem(50, 8, 3, density=0.5)
    args = diagonal_arguments(X, y, 3, np.float64)
    bad = X.copy()
    bad.data[4] = np.nan
    with pytest.raises(ValueError, match="X must contain only finite values"):
        diagonal_sweeps.DiagonalSweeper(bad, **args)
    with pytest.raises(ValueError, match="prior precisions must be finite and > 0"):
        diagonal_sweeps.DiagonalSweeper(X, **dict(args, prior_prec=0 * args["prior_prec"]))
    with pytest.raises(ValueError, match="beta_var has shape"):
        diagonal_sweeps.DiagonalSweeper(X, **dict(args, beta_var=args["beta_var"][:, 1:]))
    sweeper = diagonal_sweeps.DiagonalSweeper(X, **args)
    with pytest.raises(ValueError, match="must be finite and > 0"):
        sweeper.set_state(sweeper.beta_mean, -sweeper.beta_var)
    with pytest.raises(TypeError, match="scipy.sparse"):
        diagonal_sweeps.fit_diagonal(X.toarray(), y)


def test_predictions_at_the_mean_and_label_draws_match_the_full_posterior_ones():
    """A diagonal posterior is a full one whose factors are diag(sqrt(var)):
    the dense prediction gives the same probabilities at the mean, and the
    same labels from the same seed (the same normals per coordinate)."""
    X, y = sparse_problem(700, 30, 4, empty_rows=2, seed=2)
    post = diagonal_sweeps.fit_diagonal(X, y, tol=1e-6).posterior
    chol = np.stack([np.diag(np.sqrt(v)) for v in post.beta_var])
    dense = X.toarray()
    expected = _core.predict(dense, post.beta_mean, chol, 1, post.non_ref, post.ref_class, 4, 0)
    np.testing.assert_allclose(diagonal_sweeps.predict_proba_diagonal(post, X), expected,
                               rtol=1e-12, atol=1e-15)
    labels, _ = _core.predict_labels(dense, post.beta_mean, chol, 9, post.non_ref,
                                     post.ref_class, 4, 123)
    np.testing.assert_array_equal(diagonal_sweeps.sample_labels_diagonal(post, X, 9, seed=123),
                                  labels)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_monte_carlo_probabilities_follow_the_numpy_transcription(dtype):
    """Draw s of row r's logit for class row k is mean + sd z, z the normal
    number (r S + s) m + k of the seed's key, sd^2 = sum_j x_j^2 var_j."""
    X, y = sparse_problem(150, 20, 4, seed=4)
    X = X.astype(dtype)
    post = diagonal_sweeps.fit_diagonal(X, y, tol=1e-6, dtype=dtype).posterior
    S, m, n = 13, 3, X.shape[0]
    Xa = np.concatenate([X.toarray(), np.ones((n, 1), dtype=dtype)], axis=1)
    mu = Xa @ post.beta_mean.T
    sd = np.sqrt((Xa * Xa) @ post.beta_var.T)
    z = _core.standard_normal(_core.random_key(8), n * S * m).astype(dtype).reshape(n, S, m)
    logits = np.zeros((n, S, 4), dtype=dtype)
    logits[:, :, post.non_ref] = mu[:, None, :] + sd[:, None, :] * z
    p = np.exp(logits - logits.max(axis=2, keepdims=True))
    p /= p.sum(axis=2, keepdims=True)
    expected = p.astype(np.float64).mean(axis=1)
    got = diagonal_sweeps.predict_proba_diagonal(post, X, S, seed=8)
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_allclose(got, expected, rtol={np.float32: 2e-5, np.float64: 1e-12}[dtype],
                               atol={np.float32: 1e-6, np.float64: 1e-15}[dtype])


def test_rows_with_nan_values_predict_nan_and_draw_no_label():
    X, y = sparse_problem(300, 10, 3, density=0.5)
    post = diagonal_sweeps.fit_diagonal(X, y, tol=1e-6).posterior
    bad = X.copy()
    bad.data[bad.indptr[5]] = np.nan
    probs = diagonal_sweeps.predict_proba_diagonal(post, bad, 4)
    assert np.isnan(probs[5]).all() and np.isfinite(np.delete(probs, 5, axis=0)).all()
    labels, nan_row = _core.diagonal_predict_labels(*core_arguments(bad), post.beta_mean,
                                                    post.beta_var, 3, post.non_ref,
                                                    post.ref_class, 3, 0)
    assert nan_row == 5 and (labels[:, 5] == -1).all() and (np.delete(labels, 5, axis=1) >= 0).all()


def test_results_do_not_depend_on_the_thread_count():
    X, y = sparse_problem(6000, 60, 4, density=0.05, seed=9)
    args = diagonal_arguments(X, y, 4, np.float64, weights="random", priors="per class")
    runs = []
    try:
        for threads in (1, 2, 3):
            _core.set_num_threads(threads)
            mean, var = run_diagonal(X, args, np.float64, 3, alpha=0.9, min_piece_rows=128)
            post = diagonal_sweeps.DiagonalPosterior(mean, var, args["non_ref"], 0, 4)
            runs.append((mean, var, diagonal_sweeps.predict_proba_diagonal(post, X, 5, seed=1),
                         diagonal_sweeps.sample_labels_diagonal(post, X, 3, seed=1)))
    finally:
        _core.set_num_threads(-1)
    for run in runs[1:]:
        for a, b in zip(run, runs[0]):
            np.testing.assert_array_equal(a, b)


def test_a_sweep_lets_other_python_threads_run():
    X, y = sparse_problem(30000, 2000, 10, density=0.01)
    args = diagonal_arguments(X, y, 10, np.float64)
    sweeper = diagonal_sweeps.DiagonalSweeper(X, **args, iterations=20, tolerance=0.0)
    assert python_runs_during(lambda: [sweeper.sweep() for _ in range(3)]) > 1000


def test_ctrl_c_stops_a_sweep_within_a_fraction_of_a_second():
    setup = """
import numpy as np, scipy.sparse
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps
rng = np.random.default_rng(0)
X = scipy.sparse.random_array((200_000, 50_000), density=5e-4, format="csr", rng=rng)
y = rng.integers(0, 20, 200_000)
prior_mean, prior_prec = diagonal_sweeps.diagonal_prior(50_000, np.float64)
s = diagonal_sweeps.DiagonalSweeper(X, y, None, np.arange(1, 20), prior_mean, prior_prec,
                                   prior_mean, 1 / prior_prec, iterations=50, tolerance=0.0)
"""
    words = interrupted_call(setup, "s._sweeper.sweep(100)",
                             "int(np.isfinite(s._sweeper.state()[0]).all())")
    assert words[0] == "interrupted", words
    assert float(words[1]) < 0.5
    assert words[2] == "1"  # a state part-way through a sweep, every value finite
