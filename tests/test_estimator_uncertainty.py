"""VeltorSoftmaxClassifier's uncertainty: Laplace covariances in its records,
prior scales chosen by cross-validation ("auto"), the over-confidence
warning, and the calibration of its intervals on data drawn from the prior."""

import warnings

import numpy as np
import pytest
from prior_draws import covered, data_sets

from veltor_pysdk.models.veltor_softmax import _core, load, save
from veltor_pysdk.models.veltor_softmax.engine.prior import DiagonalPrior

sklearn = pytest.importorskip("sklearn")

from sklearn.datasets import load_breast_cancer
from sklearn.preprocessing import StandardScaler

from veltor_pysdk.models.veltor_softmax.estimator import (
    OverconfidenceWarning,
    VeltorSoftmaxClassifier,
    prior_scale,
)


def softmax_data(n, d, K, scale, seed, feature_scale=1.0):
    """Rows and labels of a softmax model whose weights have sd `scale`."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = rng.normal(scale=scale, size=(d, K))
    logits = X @ W + rng.normal(scale=0.5, size=K)
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X * feature_scale, y


def sds(est):
    L = est.model_.params["beta_cov_chol"]
    return np.sqrt(np.einsum("kij,kij->ki", L, L))


def held_out_log_loss(est, X, y):
    p = est.predict_proba(X)[np.arange(y.shape[0]), np.searchsorted(est.classes_, y)]
    return float(-np.mean(np.log(p)))


# ---------------------------------------------------------------------------
# covariance="laplace"
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("weighted", [False, True])
def test_laplace_record_holds_the_inverse_hessian_at_the_variational_means(dtype, weighted):
    X, y = softmax_data(150, 4, 3, 1.0, seed=1)
    weights = np.random.default_rng(2).uniform(0, 2, 150) if weighted else None
    laplace = VeltorSoftmaxClassifier(covariance="laplace", dtype=dtype)
    vi = VeltorSoftmaxClassifier(covariance="vi", dtype=dtype)
    laplace.fit(X, y, sample_weight=weights)
    vi.fit(X, y, sample_weight=weights)
    params = laplace.model_.params
    # the means are the variational ones
    np.testing.assert_array_equal(params["beta_mean"], vi.model_.params["beta_mean"])
    # the covariances: NumPy's inverse of the transcribed Hessian at those means
    from test_laplace import blocks, numpy_hessian

    m, d_aug = params["beta_mean"].shape
    _, prec0 = DiagonalPrior(0.0, 1.0, 0.0, 5.0).vectors(d_aug, np.float64)
    H = numpy_hessian(
        X.astype(dtype).astype(np.float64),
        params["beta_mean"].astype(np.float64),
        None if weights is None else weights.astype(dtype).astype(np.float64),
        np.tile(np.diag(prec0), (m, 1, 1)),
    )
    expected = np.linalg.cholesky(blocks(np.linalg.inv(H), m, d_aug))
    tol = 1e-10 if dtype == "float64" else 2e-5
    assert params["beta_cov_chol"].dtype == np.dtype(dtype)
    np.testing.assert_allclose(params["beta_cov_chol"], expected, rtol=tol, atol=tol)
    # wider than the variational covariances, as NUTS's are
    assert np.median(sds(laplace) / sds(vi)) > 1.2


def likelihood_hessian(X, beta_mean, non_ref):
    """The Laplace Hessian of the rows' log-likelihood at the means, joint
    over the class rows: blocks (i, k) sum_r p_ri (delta_ik - p_rk) x_r x_r^T."""
    Xa = np.hstack([X, np.ones((X.shape[0], 1))])
    K = len(non_ref) + 1
    logits = np.zeros((X.shape[0], K))
    logits[:, non_ref] = Xa @ beta_mean.T
    p = np.exp(logits - logits.max(1, keepdims=True))
    p = (p / p.sum(1, keepdims=True))[:, non_ref]
    m, d_aug = beta_mean.shape
    H = np.zeros((m * d_aug, m * d_aug))
    for i in range(m):
        for k in range(m):
            w = p[:, i] * ((i == k) - p[:, k])
            H[i * d_aug:(i + 1) * d_aug, k * d_aug:(k + 1) * d_aug] = (Xa * w[:, None]).T @ Xa
    return H


def test_laplace_after_partial_fit_is_the_carried_hessians():
    """A stream's Laplace covariances are the diagonal blocks of the inverse
    of its carried Hessian: the prior plus each batch's Laplace Hessian at
    the means after it."""
    X, y = softmax_data(200, 3, 3, 1.0, seed=4)
    est = VeltorSoftmaxClassifier(covariance="laplace", tol=1e-10)
    est.partial_fit(X[:120], y[:120], classes=[0, 1, 2])
    first = est.model_.params
    P0 = np.kron(np.eye(2), np.diag([1.0] * 3 + [1 / 25]))
    H1 = P0 + likelihood_hessian(X[:120], first["beta_mean"], first["non_ref_classes"])
    np.testing.assert_allclose(est.carried_state_.hessian, H1, rtol=1e-10, atol=1e-10)
    est.partial_fit(X[120:], y[120:])
    after = est.model_.params
    H = H1 + likelihood_hessian(X[120:], after["beta_mean"], after["non_ref_classes"])
    cov = np.linalg.inv(H)
    L = after["beta_cov_chol"]
    np.testing.assert_allclose(
        L @ L.transpose(0, 2, 1), [cov[:4, :4], cov[4:, 4:]], rtol=1e-8, atol=1e-10
    )
    # the rows of both batches count once: close to one fit on all rows
    whole = VeltorSoftmaxClassifier(covariance="laplace").fit(X, y)
    ratio = sds(est) / sds(whole)
    assert 0.9 < np.median(ratio) < 1.1


def test_covariance_is_checked():
    with pytest.raises(ValueError, match="covariance must be one of"):
        VeltorSoftmaxClassifier(covariance="full").fit(*softmax_data(30, 2, 2, 1.0, 0))


def test_laplace_intervals_cover_the_true_weights_at_their_level():
    # Data drawn from the prior (n 300, d 5, K 4): the variational 90%
    # intervals cover about 70% of the true coefficients, the Laplace ones
    # about 90% (bench/uncertainty/coverage.py on 50 sets). 20 sets: 360
    # coefficients, the rate's standard error 1.6 points at 90%.
    rates = {}
    for covariance in ("vi", "laplace"):
        hits = []
        for X, y, beta in data_sets(20):
            est = VeltorSoftmaxClassifier(b_scale=5.0, covariance=covariance).fit(X, y)
            hits.append(covered(est, beta)[2])  # the 90% level
        rates[covariance] = np.mean(hits)
    assert 0.85 <= rates["laplace"] <= 0.95
    assert rates["vi"] < 0.82


# ---------------------------------------------------------------------------
# w_scale="auto", b_scale="auto"
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "case, data, lowest, highest",
    [
        # weak signal in many features: the default w_scale 1 overfits
        ("weak signal", dict(n=120, d=40, K=3, scale=0.05, seed=3), 0.0, 0.1),
        # features in small units with large true weights: w_scale 1 underfits
        ("small units", dict(n=400, d=3, K=3, scale=1.5, seed=4, feature_scale=0.02), 10.0, 100.0),
    ],
)
def test_auto_w_scale_picks_a_clearly_better_scale(case, data, lowest, highest):
    X, y = softmax_data(**{**data, "n": data["n"] + 2000})
    n = data["n"]
    X_train, y_train, X_test, y_test = X[:n], y[:n], X[n:], y[n:]
    auto = VeltorSoftmaxClassifier(w_scale="auto", random_state=0).fit(X_train, y_train)
    default = VeltorSoftmaxClassifier().fit(X_train, y_train)
    assert lowest <= auto.w_scale_ <= highest
    assert auto.model_.params["w_scale"] == auto.w_scale_
    default_loss = held_out_log_loss(default, X_test, y_test)
    assert held_out_log_loss(auto, X_test, y_test) < 0.9 * default_loss
    # the curve: one mean held-out log-loss per grid scale, its minimum chosen
    grid, curve = auto.w_scale_grid_, auto.w_scale_cv_log_loss_
    assert grid.shape == curve.shape and np.all(np.diff(grid) > 0)
    assert auto.w_scale_ == grid[np.nanargmin(curve)]
    assert not hasattr(auto, "b_scale_grid_") and auto.b_scale_ == 5.0


def test_auto_folds_are_fixed_when_random_state_is_none():
    """random_state=None deals the folds (and the Monte Carlo normals of the
    choice) by seed 0: every fit, in any process, chooses the same."""
    X, y = softmax_data(150, 4, 3, 1.0, seed=11)
    curves = [
        VeltorSoftmaxClassifier(w_scale="auto", random_state=rs).fit(X, y).w_scale_cv_log_loss_
        for rs in (None, None, 0, 5)
    ]
    np.testing.assert_array_equal(curves[0], curves[1])
    np.testing.assert_array_equal(curves[0], curves[2])
    assert not np.array_equal(curves[0], curves[3], equal_nan=True)


@pytest.mark.parametrize(
    "params, samples, covariance",
    [
        (dict(), 1, "vi"),
        (dict(mc_samples=30), 30, "laplace"),
        (dict(mc_samples=30, covariance="vi"), 30, "vi"),
        (dict(posterior="mcmc", n_draws=20), prior_scale.MCMC_CV_SAMPLES, "laplace"),
    ],
)
def test_auto_scores_the_predictive_the_estimator_uses(monkeypatch, params, samples, covariance):
    """The held-out rows are scored by the plug-in, or by the Monte Carlo
    average of the estimator's own covariances, or for posterior="mcmc" by
    that of the Laplace Gaussian; the curve's value at the first scale is
    the mean over the folds of that predictive's log-loss, computed here
    from fits of the folds' rows."""
    X, y = softmax_data(100, 3, 3, 1.0, seed=12)
    seen = []
    score = prior_scale._Fold.score
    monkeypatch.setattr(
        prior_scale._Fold, "score",
        lambda fold, n, settings, predictive: seen.append((settings.covariance, predictive))
        or score(fold, n, settings, predictive),
    )  # fmt: skip
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = VeltorSoftmaxClassifier(w_scale="auto", random_state=3, **params).fit(X, y)
    assert {(c, p.samples) for c, p in seen} == {(covariance if samples > 1 else "vi", samples)}
    fold = prior_scale.stratified_folds(X, y, None, 5, seed=3)
    losses = []
    for f in range(5):
        train, test = fold != f, fold == f
        one = VeltorSoftmaxClassifier(
            w_scale=1.0, tol=prior_scale.CV_TOL, max_iter=prior_scale.CV_MAX_ITER,
            covariance=covariance if samples > 1 else "vi", mc_samples=samples, random_state=3,
        ).fit(X[train], y[train])  # fmt: skip
        probs = one.predict_proba(X[test])
        losses.append(-np.mean(np.log(probs[np.arange(test.sum()), y[test]])))
    at_one = est.w_scale_cv_log_loss_[est.w_scale_grid_ == 1.0][0]
    np.testing.assert_allclose(at_one, np.mean(losses), rtol=1e-9)


