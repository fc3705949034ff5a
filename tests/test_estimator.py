"""VeltorSoftmaxClassifier: scikit-learn's checks, agreement with the batch
fit, sample weights, the stopping rule, acceleration, the sound online
update, forgetting, progress, interruption and bad input."""

import pickle
import signal
import threading
import types
import warnings

import numpy as np
import pytest
from interrupting import interrupted_call
from learning_helpers import problem

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import sweeper
from veltor_pysdk.models.veltor_softmax.engine import carried as carrying
from veltor_pysdk.models.veltor_softmax.engine.memory import MEMORY_PROBE_BYTES
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update

sklearn = pytest.importorskip("sklearn")

from sklearn.datasets import load_breast_cancer, load_wine  # noqa: E402
from sklearn.exceptions import ConvergenceWarning, NotFittedError  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402


def standardised(loader):
    X, y = loader(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def relative_distance(a, b):
    return float(np.max(np.abs(a - b)) / np.max(np.abs(b)))


def means(est):
    return est.model_.params["beta_mean"]


def sds(est):
    L = est.model_.params["beta_cov_chol"]
    return np.sqrt(np.einsum("kij,kij->ki", L, L))


# float64 only: in float32, weights and repeated rows agree to float32's
# rounding, not to the checks' 1e-7 (test_weights_count_rows covers float32).
@parametrize_with_checks(
    [
        VeltorSoftmaxClassifier(),
        VeltorSoftmaxClassifier(solver="sweeps"),
        VeltorSoftmaxClassifier(mc_samples=30, random_state=0),
        VeltorSoftmaxClassifier(covariance="vi"),
        VeltorSoftmaxClassifier(w_scale="auto", b_scale="auto", cv_folds=2, random_state=0),
    ]
)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


# ---------------------------------------------------------------------------
# The batch fit
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("K, learning_rate, steps", [(2, 1.0, 7), (4, 0.7, 25), (5, 0.3, 40)])
def test_plain_sweeps_without_tolerance_give_the_batch_fit(x64, K, learning_rate, steps):
    X, y = problem(150, 3, K, seed=K)
    settings = dict(w_loc=0.25, w_scale=1.5, b_loc=-0.5, b_scale=3.0, learning_rate=learning_rate)
    # covariance="vi": the record keeps the sweeps' own covariances
    est = VeltorSoftmaxClassifier(
        solver="sweeps", tol=0, max_iter=steps, covariance="vi", **settings
    ).fit(X, y)
    batch = veltor_softmax_fit(
        X, y, K, 0, settings["w_loc"], settings["w_scale"], settings["b_loc"],
        settings["b_scale"], 0, learning_rate, steps,
    ).params  # fmt: skip
    record = est.model_.params
    assert list(record) == list(batch)
    for key in ("n_classes", "label_base", "ref_class", "non_ref_classes", "class_counts"):
        np.testing.assert_array_equal(record[key], batch[key])
    for key in ("beta_mean", "beta_cov_chol"):
        assert record[key].dtype == np.float64
        np.testing.assert_allclose(record[key], batch[key], rtol=1e-10, atol=1e-12)
    assert est.n_iter_ == steps and not est.converged_


def test_the_model_functions_work_on_the_model(x64):
    X, y = problem(200, 3, 3, seed=1)
    labels = np.array(["cat", "dog", "emu"])[y]
    est = VeltorSoftmaxClassifier(mc_samples=40, random_state=7).fit(X, labels)
    seed = int(est.model_.params["rng_seed"])
    np.testing.assert_allclose(
        veltor_softmax_predict_proba(est.model_, X, 40, seed), est.predict_proba(X), rtol=1e-12
    )
    grown = veltor_softmax_update(est.model_, X[:5], np.full(5, 3))  # label 3: a fourth class
    assert int(grown.params["n_classes"]) == 4


# ---------------------------------------------------------------------------
# Sample weights
# ---------------------------------------------------------------------------

X_W, Y_W = problem(60, 2, 3, seed=3)
W = np.random.default_rng(3).integers(0, 4, size=60)


@pytest.mark.parametrize(
    "solver, tol, dtype, rtol",
    [
        ("sweeps", 0.0, "float64", 1e-9),
        ("accelerated", 1e-10, "float64", 1e-9),
        ("sweeps", 0.0, "float32", 2e-4),
    ],
)
def test_weights_count_rows(solver, tol, dtype, rtol):
    """Weight 2 is the row given twice, weight 0 the row removed."""
    settings = dict(solver=solver, tol=tol, max_iter=40, dtype=dtype)
    weighted = VeltorSoftmaxClassifier(**settings).fit(X_W, Y_W, sample_weight=W)
    repeated = VeltorSoftmaxClassifier(**settings).fit(np.repeat(X_W, W, axis=0), np.repeat(Y_W, W))
    scale = float(np.abs(means(repeated)).max())
    np.testing.assert_allclose(means(weighted), means(repeated), rtol=rtol, atol=rtol * scale)
    np.testing.assert_allclose(sds(weighted), sds(repeated), rtol=rtol)
    assert int(weighted.model_.params["ref_class"]) == int(repeated.model_.params["ref_class"])


def test_weights_count_rows_in_updates():
    """The same in partial_fit, whose prior is the carried state."""
    first = VeltorSoftmaxClassifier(tol=1e-10).partial_fit(X_W, Y_W, classes=[0, 1, 2])
    X2, Y2 = problem(60, 2, 3, seed=13)
    weighted = pickle.loads(pickle.dumps(first)).partial_fit(X2, Y2, sample_weight=W)
    repeated = pickle.loads(pickle.dumps(first)).partial_fit(
        np.repeat(X2, W, axis=0), np.repeat(Y2, W)
    )
    scale = float(np.abs(means(repeated)).max())
    np.testing.assert_allclose(means(weighted), means(repeated), rtol=1e-9, atol=1e-9 * scale)
    np.testing.assert_allclose(sds(weighted), sds(repeated), rtol=1e-9)


def test_reference_class_is_the_heaviest():
    y = np.array([0, 0, 0, 1, 1, 2, 2])  # class 0 has the most rows
    X = np.arange(7.0)[:, None]
    weights = np.array([1, 1, 1, 1, 1, 2, 1.5])  # class 2 the most weight
    est = VeltorSoftmaxClassifier().fit(X, y, sample_weight=weights)
    assert int(est.model_.params["ref_class"]) == 2
    tie = VeltorSoftmaxClassifier().fit(X, y, sample_weight=[1, 1, 0, 1, 1, 1, 1])
    assert int(tie.model_.params["ref_class"]) == 0  # 2 : 2 : 2, the lowest index


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.full(60, -1.0), "Negative values"),
        (np.r_[np.nan, np.ones(59)], "NaN"),
        (np.r_[np.inf, np.ones(59)], "infinity"),
        (np.zeros(60), "zero"),
        (np.ones(59), "shape"),
    ],
)
def test_bad_weights(weights, message):
    with pytest.raises(ValueError, match=message):
        VeltorSoftmaxClassifier().fit(X_W, Y_W, sample_weight=weights)


