"""The joint Laplace variances of diagonal posteriors (diagonal_sweeps.laplace_variances,
the estimator's diagonal_variance="laplace"): the Hessian's product against
its NumPy transcription on every CSR form; the probed diagonal against the
exact diagonal of the dense Hessian's inverse (exact with a probe per
coordinate, and the Rademacher estimate's error as its formula says);
coverage of the true coefficients where the mean-field variances fall
short; the estimator's fits and updates, files; refusals, threads, the GIL
and Ctrl-C."""

import numpy as np
import pytest
import scipy.sparse
from diagonal_reference import centring, laplace_variances, probing_preconditioner, softmax_hessian
from gil import python_runs_during
from interrupting import interrupted_call
from test_sparse import csr_forms, sparse_problem

from veltor_pysdk.models.veltor_softmax import _core, load, save
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps

# solves to rounding, so that only the probes' error is left
EXACT = dict(iterations=2000, tolerance=1e-13)


def core_arguments(X, dtype):
    X = scipy.sparse.csr_array(X) if X.format != "csr" else X
    return [np.asarray(X.data, dtype=dtype), X.indices, X.indptr, X.shape[0], X.shape[1]]


def problem(n, d, K, reference, *, seed=0, weights=False, per_class=False, empty_rows=0):
    """Rows, a state of means (m, d + 1) near a fit's and a prior."""
    X, y = sparse_problem(n, d, K, density=0.3, seed=seed, empty_rows=empty_rows)
    rng = np.random.default_rng(seed + 10)
    m = K - 1 if reference else K
    mean = 0.5 * rng.normal(size=(m, d + 1))
    prec = rng.uniform(0.5, 3.0, size=(m if per_class else 1, d + 1))
    w = rng.uniform(0.0, 2.0, size=n) if weights else None
    if weights:
        w[rng.random(n) < 0.2] = 0.0
    return X, y, mean, prec, w


def posterior(mean, reference, K):
    non_ref = np.arange(1 if reference else 0, K, dtype=np.int64)
    return diagonal_sweeps.DiagonalPosterior(mean, np.ones_like(mean), non_ref,
                                             0 if reference else -1, K)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("form", ["csr array", "unsorted indices", "explicit zeros",
                                  "a column twice in a row", "int64 indices"])
@pytest.mark.parametrize("reference, weights, per_class", [
    (True, False, False), (False, True, True), (False, False, False),
])
def test_the_hessian_product_follows_the_numpy_transcription(dtype, form, reference, weights,
                                                             per_class):
    K = 4
    X, y, mean, prec, w = problem(120, 15, K, reference, weights=weights, per_class=per_class,
                                  empty_rows=3)
    given = csr_forms(X)[form]
    V = np.random.default_rng(3).normal(size=mean.shape)
    H = softmax_hessian(X.toarray(), w, mean, prec, reference)
    expected = (H @ V.ravel()).reshape(V.shape)
    cast = (lambda a: None if a is None else np.ascontiguousarray(a, dtype=dtype))
    got = _core.softmax_hessian_product(*core_arguments(given, dtype), cast(w), cast(mean),
                                        cast(prec), reference, cast(V))
    assert got.dtype == np.dtype(dtype)
    scale = np.max(np.abs(expected))
    rtol = {np.float32: 2e-5, np.float64: 1e-13}[dtype]
    np.testing.assert_allclose(got, expected, rtol=rtol, atol=rtol * scale)


@pytest.mark.parametrize("reference", [True, False])
@pytest.mark.parametrize("per_class", [False, True])
def test_a_coloured_probe_per_coordinate_gives_the_exact_diagonal(reference, per_class):
    """With as many coloured probes as coordinates each probe is one signed
    unit vector: the estimate is exact, diag(H^{-1}) or, without a reference
    class, the centred one (diagonal_reference.laplace_variances), a column
    no row uses included."""
    K = 3
    X, y, mean, prec, w = problem(200, 12, K, reference, weights=True, per_class=per_class)
    H = softmax_hessian(X.toarray(), w, mean, prec, reference)
    exact = laplace_variances(H, mean.shape[0], reference)
    var, products = diagonal_sweeps.laplace_variances(
        posterior(mean, reference, K), X, prec, sample_weight=w, probes=mean.size,
        coloured=True, **EXACT)
    np.testing.assert_allclose(var, exact.reshape(mean.shape), rtol=1e-9)