def test_auto_walks_beyond_the_grid_until_the_loss_turns():
    """Features in units 1e-3 of the weights' want w_scale ~ 1000, beyond the
    grid's 100: the walk goes on until the loss rises again, and the curve
    holds the scales it reached."""
    X, y = softmax_data(2400, 3, 3, 1.5, seed=4, feature_scale=1e-3)
    X_train, y_train, X_test, y_test = X[:400], y[:400], X[400:], y[400:]
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        est = VeltorSoftmaxClassifier(w_scale="auto").fit(X_train, y_train)
    grid, curve = est.w_scale_grid_, est.w_scale_cv_log_loss_
    assert grid[0] == prior_scale.W_GRID[0] and grid[-1] > 1000
    np.testing.assert_allclose(grid[1:] / grid[:-1], np.sqrt(10), rtol=1e-12)
    best = int(np.nanargmin(curve))
    assert est.w_scale_ == grid[best] >= 300 and curve[best + 1] > curve[best]
    # far better than the top of the grid
    top = VeltorSoftmaxClassifier(w_scale=100.0).fit(X_train, y_train)
    assert held_out_log_loss(est, X_test, y_test) < 0.8 * held_out_log_loss(top, X_test, y_test)


def test_auto_warns_when_the_loss_still_falls_at_the_bound():
    X, y = softmax_data(200, 2, 3, 2.0, seed=5, feature_scale=1e-7)
    with pytest.warns(UserWarning, match=r"lowest at w_scale=100000, the bound of the search"):
        est = VeltorSoftmaxClassifier(w_scale="auto").fit(X, y)
    assert est.w_scale_ == est.w_scale_grid_[-1] == pytest.approx(prior_scale.W_BOUND[1])