@pytest.mark.parametrize("method", ["fit", "partial_fit"])
def test_weights_that_float32_rounds_to_zero_are_refused_as_such(method):
    """Weights of 1e-300 are positive, but all zero in float32: the refusal
    says so (not that the weights given are all zero); in float64 they leave
    the prior almost untouched (the rows count 1e-300 times)."""
    tiny = np.full(60, 1e-300)
    extra = {"classes": [0, 1, 2]} if method == "partial_fit" else {}
    est = VeltorSoftmaxClassifier(dtype="float32")
    with pytest.raises(ValueError, match=r"no weight that float32 can hold: the largest, 1e-300,"):
        getattr(est, method)(X_W, Y_W, sample_weight=tiny, **extra)
    est = getattr(VeltorSoftmaxClassifier(dtype="float64", covariance="vi"), method)(
        X_W, Y_W, sample_weight=tiny, **extra
    )
    np.testing.assert_allclose(means(est), 0.0, atol=1e-290)
    np.testing.assert_allclose(sds(est), [[1.0, 1.0, 5.0]] * 2, rtol=1e-12)


# ---------------------------------------------------------------------------
# Tolerance and acceleration
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def breast_cancer():
    """Sweeps that contract by 0.974 a sweep: stopping on change < tol would
    leave the means 3.7e-3 (relative) from the fixed point at tol 1e-4."""
    X, y = standardised(load_breast_cancer)
    fixed_point = VeltorSoftmaxClassifier(tol=1e-12, max_iter=500).fit(X, y)
    assert fixed_point.converged_
    return X, y, means(fixed_point)


@pytest.mark.parametrize("solver", ["sweeps", "accelerated"])
@pytest.mark.parametrize("tol", [1e-3, 1e-4])
def test_tolerance_is_the_distance_to_the_fixed_point(breast_cancer, solver, tol):
    X, y, fixed_point = breast_cancer
    est = VeltorSoftmaxClassifier(solver=solver, tol=tol).fit(X, y)
    assert est.converged_
    assert tol / 30 < relative_distance(means(est), fixed_point) < 2 * tol


def separable():
    rng = np.random.default_rng(0)
    X = np.r_[rng.normal(size=(30, 2)) - 5, rng.normal(size=(30, 2)) + 5]
    return X, np.repeat([0, 1], 30)