@pytest.mark.parametrize("reference", [True, False])
def test_the_rademacher_estimate_has_the_error_of_its_formula(reference):
    """diag(P) + (1/s) sum_s v_s * (H^{-1} - P) v_s has, for Rademacher v,
    mean diag(H^{-1}) and variance (1/s) sum_{i != j} A_ij^2 at j, A =
    H^{-1} - P (centred without a reference class: A = Pi (H^{-1} - P) Pi,
    the estimate scaled by K / (K - 1)): a wrong control variate or
    preconditioner in the probes' solves shows as a bias or a larger error.
    Over 50 seeds, with probes enough that the estimate is seldom held at
    the bounds of the exact value (which only makes it better)."""
    K, s = 3, 200
    X, y, mean, prec, w = problem(300, 10, K, reference, seed=2)
    m = mean.shape[0]
    H = softmax_hessian(X.toarray(), w, mean, prec, reference)
    inv = np.linalg.inv(H)
    A = inv - probing_preconditioner(H, m, reference)
    share = 1.0
    if not reference:
        Pi = centring(m, X.shape[1] + 1)
        A, inv, share = Pi @ A @ Pi, Pi @ inv @ Pi, m / (m - 1)
    predicted = share**2 * (np.sum(A**2, axis=0) - np.diag(A) ** 2) / s
    exact = laplace_variances(H, m, reference)
    errors = np.array([
        diagonal_sweeps.laplace_variances(posterior(mean, reference, K), X, prec, probes=s,
                                          seed=seed, **EXACT)[0].ravel() - exact
        for seed in range(50)
    ])
    ratio = np.mean(errors**2) / np.mean(predicted)
    assert 0.75 < ratio < 1.25, ratio
    # no bias beyond the mean's own error
    assert abs(np.mean(errors)) < 4 * np.sqrt(np.mean(predicted) / errors.size)
    if not reference:
        # the control variate takes most of the error away: without one the
        # variance would be (1/s) sum_{i != j} (Pi H^{-1} Pi)_ij^2
        plain = share**2 * (np.sum(inv**2, axis=0) - np.diag(inv) ** 2) / s
        assert np.mean(predicted) < 0.5 * np.mean(plain)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("reference, per_class", [(True, False), (False, True), (False, False)])
def test_no_probes_give_the_control_variate_whose_error_falls_with_the_datas_share(
        dtype, reference, per_class):
    """With no probes the estimate is diag(P), the probes' control variate
    (K / (K - 1) diag(Pi P Pi) without a reference class). Its error against
    the exact diagonal falls with the data's share of the curvature: with a
    reference class as its square (a prior 8 times as strong leaves under
    1/20 of the error); without one at least in proportion (the data couple
    the classes of one coordinate, a first-order term of about 1/K of the
    share)."""
    K = 3
    X, y, mean, prec, w = problem(200, 12, K, reference, weights=True, per_class=per_class)
    m = mean.shape[0]
    errors = []
    for strength in (64.0, 512.0):
        H = softmax_hessian(X.toarray(), w, mean, strength * prec, reference)
        P = probing_preconditioner(H, m, reference)
        if not reference:
            Pi = centring(m, X.shape[1] + 1)
            P = m / (m - 1) * Pi @ P @ Pi
        cast = (lambda a: np.ascontiguousarray(a, dtype=dtype))
        var, products = diagonal_sweeps.laplace_variances(
            posterior(cast(mean), reference, K), X, cast(strength * prec),
            sample_weight=None if w is None else cast(w), probes=0)
        assert products == 0 and var.dtype == np.dtype(dtype)
        rtol = {np.float32: 2e-5, np.float64: 1e-12}[dtype]
        np.testing.assert_allclose(var, np.diag(P).reshape(mean.shape), rtol=rtol)
        exact = laplace_variances(H, m, reference).reshape(mean.shape)
        errors.append(np.max(np.abs(var / exact - 1)))
    assert 0 < errors[1] < errors[0] / (20 if reference else 4), errors


