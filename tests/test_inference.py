"""The inference module: probabilities, labels and posterior-predictive label
draws, checked against the NumPy reference and for their edge cases."""

import numpy as np
import numpy_reference as ref
import pytest
from implementations import impl  # noqa: F401  (a fixture)
from posterior_models import TOL, model, record

from veltor_pysdk import config, veltor_io, veltor_math
from veltor_pysdk.models.veltor_softmax import _core, inference
from veltor_pysdk.models.veltor_softmax.inference import (
    _logits_from_beta,
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)

EXPORTED = [veltor_softmax_predict_proba, veltor_softmax_predict, veltor_softmax_predict_samples]
PROBA, PREDICT, SAMPLES = EXPORTED


@pytest.fixture(params=[True, False], ids=["x64", "x32"])
def x64_switch(request):
    config.update("jax_enable_x64", request.param)
    yield request.param
    config.update("jax_enable_x64", None)


def features(n, d, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


def key_normals(seed, shape, dtype):
    """The standard normal draws the module makes from `seed` for `shape`."""
    key = inference._random_key(seed)
    return _core.standard_normal(key, int(np.prod(shape))).reshape(shape).astype(dtype)


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_binds_its_names():
    assert inference.np is np
    assert inference.VeltorModel is veltor_io.VeltorModel
    assert inference.veltor_softmax is veltor_math.veltor_softmax


def test_label_prediction_looks_up_probabilities_at_each_call(monkeypatch):
    probs = np.array([[0.1, 0.7, 0.2]])
    monkeypatch.setattr(inference, "veltor_softmax_predict_proba", lambda *args: probs)
    np.testing.assert_array_equal(PREDICT(model(record()), None, 1, 0), [1])


# ---------------------------------------------------------------------------
# _logits_from_beta
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("non_ref, ref_class", [([1, 2], 0), ([0, 1], 2), ([2, 0], 1)])
def test_logits_layout_matches_reference(dtype, non_ref, ref_class):
    X = features(6, 3).astype(dtype)
    beta = np.random.default_rng(1).normal(size=(2, 4)).astype(dtype)
    logits = _logits_from_beta(X, beta, np.array(non_ref), ref_class, 3)
    assert logits.shape == (6, 3) and logits.dtype == dtype
    assert (logits[:, ref_class] == 0).all()
    expected = ref.logits_from_beta(X, beta, np.array(non_ref), ref_class, 3)
    np.testing.assert_allclose(logits, expected, **TOL[dtype])


def test_logits_two_classes_zero_row_and_empty_X():
    beta = np.array([[2.0, -1.0, 0.5]])  # w = (2, -1), b = 0.5
    X = np.array([[1.0, 3.0], [0.0, 0.0]])
    logits = _logits_from_beta(X, beta, np.array([1]), 0, 2)
    np.testing.assert_array_equal(logits, [[0.0, 2.0 - 3.0 + 0.5], [0.0, 0.5]])
    assert _logits_from_beta(np.zeros((0, 2)), beta, np.array([1]), 0, 2).shape == (0, 2)


def test_logits_reference_column_wins_and_unnamed_columns_stay_zero():
    X = np.ones((2, 1))
    beta = np.array([[1.0, 1.0], [3.0, 0.0]])
    logits = _logits_from_beta(X, beta, np.array([0, 2]), 0, 4)
    np.testing.assert_array_equal(logits, [[0.0, 0.0, 3.0, 0.0]] * 2)


def test_logits_integer_arguments():
    X, beta = np.ones((1, 1)), np.array([[1.0, 1.0]])
    np.testing.assert_array_equal(_logits_from_beta(X, beta, np.array([1]), 0.9, 2.7), [[0.0, 2.0]])
    with pytest.raises(
        TypeError, match=r"^Argument 'ref_class' has incorrect type \(expected int, got str\)$"
    ):
        _logits_from_beta(X, beta, np.array([1]), "0", 2)
    with pytest.raises(TypeError, match="Argument 'n_classes' has incorrect type"):
        _logits_from_beta(X, beta, np.array([1]), 0, None)


@pytest.mark.parametrize(
    "X, beta, non_ref, ref_class, n_classes, error",
    [
        (np.ones((2, 2)), np.ones((1, 2)), [1], 0, 2, ValueError),  # X columns
        (np.ones((2, 1)), np.ones((2, 2)), [1], 0, 3, ValueError),  # non_ref length
        (np.ones((2, 1)), np.ones((1, 2)), [2], 0, 2, IndexError),
        (np.ones((2, 1)), np.ones((1, 2)), [-1], 0, 2, IndexError),
        (np.ones((2, 1)), np.ones((1, 2)), [1], 2, 2, IndexError),
    ],
)
def test_logits_never_write_outside(X, beta, non_ref, ref_class, n_classes, error):
    with pytest.raises(error):
        _logits_from_beta(X, beta, np.array(non_ref), ref_class, n_classes)


# ---------------------------------------------------------------------------
# Agreement with the NumPy reference
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored, computed",
    [(np.float64, np.float64), (np.float32, np.float32)],
    ids=["float64", "float32"],
)
@pytest.mark.parametrize("ref_class, non_ref", [(0, None), (2, [4, 0, 1, 3])])
def test_posterior_mean_probabilities_match_reference(stored, computed, ref_class, non_ref, x64):
    rec = record(
        n_classes=5, n_features=6, ref_class=ref_class, non_ref=non_ref, dtype=stored, seed=3
    )
    X = features(700, 6, seed=4)  # several row blocks
    probs = PROBA(model(rec), X, 1, 0)
    assert probs.shape == (700, 5) and probs.dtype == computed
    np.testing.assert_allclose(probs, ref.predict_proba(rec, X, None, computed), **TOL[computed])