def test_auto_b_scale_learns_a_large_bias():
    # one class is rare only through its bias: a tight bias prior misses it
    rng = np.random.default_rng(7)
    X = rng.normal(size=(600, 2))
    logits = np.c_[np.zeros(600), X @ [1.0, -1.0] + 1.0, np.full(600, -4.0)]
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    est = VeltorSoftmaxClassifier(b_scale="auto", random_state=0).fit(X, y)
    assert est.b_scale_ >= 1.0
    assert est.b_scale_grid_[0] < est.b_scale_ and est.w_scale_ == 1.0


def test_folds_are_stratified_and_cover_every_row_once():
    y = np.repeat([0, 1, 2], [50, 30, 7])
    X = np.random.default_rng(0).normal(size=(87, 2))
    fold = prior_scale.stratified_folds(X, y, None, 5, seed=0)
    assert set(fold) == set(range(5))
    for label, count in ((0, 50), (1, 30), (2, 7)):
        per_fold = np.bincount(fold[y == label], minlength=5)
        assert per_fold.max() - per_fold.min() <= 1 and per_fold.sum() == count


def test_folds_deal_weighted_rows_as_repeated_or_removed_rows():
    rng = np.random.default_rng(1)
    X, y = rng.normal(size=(40, 2)), rng.integers(0, 3, 40)
    weights = rng.choice([0.0, 1.0, 2.0], size=40)
    fold = prior_scale.stratified_folds(X, y, weights, 4, seed=3)
    repeat = np.repeat(np.arange(40), weights.astype(int))
    expanded = prior_scale.stratified_folds(X[repeat], y[repeat], None, 4, seed=3)
    np.testing.assert_array_equal(expanded, fold[repeat])