def draw_from_prior(n, d, q, K, rng):
    """Rows with q non-zeros of value 1 at uniformly drawn columns; weights
    and biases of classes 1 .. K-1 from N(0, 1), class 0's logit 0; labels
    from the softmax (bench/wide/coverage.py's "binary" design)."""
    cols = np.sort(np.argsort(rng.random((n, d)), axis=1)[:, :q], axis=1)
    X = scipy.sparse.csr_array((np.ones(n * q), cols.ravel(), np.arange(0, n * q + 1, q)),
                               shape=(n, d))
    truth = rng.standard_normal((K - 1, d + 1))
    logits = np.zeros((n, K))
    logits[:, 1:] = X @ truth[:, :d].T + truth[:, d]
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, y, truth


def test_laplace_intervals_cover_the_true_coefficients_where_mean_field_ones_do_not():
    """Data drawn from the prior (N(0, 1) for every coefficient), 4 sets of
    n 1000, d 100, 5 non-zeros per row, K 3: 808 coefficients. Mean-field
    90% intervals cover about 74% of them (bench/wide/RESULTS.md); the
    joint Laplace ones should cover 90% (+- 1 point by the count alone)."""
    rng = np.random.default_rng(11)
    hits = {"mean-field": [], "laplace": []}
    for _ in range(4):
        X, y, truth = draw_from_prior(1000, 100, 5, 3, rng)
        fit = diagonal_sweeps.fit_diagonal(X, y, 3, ref_class=0, w_scale=1.0, b_scale=1.0, tol=1e-8,
                                           max_iter=2000)
        post = fit.posterior
        _, prec = diagonal_sweeps.diagonal_prior(100, np.float64, 0.0, 1.0, 0.0, 1.0)
        var, _ = diagonal_sweeps.laplace_variances(post, X, prec, probes=40, seed=1)
        for name, v in (("mean-field", post.beta_var), ("laplace", var)):
            hits[name].append(np.abs(truth - post.beta_mean) <= 1.6448536 * np.sqrt(v))
    coverage = {name: np.mean(h) for name, h in hits.items()}
    assert coverage["mean-field"] < 0.82, coverage
    assert 0.85 <= coverage["laplace"] <= 0.95, coverage


def exact_diagonal(X, w, mean, prec):
    H = softmax_hessian(X, w, mean, prec, False)
    return laplace_variances(H, mean.shape[0], False).reshape(mean.shape)


def assert_near(ratio):
    errors = np.abs(ratio - 1)
    assert np.median(errors) < 0.05 and np.quantile(errors, 0.9) < 0.3, ratio