@pytest.mark.parametrize("stored", [np.float64, np.float32])
def test_monte_carlo_probabilities_match_reference(stored, x64_switch):
    computed = np.float64 if stored == np.float64 and x64_switch else np.float32
    rec = record(n_classes=4, n_features=5, dtype=stored, seed=5, chol_scale=0.7)
    X = features(300, 5, seed=6)
    S, seed = 30, 77
    probs = PROBA(model(rec), X, S, seed)
    assert probs.dtype == computed
    eps = key_normals(seed, (S, 3, 6), computed)
    np.testing.assert_allclose(probs, ref.predict_proba(rec, X, eps, computed), **TOL[computed])


def test_fitted_reference_model_predictions(x64):
    rng = np.random.default_rng(8)
    X = rng.normal(size=(200, 3))
    y = rng.integers(1, 4, size=200)
    rec = ref.fit(X, y, 3, 1, 0.0, 2.0, 0.0, 2.0, 0, 0.8, 4, np.float64)
    Xt = rng.normal(size=(50, 3))
    np.testing.assert_allclose(
        PROBA(model(rec), Xt, 1, 0), ref.predict_proba(rec, Xt, None, np.float64), **TOL[np.float64]
    )
    np.testing.assert_array_equal(
        PREDICT(model(rec), Xt, 1, 0), ref.predict(rec, Xt, None, np.float64)
    )
    eps = key_normals(4, (20, 2, 4), np.float64)
    np.testing.assert_array_equal(
        PREDICT(model(rec), Xt, 20, 4), ref.predict(rec, Xt, eps, np.float64)
    )


# ---------------------------------------------------------------------------
# Probability prediction
# ---------------------------------------------------------------------------


def test_single_sample_uses_the_mean_and_ignores_the_seed():
    m, X = model(record()), features(20, 4)
    first = PROBA(m, X, 1, 0)
    for seed in (1, -5, 2**80):
        np.testing.assert_array_equal(PROBA(m, X, 1, seed), first)


def test_monte_carlo_is_reproducible_and_seeded():
    m, X = model(record()), features(20, 4)
    a = PROBA(m, X, 5, 3)
    np.testing.assert_array_equal(PROBA(m, X, 5, 3), a)
    assert not np.allclose(PROBA(m, X, 5, 4), a)
    assert not np.allclose(PROBA(m, X, 5, 3 + 2**64), a)