@pytest.mark.parametrize("solver", ["sweeps", "accelerated"])
def test_a_slowly_contracting_run_is_not_taken_for_converged(solver):
    # Separable classes under a weak prior: after the first sweep's large
    # step the plain sweeps' changes hardly shrink (the means are still 17%
    # from the fixed point after 5 sweeps), and Anderson's secant model sees
    # the map as faster than it is. A run that says it converged must be
    # within tol; one that is not must say so.
    X, y = separable()
    params = dict(w_scale=100.0, b_scale=100.0, covariance="vi")
    fixed_point = VeltorSoftmaxClassifier(**params, tol=1e-10).fit(X, y)
    assert fixed_point.converged_
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = VeltorSoftmaxClassifier(**params, solver=solver).fit(X, y)
    if est.converged_:
        assert relative_distance(means(est), means(fixed_point)) < 2 * est.tol
    else:
        assert any(issubclass(w.category, ConvergenceWarning) for w in caught)


@pytest.mark.parametrize("solver", ["sweeps", "accelerated"])
@pytest.mark.parametrize("learning_rate", [5e-324, 1e-30, 1e-8])
def test_a_tiny_learning_rate_is_not_taken_for_convergence(solver, learning_rate):
    # the changes are tiny because the damped steps are, not because the
    # means are near the fixed point
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(60, 3)), rng.integers(0, 3, 60)
    X[:, 0] += y
    with pytest.warns(ConvergenceWarning, match="did not converge in 40 sweeps"):
        est = VeltorSoftmaxClassifier(
            learning_rate=learning_rate, solver=solver, covariance="vi", max_iter=40
        ).fit(X, y)
    assert not est.converged_ and est.n_iter_ == 40


def test_acceleration_reaches_the_same_fixed_point_in_fewer_sweeps():
    X, y = standardised(load_wine)
    plain = VeltorSoftmaxClassifier(solver="sweeps", tol=1e-11, max_iter=2000).fit(X, y)
    fast = VeltorSoftmaxClassifier(solver="accelerated", tol=1e-11).fit(X, y)
    assert plain.converged_ and fast.converged_
    assert relative_distance(means(fast), means(plain)) < 1e-9
    np.testing.assert_allclose(sds(fast), sds(plain), rtol=1e-8)
    assert fast.n_iter_ * 10 < plain.n_iter_


def test_max_iter_reached_warns():
    X, y = standardised(load_wine)
    with pytest.warns(ConvergenceWarning, match="did not converge in 3 sweeps"):
        est = VeltorSoftmaxClassifier(max_iter=3).fit(X, y)
    assert est.n_iter_ == 3 and not est.converged_
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = VeltorSoftmaxClassifier(tol=0, max_iter=3).fit(X, y)  # asked for, no warning
    assert est.n_iter_ == 3


# ---------------------------------------------------------------------------
# Online updates and forgetting
# ---------------------------------------------------------------------------


def test_streaming_in_chunks_matches_one_batch_fit():
    """Each row counts once: ``veltor_softmax_update``, whose every sweep adds the
    chunk's evidence again, leaves sds at about 0.1x of the batch fit's."""
    X, y = problem(3000, 4, 3, seed=5)
    batch = VeltorSoftmaxClassifier().fit(X, y)
    stream = VeltorSoftmaxClassifier()
    for chunk in np.array_split(np.arange(3000), 10):
        stream.partial_fit(X[chunk], y[chunk], classes=[0, 1, 2])
        assert stream.converged_
    ratio = sds(stream) / sds(batch)
    assert 0.75 < ratio.min() and ratio.max() < 1.25
    assert relative_distance(means(stream), means(batch)) < 0.1


def test_forgetting_is_the_geometric_mixture_of_posterior_and_prior():
    """The blend's density is posterior^g prior^(1-g), up to normalisation:
    the difference of their logs is the same at any point."""
    rng = np.random.default_rng(0)
    d, g = 3, 0.7
    A = rng.normal(size=(2, d, d))
    prec = A @ A.transpose(0, 2, 1) + np.eye(d)
    mean = rng.normal(size=(2, d))
    mean0, prec0 = np.array([0.5, 0.5, -1.0]), np.diag([0.25, 0.25, 0.04])
    stream = carrying.Carried(
        np.arange(2, dtype=np.int64), prec, prec, prec, np.zeros(2), np.zeros((2, d - 1)),
        np.zeros((2, d - 1, d - 1)), False,
    )
    h = np.einsum("kij,kj->ki", prec, mean)
    blended, h_new = carrying.forgotten(stream, h, prec0, prec0 @ mean0, g)
    new_prec = blended.precision
    new_mean = np.linalg.solve(new_prec, h_new[..., None])[..., 0]

    def log_density(x, m, P):
        return -0.5 * (x - m) @ P @ (x - m) + 0.5 * np.linalg.slogdet(P)[1]

    for k in range(2):
        gaps = [
            log_density(x, new_mean[k], new_prec[k])
            - g * log_density(x, mean[k], prec[k])
            - (1 - g) * log_density(x, mean0, prec0)
            for x in rng.normal(size=(5, d)) * 3
        ]
        np.testing.assert_allclose(gaps, gaps[0], atol=1e-10)