def test_the_estimator_keeps_the_joint_laplace_variances_of_its_fits_and_updates(tmp_path):
    """The estimator's beta_var is the probed (centred) diagonal of the
    inverse Hessian under its prior (w_scale, b_scale) at its means, every
    class a row; after partial_fit, under the stored posterior as the prior over
    the new rows. The probes' error: within 5% of the exact values at the
    median, 30% at the 90th percentile. "mean-field" keeps the fit's own variances,
    with the same means."""
    X, y = sparse_problem(600, 20, 3, density=0.3, seed=4)
    first, rest = slice(0, 300), slice(300, None)
    est = VeltorSoftmaxClassifier(covariance="diagonal", w_scale=0.7, b_scale=3.0,
                                  random_state=5, variance_probes=60)
    est.partial_fit(X[first], y[first], classes=[0, 1, 2])
    stored = est.model_.params
    prec = 1.0 / np.array([0.7**2] * 20 + [3.0**2])
    expected = exact_diagonal(X[first].toarray(), None, stored["beta_mean"], prec[None, :])
    assert_near(stored["beta_var"] / expected)
    est.partial_fit(X[rest], y[rest])
    params = est.model_.params
    expected = exact_diagonal(X[rest].toarray(), None, params["beta_mean"],
                              1.0 / stored["beta_var"])
    assert_near(params["beta_var"] / expected)

    mean_field = VeltorSoftmaxClassifier(covariance="diagonal", w_scale=0.7, b_scale=3.0,
                                         random_state=5, diagonal_variance="mean-field")
    mean_field.partial_fit(X[first], y[first], classes=[0, 1, 2])
    np.testing.assert_array_equal(mean_field.model_.params["beta_mean"], stored["beta_mean"])
    assert np.median(stored["beta_var"] / mean_field.model_.params["beta_var"]) > 1.1

    path = tmp_path / "laplace.veltor"
    save(est, path)
    loaded = load(path)
    assert loaded.get_params()["diagonal_variance"] == "laplace"
    np.testing.assert_array_equal(loaded.model_.params["beta_var"], params["beta_var"])
    np.testing.assert_array_equal(loaded.predict_proba(X[:50]), est.predict_proba(X[:50]))


@pytest.mark.parametrize("forgetting, probed", [(1.0, False), (0.9, True)])
def test_an_update_by_a_small_batch_takes_the_variances_without_probes(forgetting, probed):
    """A batch of at most 1/32 of the rows behind the stored posterior (and
    no forgetting) gets the control variate under the stored precisions,
    near the exact diagonal (here within 1% at the median, 10% at most);
    with forgetting the probes run."""
    X, y = sparse_problem(660, 20, 3, density=0.3, seed=4)
    est = VeltorSoftmaxClassifier(covariance="diagonal", w_scale=0.7, b_scale=3.0,
                                  random_state=5, forgetting=forgetting)
    est.fit(X[:640], y[:640])
    stored = est.model_.params
    est.partial_fit(X[640:], y[640:])
    params = est.model_.params
    post = diagonal_sweeps.DiagonalPosterior(params["beta_mean"], params["beta_var"],
                                             params["non_ref_classes"], -1, 3)
    prec = 1.0 / stored["beta_var"]
    if forgetting < 1:  # the update's prior: the stored posterior forgotten towards the fit's
        prior = 1.0 / np.array([0.7**2] * 20 + [3.0**2])
        prec = forgetting * prec + (1 - forgetting) * prior
    unprobed, _ = diagonal_sweeps.laplace_variances(post, X[640:], prec, probes=0)
    assert np.array_equal(params["beta_var"], unprobed) != probed
    exact = exact_diagonal(X[640:].toarray(), None, params["beta_mean"], prec)
    errors = np.abs(unprobed / exact - 1)
    assert np.median(errors) < 0.01 and np.max(errors) < 0.1, errors


def test_the_probes_follow_random_state():
    X, y = sparse_problem(300, 15, 3, density=0.3, seed=6)
    fits = [VeltorSoftmaxClassifier(covariance="diagonal", random_state=seed).fit(X, y)
            for seed in (1, 1, 2)]
    var = [f.model_.params["beta_var"] for f in fits]
    np.testing.assert_array_equal(var[0], var[1])
    assert not np.array_equal(var[0], var[2])


@pytest.mark.parametrize("params, match", [
    (dict(diagonal_variance="exact"), "diagonal_variance must be one of"),
    (dict(variance_probes=0), "variance_probes must be >= 1"),
    (dict(variance_probes=2.5), "variance_probes must be an integer"),
])
def test_the_estimator_refuses_bad_variance_settings(params, match):
    X, y = sparse_problem(50, 5, 3, density=0.5)
    with pytest.raises(ValueError, match=match):
        VeltorSoftmaxClassifier(covariance="diagonal", **params).fit(X, y)