def test_auto_with_partial_fit_is_chosen_on_the_first_batch_then_kept():
    X, y = softmax_data(600, 30, 3, 0.05, seed=3)
    est = VeltorSoftmaxClassifier(w_scale="auto", random_state=0)
    est.partial_fit(X[:200], y[:200], classes=[0, 1, 2])
    chosen, curve = est.w_scale_, est.w_scale_cv_log_loss_.copy()
    assert chosen < 1.0
    est.partial_fit(X[200:400], y[200:400])
    est.partial_fit(X[400:], y[400:])
    assert est.w_scale_ == chosen and est.model_.params["w_scale"] == chosen
    np.testing.assert_array_equal(est.w_scale_cv_log_loss_, curve)


def test_a_fit_at_a_given_scale_drops_an_earlier_choice():
    X, y = softmax_data(100, 3, 2, 1.0, seed=0)
    est = VeltorSoftmaxClassifier(w_scale="auto", b_scale="auto", random_state=0).fit(X, y)
    est.set_params(w_scale=2.0, b_scale=3.0).fit(X, y)
    assert (est.w_scale_, est.b_scale_) == (2.0, 3.0)
    assert not any(hasattr(est, name) for name in ("w_scale_grid_", "b_scale_cv_log_loss_"))


def test_a_model_file_keeps_the_choice(tmp_path):
    X, y = softmax_data(100, 3, 3, 1.0, seed=0)
    est = VeltorSoftmaxClassifier(w_scale="auto", b_scale="auto", random_state=0).fit(X, y)
    save(est, tmp_path / "clf.veltor")
    kept = load(tmp_path / "clf.veltor")
    assert kept.get_params() == est.get_params()
    for name in ("w_scale_", "b_scale_", "w_scale_grid_", "w_scale_cv_log_loss_",
                 "b_scale_grid_", "b_scale_cv_log_loss_"):
        np.testing.assert_array_equal(getattr(kept, name), getattr(est, name))
    np.testing.assert_array_equal(kept.predict_proba(X), est.predict_proba(X))
    kept.partial_fit(X[:10], y[:10])
    assert kept.w_scale_ == est.w_scale_