@pytest.mark.parametrize("S", [1, 2, 17])
def test_rows_sum_to_one_and_reference_class_probability(impl, S, x64):
    rec = record(n_classes=4, n_features=3, ref_class=1, seed=9)
    X = features(40, 3)
    probs = impl.predict_proba(np.float64, rec, X, S, 2)
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, rtol=1e-14)
    np.testing.assert_array_equal(PREDICT(model(rec), X, S, 2), np.argmax(probs, axis=1))
    if S == 1:
        logits = ref.logits_from_beta(X, rec["beta_mean"], rec["non_ref_classes"], 1, 4)
        np.testing.assert_allclose(probs[:, 1], 1 / np.exp(logits).sum(axis=1), rtol=1e-13)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_vanishing_factors_make_every_sample_the_mean(dtype, x64):
    # factors far below the rounding of the means: every draw is the mean
    rec = record(dtype=dtype, chol_scale=1e-30)
    X = features(30, 4)
    np.testing.assert_allclose(PROBA(model(rec), X, 6, 1), PROBA(model(rec), X, 1, 1), **TOL[dtype])


@pytest.mark.parametrize("S", [1, 3])
def test_rows_scored_in_chunks_equal_rows_scored_at_once(S, x64_switch):
    m, X = model(record(n_classes=6, n_features=4)), features(500, 4)
    whole = PROBA(m, X, S, 11)
    parts = np.concatenate([PROBA(m, X[a:b], S, 11) for a, b in [(0, 1), (1, 130), (130, 500)]])
    np.testing.assert_allclose(parts, whole, **TOL[whole.dtype.type])


def test_samples_given_as_float_are_truncated():
    m, X = model(record()), features(10, 4)
    np.testing.assert_array_equal(PROBA(m, X, 2.9, 1), PROBA(m, X, 2, 1))
    np.testing.assert_array_equal(PROBA(m, X, 3, 7.8), PROBA(m, X, 3, 7))
    np.testing.assert_array_equal(PROBA(m, X, np.int32(3), True), PROBA(m, X, 3, 1))


@pytest.mark.parametrize("stored", [np.float64, np.float32, np.float16, np.int64])
def test_working_precision_follows_the_stored_means(stored, x64_switch):
    rec = record(dtype=stored, chol_scale=3.0)  # integer factors keep a positive diagonal
    wide = stored in (np.float64, np.int64) and x64_switch
    expected = np.float64 if wide else np.float32
    assert PROBA(model(rec), features(3, 4), 1, 0).dtype == expected
    assert PROBA(model(rec), features(3, 4), 2, 0).dtype == expected


def test_complex_means_are_refused():
    rec = record(dtype=np.complex128)
    with pytest.raises(TypeError, match="beta_mean must hold real numbers"):
        PROBA(model(rec), features(3, 4), 1, 0)


def test_plain_numbers_and_lists_read_like_stored_arrays():
    rec = record(n_classes=3)
    plain = dict(
        rec,
        n_classes=3,
        ref_class=0,
        label_base=1,
        non_ref_classes=[1, 2],
        beta_mean=rec["beta_mean"].tolist(),
        beta_cov_chol=rec["beta_cov_chol"].tolist(),
    )
    X = features(5, 4)
    np.testing.assert_array_equal(PROBA(model(plain), X, 3, 1), PROBA(model(rec), X, 3, 1))
    assert PREDICT(model(plain), X, 1, 0).min() >= 1


@pytest.mark.parametrize("function", EXPORTED)
def test_empty_X(function):
    out = function(model(record(n_classes=3)), np.zeros((0, 4)), 4, 0)
    shape = {SAMPLES: (4, 0), PREDICT: (0,), PROBA: (0, 3)}[function]
    assert out.shape == shape
    assert out.dtype == (np.float32 if function is PROBA else np.int64)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_large_logits_give_no_nan(dtype, x64):
    rec = record(n_classes=4, n_features=2, dtype=dtype, scale=500.0)
    X = features(50, 2) * 10
    for S in (1, 5):
        probs = PROBA(model(rec), X, S, 0)
        assert np.isfinite(probs).all()
        np.testing.assert_allclose(probs.sum(axis=1), 1, rtol=10 * np.finfo(dtype).eps)