def test_bad_arguments_are_refused():
    K = 3
    X, y, mean, prec, w = problem(40, 6, K, False)
    post = posterior(mean, False, K)
    args = core_arguments(X, np.float64)
    with pytest.raises(ValueError, match="the probes must be >= 0"):
        diagonal_sweeps.laplace_variances(post, X, prec, probes=-1)
    with pytest.raises(ValueError, match="prior_prec has shape"):
        diagonal_sweeps.laplace_variances(post, X, prec[:, 1:])
    with pytest.raises(ValueError, match="prior precisions must be finite and > 0"):
        diagonal_sweeps.laplace_variances(post, X, 0 * prec)
    with pytest.raises(ValueError, match="beta_mean has shape"):
        diagonal_sweeps.laplace_variances(post._replace(beta_mean=mean[:, 1:]), X, prec)
    with pytest.raises(ValueError, match="at least 2 class rows"):
        diagonal_sweeps.laplace_variances(post._replace(beta_mean=mean[:1]), X, prec[:1])
    with pytest.raises(ValueError, match="weights must be finite and non-negative"):
        diagonal_sweeps.laplace_variances(post, X, prec, sample_weight=-np.ones(40))
    with pytest.raises(ValueError, match="V has shape"):
        _core.softmax_hessian_product(*args, None, mean, prec, False, mean[:2])
    bad = args[1].copy()
    bad[2] = 99
    with pytest.raises(IndexError, match="out of range"):
        _core.laplace_variances(args[0], bad, *args[2:], None, mean, prec, False, 4, False, 0,
                                10, 1e-3)
    with pytest.raises(MemoryError):
        diagonal_sweeps.laplace_variances(posterior(np.zeros((10**4, 7)), False, 10**4),
                                          scipy.sparse.csr_array((10**9, 6)), prec)


def test_results_do_not_depend_on_the_thread_count():
    X, y, mean, prec, w = problem(5000, 40, 4, False, weights=True, per_class=True)
    runs = []
    try:
        for threads in (1, 2, 3):
            _core.set_num_threads(threads)
            runs.append(diagonal_sweeps.laplace_variances(posterior(mean, False, 4), X, prec,
                                                          sample_weight=w, probes=5, seed=2))
    finally:
        _core.set_num_threads(-1)
    for var, products in runs[1:]:
        np.testing.assert_array_equal(var, runs[0][0])
        assert products == runs[0][1]


def test_the_probes_let_other_python_threads_run():
    X, y, mean, prec, w = problem(20000, 300, 5, False)
    post = posterior(mean, False, 5)
    assert python_runs_during(
        lambda: diagonal_sweeps.laplace_variances(post, X, prec, probes=20, tolerance=0.0,
                                                  iterations=20)) > 1000


def test_ctrl_c_stops_the_probes_within_a_fraction_of_a_second():
    setup = """
import numpy as np, scipy.sparse
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps
rng = np.random.default_rng(0)
X = scipy.sparse.random_array((200_000, 50_000), density=5e-4, format="csr", rng=rng)
mean = 0.1 * rng.normal(size=(20, 50_001))
post = diagonal_sweeps.DiagonalPosterior(mean, np.ones_like(mean), np.arange(20), -1, 20)
prec = np.ones((1, 50_001))
"""
    words = interrupted_call(
        setup, "diagonal_sweeps.laplace_variances(post, X, prec, probes=1000, tolerance=0.0)", "1")
    assert words[0] == "interrupted", words
    assert float(words[1]) < 0.5


def test_float32_fits_probe_as_float64_ones():
    """The same probes (their signs do not depend on the precision) give
    float32 variances within the solves' tolerance of the float64 ones."""
    X, y = sparse_problem(400, 25, 4, density=0.3, seed=8)
    fits = {dtype: VeltorSoftmaxClassifier(covariance="diagonal", dtype=dtype, random_state=3,
                                           tol=1e-6).fit(X, y)
            for dtype in ("float32", "float64")}
    var32, var64 = (fits[k].model_.params["beta_var"] for k in ("float32", "float64"))
    assert var32.dtype == np.float32
    np.testing.assert_allclose(var32, var64, rtol=2e-2)