def test_auto_needs_as_many_rows_as_folds():
    with pytest.raises(ValueError, match="needs at least 5 rows"):
        VeltorSoftmaxClassifier(w_scale="auto").fit([[0.0], [1.0], [2.0]], [0, 1, 0])


# ---------------------------------------------------------------------------
# Over-confidence
# ---------------------------------------------------------------------------


def _breast_cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def numpy_expected_log_likelihood(X, y0, weights, non_ref, means, chol, normals):
    """Monte Carlo E_q[sum_r w_r log p(y_r | x_r, beta)] over the draws
    beta_s = means + chol normals_s, one draw at a time."""
    n, n_classes = X.shape[0], non_ref.shape[0] + 1
    Xa = np.concatenate([X, np.ones((n, 1))], axis=1)
    total = 0.0
    for z in normals:
        beta = means + np.einsum("kij,kj->ki", chol, z)
        logits = np.zeros((n, n_classes))
        logits[:, non_ref] = Xa @ beta.T
        top = logits.max(axis=1)
        log_z = top + np.log(np.exp(logits - top[:, None]).sum(axis=1))
        total += float(np.sum(weights * (logits[np.arange(n), y0] - log_z)))
    return total / normals.shape[0]


@pytest.mark.parametrize("n, d, K, ref", [(300, 4, 3, 0), (257, 0, 4, 2), (5, 7, 2, 1)])
@pytest.mark.parametrize("weighted", [False, True])
def test_the_cores_expected_log_likelihoods_follow_numpy(n, d, K, ref, weighted):
    rng = np.random.default_rng(n + d + K)
    X = rng.normal(size=(n, d))
    y0 = rng.integers(0, K, n)
    non_ref = np.delete(np.arange(K), ref)
    m, d_aug = K - 1, d + 1
    means = rng.normal(size=(m, d_aug))
    chol = np.tril(rng.normal(scale=0.3, size=(m, d_aug, d_aug)))
    normals = rng.standard_normal((7, m, d_aug))
    shift = rng.normal(scale=0.2, size=(m, d_aug))
    weights = rng.uniform(0, 2, n) if weighted else np.ones(n)
    at_means, shifted = _core.expected_log_likelihoods(
        X, y0, non_ref, weights if weighted else None, means, chol, normals, shift
    )
    expected = numpy_expected_log_likelihood(X, y0, weights, non_ref, means, chol, normals)
    expected_shifted = numpy_expected_log_likelihood(
        X, y0, weights, non_ref, means - shift, chol, normals
    )
    np.testing.assert_allclose([at_means, shifted], [expected, expected_shifted], rtol=1e-12)


@pytest.mark.parametrize(
    "change, match",
    [
        (dict(y0=np.array([0, 3, 1])), "a label is not a class"),
        (dict(non_ref=np.array([1, 1])), "distinct classes"),
        (dict(normals=np.zeros((0, 2, 3))), "normals"),
        (dict(weights=np.ones(2)), "sample_weight has 2 entries"),
    ],
)
def test_expected_log_likelihoods_refuse_what_does_not_fit(change, match):
    args = dict(
        X=np.zeros((3, 2)), y0=np.array([0, 2, 1]), non_ref=np.array([1, 2]), weights=None,
        means=np.zeros((2, 3)), chol=np.zeros((2, 3, 3)), normals=np.zeros((4, 2, 3)),
        shift=np.zeros((2, 3)),
    )
    args.update(change)
    with pytest.raises(ValueError, match=match):
        _core.expected_log_likelihoods(*args.values())