def overflowing(dtype):
    """A record of four classes over two features and rows whose logits
    overflow, or not: class rows 1-3 weigh feature 0 by 10, 10 and -10 and
    feature 1 by -10 each."""
    rec = record(n_classes=4, n_features=2, dtype=dtype, chol_scale=1e-3)
    rec["beta_mean"] = np.array([[10, -10, 0.5], [10, -10, -0.5], [-10, -10, 0]], dtype=dtype)
    huge = 1e308 if dtype == np.float64 else 3e38
    X = np.array(
        [
            [huge, 0],  # logits (0, +inf, +inf, -inf): NaN, not a tie of classes 1 and 2
            [1.0, 0.5],  # finite logits
            [-huge, 0],  # (0, -inf, -inf, +inf): NaN, not certainty of class 3
            [0, huge],  # (0, -inf, -inf, -inf): class 0 for certain, exactly
            [huge / 4, 0],  # 10 huge / 4 overflows: (0, +inf, +inf, -inf) again
        ]
    )
    return rec, X


@pytest.mark.parametrize("S", [1, 5])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_row_whose_logits_overflow_gets_nan_probabilities(dtype, S, x64):
    """A logit of +inf is a predictor beyond the working precision's range,
    which could be near another logit or far above it: its row gets NaN
    probabilities, as the NumPy softmax (row maximum subtracted) gives. A
    logit of -inf below a finite maximum gives its class probability 0
    exactly, its true value underflowing whatever it is."""
    rec, X = overflowing(dtype)
    probs = PROBA(model(rec), X, S, 3)
    eps = None if S == 1 else key_normals(3, (S, 3, 3), dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        want = ref.predict_proba(rec, X, eps, dtype)
    np.testing.assert_array_equal(np.isnan(probs).all(axis=1), [True, False, True, False, True])
    np.testing.assert_array_equal(np.isnan(want), np.isnan(probs))
    np.testing.assert_allclose(probs[[1, 3]], want[[1, 3]], **TOL[dtype])
    np.testing.assert_array_equal(probs[3], [1, 0, 0, 0])
    for function in (PREDICT, SAMPLES):
        with pytest.raises(ValueError, match="^row 0 of X has NaN class probabilities"):
            function(model(rec), X, S, 3)
    # the other rows are predicted as they are alone (to the rounding of
    # another place in a block)
    np.testing.assert_allclose(PROBA(model(rec), X[[1, 3]], S, 3), probs[[1, 3]], **TOL[dtype])


def test_nan_rows_give_nan_probabilities_for_those_rows_only(x64):
    m = model(record())
    X = features(300, 4)
    clean = PROBA(m, X, 3, 5)
    X[[0, 150], [2, 0]] = np.nan
    for S in (1, 3):
        probs = PROBA(m, X, S, 5)
        assert np.isnan(probs[[0, 150]]).all()
        others = np.ones(300, bool)
        others[[0, 150]] = False
        assert np.isfinite(probs[others]).all()
        if S == 3:
            np.testing.assert_allclose(probs[others], clean[others], **TOL[np.float64])


@pytest.mark.parametrize("S", [1, 3])
@pytest.mark.parametrize("n_classes", [2, 3, 5])
def test_equal_rows_get_equal_probabilities_near_underflow(n_classes, S, x64):
    # A logit of -709.8 gives a probability of about 5e-309, a subnormal
    # double: every row, wherever it sits in a block, takes the same exp.
    rec = record(n_classes=n_classes, n_features=1, chol_scale=1e-30)
    rec["beta_mean"] = np.zeros((n_classes - 1, 2))
    rec["beta_mean"][0, 0] = -709.8
    for n in range(1, 13):
        probs = PROBA(model(rec), np.ones((n, 1)), S, 0)
        assert (probs == probs[0]).all(), n
        assert 0 < probs[0, rec["non_ref_classes"][0]] < 1e-307


@pytest.mark.parametrize("function", [PREDICT, SAMPLES])
def test_labels_of_nan_rows_are_refused(function):
    X = features(5, 4)
    X[3, 1] = np.nan
    with pytest.raises(ValueError, match="^row 3 of X has NaN class probabilities"):
        function(model(record()), X, 2, 0)


# ---------------------------------------------------------------------------
# Checks, their order and messages
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("function", EXPORTED)
@pytest.mark.parametrize("X", [np.zeros(4), np.zeros((2, 3, 4)), 5.0])
def test_X_must_be_two_dimensional(function, X):
    with pytest.raises(ValueError, match=r"^X must be 2D: \(n_trials, n_features\)$"):
        function(model(record()), X, 1, 0)
    # before the sample count and the model are looked at
    with pytest.raises(ValueError, match="X must be 2D"):
        function(object(), X, 0, 0)


@pytest.mark.parametrize("function", EXPORTED)
@pytest.mark.parametrize("S", [0, -3, 0.5])
def test_sample_count_must_be_positive(function, S):
    with pytest.raises(ValueError, match="^num_posterior_samples must be >= 1$"):
        function(object(), features(2, 4), S, 0)


@pytest.mark.parametrize("function", EXPORTED)
def test_argument_types_and_their_order(function):
    X = features(2, 4)
    with pytest.raises(
        TypeError,
        match=r"^Argument 'num_posterior_samples' has incorrect type \(expected int, got str\)$",
    ):
        function(object(), X, "2", None)
    with pytest.raises(
        TypeError, match=r"^Argument 'rng_seed' has incorrect type \(expected int, got NoneType\)$"
    ):
        function(object(), np.zeros(3), 1, None)  # before X is read
    with pytest.raises(AttributeError):
        function(object(), X, 1, 0)


@pytest.mark.parametrize("function", EXPORTED)
@pytest.mark.parametrize("S", [1, 3])
def test_record_keys_are_read_in_order(function, S):
    keys = ["n_classes", "ref_class", "non_ref_classes", "beta_mean", "beta_cov_chol"]
    for i, key in enumerate(keys):
        rec = record()
        for later in keys[i:]:
            del rec[later]
        with pytest.raises(KeyError, match=key):
            function(model(rec), features(2, 4), S, 0)


@pytest.mark.parametrize("function", [PREDICT, SAMPLES])
def test_label_base_is_read_after_the_probabilities(function):
    rec = record()
    del rec["label_base"]
    with pytest.raises(KeyError, match="label_base"):
        function(model(rec), features(2, 4), 2, 0)
    with pytest.raises(ValueError, match="X must be 2D"):
        function(model(rec), np.zeros(4), 2, 0)


def mutated(**entries):
    rec = record(n_classes=3, n_features=4)
    rec.update(entries)
    return rec


BAD_RECORDS = [
    (
        dict(beta_mean=np.zeros(5)),
        r"beta_mean must have shape \(rows, d_aug\) with d_aug >= 1, one row per "
        r"non-reference class; got shape \(5,\)",
    ),
    (dict(beta_mean=np.zeros((2, 0))), r"got shape \(2, 0\)"),
    (dict(ref_class=3), "ref_class 3 is out of range for n_classes 3"),
    (dict(ref_class=-1), "ref_class -1 is out of range for n_classes 3"),
    (dict(n_classes=0), "ref_class 0 is out of range for n_classes 0"),
    (
        dict(n_classes=10**18),
        "non_ref_classes has 2 entries but n_classes is 1000000000000000000: "
        "expected 999999999999999999",
    ),
    (dict(n_classes=4), "non_ref_classes has 2 entries but n_classes is 4: expected 3"),
    (
        dict(non_ref_classes=[1]),
        r"non_ref_classes has shape \(1,\) but beta_mean has shape \(2, 5\): expected \(2,\)",
    ),
    (dict(non_ref_classes=[[1, 2]]), r"non_ref_classes has shape \(1, 2\)"),
    (dict(non_ref_classes=[1, 3]), r"non_ref_classes\[1\] = 3 is out of range for n_classes 3"),
    (dict(non_ref_classes=[-1, 2]), r"non_ref_classes\[0\] = -1 is out of range"),
    (dict(non_ref_classes=[1, 0]), r"non_ref_classes\[1\] = 0 is the reference class"),
    (dict(non_ref_classes=[2, 2]), r"non_ref_classes\[1\] = 2 repeats non_ref_classes\[0\]"),
    (
        dict(beta_cov_chol=np.zeros((2, 5, 4))),
        r"beta_cov_chol has shape \(2, 5, 4\) but beta_mean has shape \(2, 5\): expected "
        r"\(2, 5, 5\)",
    ),
    (dict(beta_cov_chol=np.zeros((1, 5, 5))), r"beta_cov_chol has shape \(1, 5, 5\)"),
    (dict(beta_cov_chol=np.zeros((2, 5))), r"beta_cov_chol has shape \(2, 5\)"),
]


@pytest.mark.parametrize("function", EXPORTED)
@pytest.mark.parametrize("S", [1, 4])
@pytest.mark.parametrize("entries, message", BAD_RECORDS)
def test_inconsistent_records_are_refused(function, S, entries, message):
    with pytest.raises(ValueError, match=message):
        function(model(mutated(**entries)), features(3, 4), S, 0)


@pytest.mark.parametrize("function", EXPORTED)
@pytest.mark.parametrize("n_features", [3, 5, 0])
def test_feature_count_must_match_the_model(function, n_features):
    with pytest.raises(
        ValueError, match=rf"X has shape \(2, {n_features}\) but the model has 4 features"
    ):
        function(model(record(n_features=4)), np.zeros((2, n_features)), 2, 0)


@pytest.mark.parametrize("function", EXPORTED)
def test_absurd_sample_counts_fail_cleanly(function):
    m, X = model(record()), features(2, 4)
    with pytest.raises(MemoryError):
        function(m, X, 2**70, 0)
    with pytest.raises(MemoryError):
        function(m, X, 10**17, 0)
    # within the address space but past the machine's memory: refused before allocating
    with pytest.raises(MemoryError, match="GiB of memory"):
        function(m, features(1000, 4), 10**9, 0)


def test_no_features_and_one_class(x64):
    rec = record(n_classes=3, n_features=0)
    X = np.zeros((4, 0))
    probs = PROBA(model(rec), X, 1, 0)
    expected = ref.softmax(np.concatenate([[0.0], rec["beta_mean"][:, 0]]))
    np.testing.assert_allclose(probs, np.tile(expected, (4, 1)), rtol=1e-14)
    single = record(n_classes=1, n_features=2)  # only the reference class
    for S in (1, 3):
        np.testing.assert_array_equal(PROBA(model(single), features(3, 2), S, 0), np.ones((3, 1)))
    np.testing.assert_array_equal(SAMPLES(model(single), features(3, 2), 2, 0), np.zeros((2, 3)))


# ---------------------------------------------------------------------------
# Labels
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("S", [1, 4])
def test_labels_are_the_argmax_of_the_probabilities(S):
    m, X = model(record(n_classes=5, label_base=1)), features(60, 4)
    labels = PREDICT(m, X, S, 9)
    assert labels.dtype == np.int64
    np.testing.assert_array_equal(labels, np.argmax(PROBA(m, X, S, 9), axis=1) + 1)
    assert set(labels) <= {1, 2, 3, 4, 5}


def test_ties_take_the_lowest_class():
    rec = record(n_classes=3, n_features=1, ref_class=1, chol_scale=1e-30)
    rec["beta_mean"] = np.zeros((2, 2))  # every logit 0: all classes tie
    assert list(PREDICT(model(rec), np.ones((3, 1)), 1, 0)) == [0, 0, 0]
    rec["label_base"] = np.array(1)
    assert list(PREDICT(model(rec), np.ones((2, 1)), 1, 0)) == [1, 1]


def test_label_draws_shape_range_and_reproducibility():
    rec = record(n_classes=3, label_base=1, chol_scale=1.0)
    m, X = model(rec), features(40, 4)
    draws = SAMPLES(m, X, 1, 6)
    assert draws.shape == (1, 40) and draws.dtype == np.int64
    assert set(np.unique(draws)) <= {1, 2, 3}
    np.testing.assert_array_equal(SAMPLES(m, X, 1, 6), draws)
    assert not np.array_equal(SAMPLES(m, X, 1, 7), draws)
    many = SAMPLES(m, X, 50, 6)
    assert many.shape == (50, 40)
    # row r's label uniforms are indexed by r, so leading rows alone get the same labels
    np.testing.assert_array_equal(SAMPLES(m, X[:7], 50, 6), many[:, :7])


def test_label_draws_use_split_keys():
    # the weight draws come from the first half of the seed's split, not from
    # the seed's key itself as in probability prediction
    # with predictors x . w + b of size ~1e4 the label is their sign, whatever the uniform
    rec = record(n_classes=2, n_features=1, chol_scale=1e4)
    rec["beta_mean"] = np.zeros((1, 2))
    key_eps = _core.split_key(inference._random_key(3), 2)[0]
    X = np.array([[1.0]])
    weights = _core.draw_weights(rec["beta_mean"], rec["beta_cov_chol"], key_eps, 200)
    predictor = weights[:, 0] + weights[:, 1]
    labels = SAMPLES(model(rec), X, 200, 3)[:, 0]
    sure = np.abs(predictor) > 50
    assert sure.sum() > 150
    np.testing.assert_array_equal(labels[sure], (predictor[sure] > 0).astype(np.int64))


# ---------------------------------------------------------------------------
# The core checks what it is given, whoever calls it
# ---------------------------------------------------------------------------


def core_call(name, **changes):
    """A call of the core's prediction kernels on a small valid problem, with
    some arguments replaced."""
    W = np.zeros((4, 5))
    args = dict(
        X=np.zeros((3, 4)),
        weights=W,
        num_samples=2,
        non_ref_classes=np.array([1, 2]),
        ref_class=0,
        n_classes=3,
    )
    if name == "sample_labels":
        args["labels_key"] = np.zeros(2, np.uint32)
    if name == "draw_weights":
        args = dict(
            beta_mean=np.zeros((2, 5)),
            beta_cov_chol=np.zeros((2, 5, 5)),
            key=np.zeros(2, np.uint32),
            num_samples=3,
        )
    args.update(changes)
    return getattr(_core, name)(**args)


@pytest.mark.parametrize("name", ["predict_proba", "sample_labels"])
@pytest.mark.parametrize(
    "changes, error",
    [
        (dict(weights=np.zeros((4, 4))), ValueError),
        (dict(weights=np.zeros((3, 5))), ValueError),
        (dict(num_samples=0), ValueError),
        (dict(num_samples=-1), ValueError),
        (dict(num_samples=2**40), ValueError),
        (dict(non_ref_classes=np.array([1, 3])), ValueError),
        (dict(non_ref_classes=np.array([2, 2])), ValueError),
        (dict(non_ref_classes=np.array([0, 2])), ValueError),
        (dict(non_ref_classes=np.array([1])), ValueError),
        (dict(ref_class=3), ValueError),
        (dict(n_classes=0), ValueError),
        (dict(n_classes=2**62), ValueError),
        (dict(X=np.zeros((3, 4), np.float32)), TypeError),
        (dict(X=np.zeros((3, 4))[:, ::2]), TypeError),
    ],
)
def test_core_kernels_refuse_bad_input(name, changes, error):
    core_call(name)  # the unchanged call is valid
    with pytest.raises(error):
        core_call(name, **changes)


@pytest.mark.parametrize("key", [np.zeros(3, np.uint32), np.zeros(1, np.uint32)])
def test_core_label_draws_need_a_key_of_two_words(key):
    with pytest.raises(ValueError, match="a key is an array of 2 uint32 words"):
        core_call("sample_labels", labels_key=key)


@pytest.mark.parametrize(
    "changes, error",
    [
        (dict(beta_cov_chol=np.zeros((2, 5, 4))), ValueError),
        (dict(beta_cov_chol=np.zeros((3, 5, 5))), ValueError),
        (dict(key=np.zeros(3, np.uint32)), ValueError),
        (dict(num_samples=-1), ValueError),
        (dict(num_samples=2**62), MemoryError),
    ],
)
def test_core_weight_draws_refuse_bad_input(changes, error):
    core_call("draw_weights")
    with pytest.raises(error):
        core_call("draw_weights", **changes)


@pytest.mark.parametrize("seed", [np.zeros(1, np.uint64), 1.5, "1"])
def test_core_keys_come_from_integer_seeds(seed):
    with pytest.raises(TypeError):
        _core.random_key(seed)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _core.split_key(np.zeros(1, np.uint32), 2),
        lambda: _core.split_key(np.zeros(2, np.uint32), -1),
        lambda: _core.standard_normal(np.zeros(2, np.uint32), -1),
    ],
)
def test_core_generator_refuses_bad_input(call):
    with pytest.raises(ValueError):
        call()