def test_forgetting_keeps_covariances_positive_definite_and_tracks_drift():
    rng = np.random.default_rng(1)
    est = VeltorSoftmaxClassifier(forgetting=0.5)
    for t in range(120):
        X = rng.normal(size=(40, 2))
        sign = 1 if (t // 30) % 2 == 0 else -1  # the boundary flips every 30 updates
        y = (sign * X[:, 0] > 0).astype(int)
        est.partial_fit(X, y, classes=[0, 1])
        L = est.model_.params["beta_cov_chol"]
        assert np.all(np.diagonal(L, axis1=1, axis2=2) > 0)
        # P >= (1 - g) P0, so no sd can exceed the prior's / sqrt(1 - g)
        assert np.all(sds(est) <= np.array([1.0, 1.0, 5.0]) / np.sqrt(0.5) * (1 + 1e-9))
    X = rng.normal(size=(500, 2))
    assert est.score(X, (X[:, 0] < 0).astype(int)) > 0.9  # the last regime


# ---------------------------------------------------------------------------
# partial_fit's classes
# ---------------------------------------------------------------------------


def test_partial_fit_classes():
    X, y = problem(50, 2, 3, seed=2)
    labels = np.array(["a", "b", "c"])[y]
    est = VeltorSoftmaxClassifier()
    with pytest.raises(ValueError, match="at least 2 classes on the first call"):
        est.partial_fit(X[labels == "a"], labels[labels == "a"])
    with pytest.raises(ValueError, match="label 'c', which is not among the classes"):
        est.partial_fit(X, labels, classes=["a", "b"])
    assert not hasattr(est, "classes_")
    est.partial_fit(X[labels != "c"], labels[labels != "c"], classes=["c", "a", "b"])
    np.testing.assert_array_equal(est.classes_, ["a", "b", "c"])
    est.partial_fit(X, labels)
    with pytest.raises(ValueError, match="is not the same as the classes so far"):
        est.partial_fit(X, labels, classes=["a", "b", "d"])
    with pytest.raises(ValueError, match="classes must not contain NaN"):
        VeltorSoftmaxClassifier().partial_fit(X, y, classes=[0, 1, 2, np.nan])
    with pytest.raises(ValueError, match=r"sorted together, got \[0, 1, None\]: '<' not"):
        VeltorSoftmaxClassifier().partial_fit(X, y, classes=[0, 1, None])
    with pytest.raises(ValueError, match=r"1-D list of labels, got an array of shape \(2, 2\)"):
        VeltorSoftmaxClassifier().partial_fit(X, y, classes=[[0, 1], [2, 3]])
    with pytest.raises(ValueError, match=r"1-D list of labels, got an array of shape \(1, 3\)"):
        est.partial_fit(X, labels, classes=[["a", "b", "c"]])


# ---------------------------------------------------------------------------
# Interface
# ---------------------------------------------------------------------------


def test_labels_dataframes_and_pickling():
    pd = pytest.importorskip("pandas")
    X, y = problem(120, 3, 3, seed=4)
    frame = pd.DataFrame(X, columns=["x", "y", "z"])
    labels = np.array([10, -3, 7])[y]
    est = VeltorSoftmaxClassifier().fit(frame, labels)
    np.testing.assert_array_equal(est.classes_, [-3, 7, 10])
    np.testing.assert_array_equal(est.feature_names_in_, ["x", "y", "z"])
    assert set(est.predict(frame)) <= {-3, 7, 10}
    with pytest.warns(UserWarning, match="feature names"):
        est.predict(X)
    copy = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(copy.predict_proba(frame), est.predict_proba(frame))


def test_an_array_ready_for_prediction_gets_what_scikit_learns_checks_give():
    # A C-contiguous array of the fitted precision and width skips
    # scikit-learn's checks; what they would refuse or warn about is still
    # refused or warned about, with their messages.
    pd = pytest.importorskip("pandas")
    X, y = problem(150, 4, 3, seed=6)
    est = VeltorSoftmaxClassifier(mc_samples=5, random_state=0).fit(X, y)
    rows = np.ascontiguousarray(X[:9])
    np.testing.assert_array_equal(est.predict_proba(rows), est.predict_proba(rows.tolist()))
    np.testing.assert_array_equal(est.predict(rows), est.predict(rows.tolist()))
    np.testing.assert_array_equal(
        est.sample(rows, 3, random_state=1), est.sample(rows.tolist(), 3, random_state=1)
    )
    bad = rows.copy()
    bad[4, 2] = np.nan
    for X_bad, message in (
        (bad, "Input X contains NaN"),
        (np.where(np.isnan(bad), np.inf, bad), "Input X contains infinity"),
        (rows[:, :3].copy(), "X has 3 features, but VeltorSoftmaxClassifier is expecting 4"),
        (rows[:0], "0 sample"),
    ):
        with pytest.raises(ValueError, match=message):
            est.predict_proba(X_bad)
    named = VeltorSoftmaxClassifier().fit(pd.DataFrame(X, columns=list("abcd")), y)
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        named.predict_proba(rows)


def _general_path(est):
    """A copy of est whose record is a read-only mapping, not the dict a fit
    stores: its predictions take the general path (the record read and
    checked in Python), never the core's one-call reading of a stored record."""
    other = pickle.loads(pickle.dumps(est))
    other.model_.params = types.MappingProxyType(dict(est.model_.params))
    return other


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("mc_samples", [1, 7])
def test_a_stored_record_predicts_in_one_core_call_as_the_general_path_does(dtype, mc_samples):
    # A small record of the kind a fit stores is read, copied and checked in
    # the core's one call; a record stored otherwise takes the general path.
    # Both give bitwise the same probabilities and labels, and the same errors.
    X, y = problem(200, 4, 4, seed=3)
    est = VeltorSoftmaxClassifier(dtype=dtype, mc_samples=mc_samples, random_state=0).fit(X, y)
    rows = np.ascontiguousarray(X[:6], dtype=dtype)
    params = est.model_.params
    assert _core.predict_stored(rows, params, mc_samples, None, MEMORY_PROBE_BYTES) is not None
    assert _core.predict_labels_stored(rows, params, 3, 2, MEMORY_PROBE_BYTES) is not None
    general = _general_path(est)
    proba, labels = general.predict_proba(rows), general.sample(rows, 3, random_state=2)
    assert proba.dtype == np.dtype(dtype)
    stored_otherwise = {
        "as it is": {},
        "Python integers": {k: int(params[k]) for k in ("n_classes", "ref_class", "rng_seed")},
        "int32 classes": {"non_ref_classes": params["non_ref_classes"].astype(np.int32)},
        "Fortran-ordered factors": {"beta_cov_chol": np.asfortranarray(params["beta_cov_chol"])},
    }
    for name, entries in stored_otherwise.items():
        est.model_.params = {**params, **entries}
        np.testing.assert_array_equal(est.predict_proba(rows), proba, err_msg=name)
        np.testing.assert_array_equal(est.sample(rows, 3, random_state=2), labels, err_msg=name)
    chol = params["beta_cov_chol"]
    bad_value, bad_shape = chol.copy(), np.ascontiguousarray(chol[:, :, :-1])
    bad_value[1, 2, 2] = -1.0
    for faulty in ({"beta_cov_chol": bad_value}, {"beta_cov_chol": bad_shape}, {"ref_class": 9}):
        est.model_.params = {**params, **faulty}
        general.model_.params = types.MappingProxyType(est.model_.params)
        for call in (lambda e: e.predict_proba(rows), lambda e: e.sample(rows)):
            with pytest.raises(ValueError) as stored_error:
                call(est)
            with pytest.raises(ValueError) as general_error:
                call(general)
            assert str(stored_error.value) == str(general_error.value)


def test_coefficients_and_decision_function():
    X, y = problem(150, 3, 3, seed=6)
    est = VeltorSoftmaxClassifier().fit(X, y)
    ref = int(est.model_.params["ref_class"])
    assert est.coef_.shape == (3, 3) and est.intercept_.shape == (3,)
    assert np.all(est.coef_[ref] == 0) and est.intercept_[ref] == 0
    logits = est.decision_function(X)
    np.testing.assert_allclose(logits, X @ est.coef_.T + est.intercept_, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(est.classes_[logits.argmax(axis=1)], est.predict(X))
    binary = VeltorSoftmaxClassifier().fit(X, y == 1)
    assert binary.decision_function(X).shape == (150,)
    np.testing.assert_array_equal(binary.decision_function(X) > 0, binary.predict(X))


def test_sample_draws_from_the_predictive():
    X, y = problem(100, 2, 3, seed=8)
    est = VeltorSoftmaxClassifier().fit(X, np.array(["blue", "green", "red"])[y])
    draws = est.sample(X[:4], n_draws=4000, random_state=0)
    assert draws.shape == (4000, 4)
    np.testing.assert_array_equal(draws, est.sample(X[:4], n_draws=4000, random_state=0))
    mc = VeltorSoftmaxClassifier(mc_samples=4000, random_state=1).fit(X, y)
    for j, label in enumerate(est.classes_):
        share = (draws == label).mean(axis=0)
        # 4000 draws: a share's standard error is below 0.008
        np.testing.assert_allclose(share, mc.predict_proba(X[:4])[:, j], atol=0.04)


@pytest.mark.parametrize("random_state", [-1, -(2**70), 2**64 - 1, 2**70])
def test_every_integer_random_state_seeds_a_fit(random_state):
    """Negative and large seeds too (not only NumPy's non-negative ones)
    seed the folds of the prior scale's choice, the over-confidence check
    and the Monte Carlo predictions, the same way every time."""
    X, y = problem(80, 2, 3, seed=10)
    params = dict(mc_samples=20, random_state=random_state)
    chosen = [VeltorSoftmaxClassifier(w_scale="auto", **params).fit(X, y) for _ in range(2)]
    np.testing.assert_array_equal(chosen[0].w_scale_cv_log_loss_, chosen[1].w_scale_cv_log_loss_)
    checked = [VeltorSoftmaxClassifier(w_scale=10.0, **params).fit(X, y) for _ in range(2)]
    np.testing.assert_array_equal(checked[0].predict_proba(X), checked[1].predict_proba(X))


@pytest.mark.parametrize("switch", ["x64", "x32"])
def test_dtype_is_the_estimators_own(request, switch):
    request.getfixturevalue(switch)
    X, y = problem(80, 2, 3, seed=9)
    for dtype in ("float32", "float64"):
        est = VeltorSoftmaxClassifier(dtype=dtype).fit(X, y)
        assert means(est).dtype == np.dtype(dtype)
        assert est.predict_proba(X).dtype == np.dtype(dtype)


@pytest.mark.parametrize(
    "params, message",
    [
        (dict(w_scale=0.0), "w_scale must be > 0"),
        (dict(b_scale=float("nan")), "b_scale must be finite"),
        (dict(w_loc="a"), "w_loc must be a real number"),
        (dict(learning_rate=1.5), r"learning_rate must be in \(0, 1\]"),
        (dict(forgetting=0.0), r"forgetting must be in \(0, 1\]"),
        (dict(tol=-1e-3), "tol must be >= 0"),
        (dict(max_iter=0), "max_iter must be >= 1"),
        (dict(mc_samples=2.5), "mc_samples must be an integer"),
        (dict(solver="lbfgs"), "solver must be one of"),
        (dict(solver=np.array(["sweeps"])), r"solver must be one of .* got array\(\['sweeps'\]"),
        (dict(covariance=np.array(["vi", "laplace"])), "covariance must be one of"),
        (dict(dtype="float16"), "dtype must be 'float64' or 'float32'"),
        # 1/scale**2 beyond the working precision's range either way
        (dict(w_scale=1e-300), r"w_scale = 1e-300 is out of range: the prior precision 1/w_s"),
        (dict(b_scale=1e300), r"b_scale = 1e\+300 is out of range: .* finite positive float64"),
        (dict(w_scale=1e-20, dtype="float32"), r"1/w_scale\*\*2 must be a finite positive float32"),
        (dict(w_loc=1e300, dtype="float32"), r"w_loc = 1e\+300 is beyond the range of float32"),
    ],
)
def test_bad_parameters(params, message):
    with pytest.raises(ValueError, match=message):
        VeltorSoftmaxClassifier(**params).fit(X_W, Y_W)
    # set between a stream's calls, whose settings are kept while the values stay
    est = VeltorSoftmaxClassifier(random_state=0).fit(X_W, Y_W)
    est.partial_fit(X_W[:1], Y_W[:1])
    with pytest.raises(ValueError, match=message):
        est.set_params(**params).partial_fit(X_W[:1], Y_W[:1])


@pytest.mark.parametrize(
    "X, error, message",
    [
        (np.ma.masked_array(X_W, mask=X_W > 1), TypeError, "X is a masked array, whose mask"),
        (X_W.astype("datetime64[s]"), TypeError, "X must hold real numbers, got dates"),
        (X_W.astype("timedelta64[ms]"), TypeError, "X must hold real numbers, got durations"),
    ],
    ids=["masked", "dates", "durations"],
)
@pytest.mark.parametrize("method", ["fit", "partial_fit", "predict_proba", "predict"])
def test_x_that_numpy_would_reinterpret_is_refused_as_the_model_functions_refuse_it(
    method, X, error, message
):
    """The estimator's rule is the model functions': a masked array (whose
    hidden values scikit-learn's checks would use) and dates or durations
    (which they would read as counts of their unit) are refused."""
    est = VeltorSoftmaxClassifier().fit(X_W, Y_W)
    for call in (
        lambda: veltor_softmax_predict_proba(est.model_, X, 1, 0),
        {
            "fit": lambda: VeltorSoftmaxClassifier().fit(X, Y_W),
            "partial_fit": lambda: est.partial_fit(X, Y_W),
            "predict_proba": lambda: est.predict_proba(X),
            "predict": lambda: est.predict(X),
        }[method],
    ):
        with pytest.raises(error, match=message):
            call()


def test_a_nan_among_object_classes_is_refused():
    with pytest.raises(ValueError, match="classes must not contain NaN"):
        VeltorSoftmaxClassifier().partial_fit(
            X_W, Y_W, classes=np.array([0.0, 1.0, 2.0, np.nan], dtype=object)
        )


def test_bad_input():
    est = VeltorSoftmaxClassifier()
    with pytest.raises(NotFittedError):
        est.predict(X_W)
    with pytest.raises(ValueError, match="at least 2 classes, got 1 class: 'only'"):
        est.fit(X_W, np.full(60, "only"))
    with pytest.raises(ValueError, match="NaN"):
        est.fit(np.where(X_W > 1, np.nan, X_W), Y_W)
    est.fit(X_W, Y_W)
    with pytest.raises(ValueError, match="X has 3 features, but VeltorSoftmaxClassifier is"):
        est.predict(np.ones((2, 3)))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_fit_that_weights_overflow_names_the_weights(dtype):
    """One weight of 1e308 (3e38 in float32) makes the weighted sums overflow:
    the LinAlgError's advice names the weights beside the features, which
    are of unit scale here."""
    weights = np.ones(X_W.shape[0])
    weights[3] = np.finfo(dtype).max
    with pytest.raises(np.linalg.LinAlgError, match="or sample weights too large") as raised:
        VeltorSoftmaxClassifier(dtype=dtype).fit(X_W, Y_W, sample_weight=weights)
    assert "divide the weights by their mean" in str(raised.value)
    with pytest.raises(np.linalg.LinAlgError) as raised:
        VeltorSoftmaxClassifier(dtype=dtype).fit(X_W * np.finfo(dtype).max ** 0.6, Y_W)
    assert "weights" not in str(raised.value)  # no weights given: only the features'


@pytest.mark.parametrize("scale", ["w_scale", "b_scale"])
def test_auto_scale_where_no_fit_succeeds_raises_the_fits_error(scale):
    """Features whose squares overflow float64 fail every fit of the
    cross-validation grid: the choice raises the fit's LinAlgError with its
    advice, as a fit at a given scale does, and leaves the estimator as it
    was. (At smaller scales, such as 1e150, whether the first sweeps overflow
    depends on the order of the sums, so it differs between levels.)"""
    est = VeltorSoftmaxClassifier().fit(X_W, Y_W)
    before = dict(vars(est))
    with pytest.raises(np.linalg.LinAlgError, match="standardise the features"):
        VeltorSoftmaxClassifier().fit(X_W * 1e200, Y_W)
    est.set_params(**{scale: "auto"})
    with pytest.raises(
        np.linalg.LinAlgError, match="no prior scale of the cross-validation grid.*standardise"
    ):
        est.fit(X_W * 1e200, Y_W)
    est.set_params(**{scale: before[scale]})
    assert vars(est).keys() == before.keys()
    assert all(vars(est)[name] is value for name, value in before.items())


@pytest.mark.parametrize("mc_samples", [1, 7])
@pytest.mark.parametrize(
    "predict, message",
    [
        (lambda est, X: est.predict_proba(X), "so it has no probabilities"),
        (lambda est, X: est.predict(X), "so it has no most likely label"),
        (lambda est, X: est.sample(X, 3, random_state=0), "so no label can be drawn for it"),
    ],
    ids=["predict_proba", "predict", "sample"],
)
def test_rows_with_nan_probabilities_are_refused(monkeypatch, predict, message, mc_samples):
    # Finite rows can have NaN probabilities: features near the largest
    # float whose products with the weights overflow to +inf and -inf in one
    # logit. Which rows do depends on the level's kernels, so the core is
    # made to report row 3 as such; its NaNs must come out neither as
    # probabilities nor as labels.
    def nan_row(real):  # the core's function, its row 3 reported NaN
        def call(*args):
            result = real(*args)
            if isinstance(result, tuple):
                return result[0], 3
            if result is not None:
                result[3] = np.nan
            return result

        return call

    for name in ("predict", "predict_labels", "predict_stored", "predict_labels_stored"):
        monkeypatch.setattr(_core, name, nan_row(getattr(_core, name)))
    est = VeltorSoftmaxClassifier(mc_samples=mc_samples, random_state=0).fit(X_W, Y_W)
    with pytest.raises(ValueError, match=f"^row 3 of X has NaN class probabilities .*{message}"):
        predict(est, X_W[:5])


@pytest.mark.filterwarnings("ignore:overflow encountered in reduce")  # the input check's sum
@pytest.mark.filterwarnings("ignore:invalid value encountered in reduce")
@pytest.mark.parametrize("mc_samples", [1, 7])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_a_row_whose_logits_overflow_is_refused(dtype, mc_samples):
    """A finite row whose logits overflow has no probabilities (the model
    functions give it NaN): predict_proba and predict refuse it by its
    index, and the other rows are predicted as they are alone, with the
    softmax of the posterior-mean logits for mc_samples 1."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 8))
    est = VeltorSoftmaxClassifier(mc_samples=mc_samples, random_state=0, dtype=dtype)
    est.fit(X, np.argmax(X[:, :3], axis=1))
    coef, intercept = est.coef_.astype(np.float64), est.intercept_.astype(np.float64)
    rows = rng.normal(size=(6, 8)).astype(dtype)
    # one feature so large that the logit of the class of the largest weight
    # alone overflows to +inf (made-up certainty of that class, once)
    k, j = np.unravel_index(np.argmax(coef), coef.shape)
    assert coef[k, j] > 1.1 and np.sort(coef.ravel())[-2] < coef[k, j] / 1.02
    rows[4] = 0
    rows[4, j] = np.finfo(dtype).max / coef[k, j] * 1.01
    for predict in (est.predict_proba, est.predict):
        with pytest.raises(ValueError, match="^row 4 of X has NaN class probabilities"):
            predict(rows)
    finite = np.delete(rows, 4, axis=0)
    probs = est.predict_proba(finite)
    np.testing.assert_allclose(probs.sum(axis=1), 1, rtol=1e-5)
    if mc_samples == 1:
        logits = finite.astype(np.float64) @ coef.T + intercept
        want = np.exp(logits - logits.max(axis=1, keepdims=True))
        np.testing.assert_allclose(probs, want / want.sum(axis=1, keepdims=True), rtol=1e-4)


def test_a_prediction_too_large_for_memory_is_refused_before_it_starts():
    est = VeltorSoftmaxClassifier(mc_samples=2**40).fit(X_W, Y_W)
    with pytest.raises(MemoryError, match="predicting 2 rows with 1099511627776 samples needs"):
        est.predict_proba(X_W[:2])
    with pytest.raises(MemoryError, match="drawing 1099511627776 x 2 labels needs"):
        est.sample(X_W[:2], n_draws=2**40)


# ---------------------------------------------------------------------------
# Progress and interruption
# ---------------------------------------------------------------------------


def test_progress_lines_without_tqdm(hide_tqdm, capsys):
    hide_tqdm()
    X, y = standardised(load_wine)
    est = VeltorSoftmaxClassifier(solver="sweeps", verbose=1).fit(X, y)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == est.n_iter_
    assert lines[0].startswith("VeltorSoftmaxClassifier.fit: sweep 1, change ")
    assert lines[-1].endswith("about 0 sweeps left")


def test_progress_bar_with_tqdm(capsys):
    pytest.importorskip("tqdm")
    X, y = standardised(load_wine)
    VeltorSoftmaxClassifier(verbose=1).fit(X, y)
    assert "VeltorSoftmaxClassifier.fit" in capsys.readouterr().err


@pytest.mark.parametrize("method", ["fit", "partial_fit"])
def test_interrupted_call_leaves_the_estimator_as_it_was(monkeypatch, method):
    X, y = problem(100, 2, 3, seed=10)
    est = VeltorSoftmaxClassifier().partial_fit(X, y, classes=[0, 1, 2])
    before = dict(vars(est))

    def interrupted(self, *args, **kwargs):
        # two sweeps of the run to the tolerance, then Ctrl-C
        self.sweep()
        self.sweep()
        raise KeyboardInterrupt

    monkeypatch.setattr(sweeper.Sweeper, "solve", interrupted)
    with pytest.raises(KeyboardInterrupt):
        getattr(est, method)(X[:50], y[:50])
    assert vars(est).keys() == before.keys()
    assert all(vars(est)[key] is value for key, value in before.items())


WIDE_ROWS = """
import numpy as np, warnings
warnings.simplefilter("ignore")
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
rng = np.random.default_rng(0)
X = rng.normal(size=(300, 1500)) / np.sqrt(1500)
y = rng.integers(0, 3, 300)
est = VeltorSoftmaxClassifier()
"""


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_a_fit_at_many_features_within_a_second():
    """At 1500 features the work between the sweeps (the final factors, the
    driver's checks of extrapolated states) is seconds of d^3
    factorisations, which ran in NumPy and could not be stopped (2.3 s from
    the signal to KeyboardInterrupt): the core's poll now. (An update's
    prior from the stored posterior, and forgetting, are tested at 3000
    features in test_interrupt.py.)"""
    words = interrupted_call(WIDE_ROWS, "est.fit(X, y)", "")
    assert words[0] == "interrupted", words
    assert float(words[1]) < 1.0


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_during_a_fit_leaves_the_estimator_as_it_was():
    """SIGINT while the core sweeps without the GIL stops the fit within a
    moment: KeyboardInterrupt, and the estimator of the previous fit. (100
    sweeps take 10 s or more, and less than a minute on a busy machine,
    should the signal be lost.)"""
    X, y = problem(60000, 40, 8, seed=11)
    est = VeltorSoftmaxClassifier(tol=0, max_iter=100).fit(X[:40], y[:40])
    before = dict(vars(est))
    mean_before = means(est).copy()
    timer = threading.Timer(0.5, signal.raise_signal, (signal.SIGINT,))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            est.fit(X, y)
    finally:
        timer.cancel()
    assert all(vars(est)[key] is value for key, value in before.items())
    np.testing.assert_array_equal(means(est), mean_before)