@pytest.mark.parametrize("w_scale, warns", [(10.0, True), (1.0, False), (0.3, False)])
def test_a_weak_prior_on_nearly_separable_data_warns(w_scale, warns):
    X, y = _breast_cancer()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        VeltorSoftmaxClassifier(w_scale=w_scale, random_state=0).fit(X, y)
    found = [w for w in caught if issubclass(w.category, OverconfidenceWarning)]
    assert bool(found) == warns
    if warns:
        assert 'w_scale="auto"' in str(found[0].message)


@pytest.mark.parametrize("K", [2, 3])
def test_decision_function_agrees_with_monte_carlo_predictions(K):
    # Monte Carlo probabilities can rank classes differently from the
    # posterior-mean logits on rows near a boundary; decision_function follows
    # the probabilities predict uses.
    X, y = softmax_data(60, 2, K, 1.0, seed=K)
    est = VeltorSoftmaxClassifier(mc_samples=40, random_state=0).fit(X, y)
    rows = np.random.default_rng(0).normal(size=(4000, 2))
    decision = est.decision_function(rows)
    predicted = (decision > 0).astype(int) if K == 2 else decision.argmax(axis=1)
    np.testing.assert_array_equal(est.classes_[predicted], est.predict(rows))
    if K > 2:
        assert np.all(decision[:, int(est.model_.params["ref_class"])] == 0)


def test_a_scale_chosen_by_cross_validation_is_not_second_guessed():
    # the held-out log-loss that chose it judges over-confidence better than the ELBO
    X, y = _breast_cancer()
    with warnings.catch_warnings():
        warnings.simplefilter("error", OverconfidenceWarning)
        est = VeltorSoftmaxClassifier(w_scale="auto", random_state=0).fit(X, y)
    assert est.w_scale_ < 10


def test_a_fold_that_holds_out_no_weight_does_not_count():
    # three rows carry weight, dealt to three of the five folds; rows of
    # weight 0 go to fold 0: two folds hold out no weight and must not count
    # (a log-loss of 0 for them would pull the mean down)
    X, y = softmax_data(12, 2, 2, 1.0, seed=2)
    y[:3] = [0, 1, 0]
    weights = np.zeros(12)
    weights[:3] = 1.0
    fold = prior_scale.stratified_folds(X, y, weights, 5, seed=0)
    assert len(set(fold[:3])) == 3
    est = VeltorSoftmaxClassifier(w_scale="auto", cv_folds=5, random_state=0)
    est.fit(X, y, sample_weight=weights)
    curve = est.w_scale_cv_log_loss_
    assert np.isfinite(est.w_scale_) and np.all(curve[~np.isnan(curve)] > 0.1)


def test_the_overconfidence_check_scores_the_rows_that_carry_weight():
    """Rows of weight 0 add nothing to the check's ELBO: with the weight on
    a few rows of more than overconfidence.MAX_ROWS, the check is that of
    those rows alone, finite and without NumPy's warnings (a subset drawn
    from every row could hold no weight at all)."""
    from veltor_pysdk.models.veltor_softmax.estimator import overconfidence

    X, y = _breast_cancer()
    rng = np.random.default_rng(0)
    n_noise = overconfidence.MAX_ROWS + 2000
    X_all = np.concatenate([X[:30], rng.normal(size=(n_noise, X.shape[1]))])
    y_all = np.concatenate([y[:30], rng.integers(0, 2, n_noise)])
    weights = np.zeros(y_all.shape[0])
    weights[:30] = 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        warnings.simplefilter("ignore", OverconfidenceWarning)  # its verdict is not tested here
        est = VeltorSoftmaxClassifier(w_scale=10.0, random_state=0).fit(
            X_all, y_all, sample_weight=weights
        )
    params = est.model_.params
    d_aug = X.shape[1] + 1
    mean0, prec0 = DiagonalPrior(0.0, 10.0, 0.0, 5.0).vectors(d_aug, np.float64)
    posterior = (params["non_ref_classes"], params["beta_mean"], params["beta_cov_chol"])
    rise = overconfidence.elbo_rise(X_all, y_all, weights, *posterior, mean0, prec0, seed=5)
    alone = overconfidence.elbo_rise(X[:30], y[:30], weights[:30], *posterior, mean0, prec0, seed=5)
    assert np.isfinite(rise) and rise == alone
