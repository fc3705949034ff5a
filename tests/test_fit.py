"""veltor_softmax_fit: conversions, checks, record, worked examples, and
agreement with the NumPy reference."""

import numpy as np
import pytest
from implementations import impl  # noqa: F401  (a fixture)
from learning_helpers import (  # noqa: F401
    DTYPES,
    X_FORMS,
    assert_matches,
    core_inputs,
    dtype,
    passed_as,
    problem,
    ref,
    same_bits,
    threads,
)

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit
from veltor_pysdk.veltor_io import VeltorModel

PARAMS = (
    "X",
    "y",
    "n_classes",
    "label_base",
    "w_loc",
    "w_scale",
    "b_loc",
    "b_scale",
    "rng_seed",
    "learning_rate",
    "num_steps",
)

X5 = np.array([[0.0, 1.0], [1.0, -0.5], [2.0, 0.3], [3.0, 1.5], [4.0, -1.0]])
Y5 = np.array([0, 1, 1, 2, 2])


def good_args(**overrides):
    args = dict(
        X=X5,
        y=Y5,
        n_classes=3,
        label_base=0,
        w_loc=0.0,
        w_scale=1.0,
        b_loc=0.0,
        b_scale=2.0,
        rng_seed=0,
        learning_rate=0.5,
        num_steps=2,
    )
    args.update(overrides)
    return args


def fit(**overrides):
    return veltor_softmax_fit(**good_args(**overrides))


# ---------------------------------------------------------------------------
# Argument conversion (the documented interface is tested in test_interface.py)
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["n_classes", "rng_seed", "num_steps"])
@pytest.mark.parametrize("value, type_name", [("3", "str"), (None, "NoneType"), ([3], "list")])
def test_integer_arguments_reject_non_numbers(name, value, type_name):
    with pytest.raises(TypeError) as info:
        fit(**{name: value})
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected int, got {type_name})"
    )


def test_integer_argument_conversion_comes_first():
    # a bad num_steps type wins over a bad X shape: conversion precedes the checks
    with pytest.raises(TypeError, match="num_steps"):
        fit(X=np.zeros(5), num_steps="2")


@pytest.mark.parametrize("name", ["w_loc", "w_scale", "b_loc", "b_scale", "learning_rate"])
def test_real_arguments_go_through_float(name, x64):
    with pytest.raises(TypeError):
        fit(**{name: [1.0]})
    with pytest.raises(ValueError):
        fit(**{name: "not a number"})
    model = fit(**{name: "0.75"})  # float("0.75")
    assert model.params[name] == 0.75 and model.params[name].dtype == np.float64


@pytest.mark.parametrize(
    "overrides, stored",
    [
        ({"n_classes": 3.9}, {"n_classes": 3}),
        ({"num_steps": 2.9}, {"num_steps": 2}),
        ({"rng_seed": -7.9}, {"rng_seed": -7}),
        ({"num_steps": True}, {"num_steps": 1}),
        ({"n_classes": np.int32(3), "rng_seed": np.uint8(200)}, {"n_classes": 3, "rng_seed": 200}),
        ({"rng_seed": -(2**63)}, {"rng_seed": -(2**63)}),
        ({"rng_seed": 2**63 - 1}, {"rng_seed": 2**63 - 1}),
        ({"label_base": 1.0, "y": Y5 + 1}, {"label_base": 1}),
        ({"label_base": True, "y": Y5 + 1}, {"label_base": 1}),
        ({"label_base": False}, {"label_base": 0}),
        ({"label_base": np.float32(1.0), "y": Y5 + 1}, {"label_base": 1}),
    ],
)
def test_typed_argument_conversion(overrides, stored, x64):
    params = fit(**overrides).params
    for key, value in stored.items():
        assert params[key].dtype == np.int64 and params[key].shape == ()
        assert int(params[key]) == value


@pytest.mark.parametrize("seed", [2**63, 2**64, -(2**63) - 1, 3**90, np.uint64(2**64 - 1)])
def test_a_seed_beyond_int64_is_kept_as_its_key(seed):
    # any integer seeds a prediction; the record keeps one that has its key
    stored = fit(rng_seed=seed).params["rng_seed"]
    assert stored.dtype == np.int64 and stored.shape == ()
    np.testing.assert_array_equal(_core.random_key(int(stored)), _core.random_key(int(seed)))


# ---------------------------------------------------------------------------
# Checks: each alone, and the order (rows k.. all failing report row k)
# ---------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")
CHECKS = [
    ({"X": np.zeros(5)}, "X must be 2D: (n_trials, n_features)"),
    ({"y": np.zeros((5, 1), dtype=int)}, "y must be 1D: (n_trials,)"),
    ({"X": np.zeros((4, 2))}, "X and y must have same number of rows"),
    ({"n_classes": 1}, "n_classes must be >= 2"),
    ({"label_base": 2}, "label_base must be 0 or 1"),
    ({"w_scale": 0.0}, "w_scale must be > 0"),
    ({"b_scale": -1.0}, "b_scale must be > 0"),
    ({"learning_rate": 0.0}, "learning_rate must be in (0, 1]"),
    ({"num_steps": 0}, "num_steps must be >= 1"),
    ({"y": np.array([0, 1, 1, 2, 3])}, "y out of range for n_classes/label_base"),
    ({"w_loc": NAN}, "w_loc must be finite"),
    ({"b_loc": INF}, "b_loc must be finite"),
    ({"X": np.where(X5 == 4.0, NAN, X5)}, "X must contain only finite values"),
]


@pytest.mark.parametrize("overrides, message", CHECKS, ids=range(1, len(CHECKS) + 1))
def test_each_check(overrides, message):
    with pytest.raises(ValueError) as info:
        fit(**overrides)
    assert str(info.value) == message


@pytest.mark.parametrize("first", range(len(CHECKS)), ids=range(1, len(CHECKS) + 1))
def test_check_order(first):
    overrides = {}
    for bad, _ in reversed(CHECKS[first:]):  # an earlier row wins a shared key
        overrides.update(bad)
    with pytest.raises(ValueError) as info:
        fit(**overrides)
    assert str(info.value) == CHECKS[first][1]


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"w_scale": NAN}, "w_scale must be > 0"),
        ({"b_scale": NAN}, "b_scale must be > 0"),
        ({"learning_rate": NAN}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": 1.5}, "learning_rate must be in (0, 1]"),
        ({"label_base": NAN}, "label_base must be 0 or 1"),
        ({"label_base": "1"}, "label_base must be 0 or 1"),
        ({"y": np.array([0.0, 1.0, NAN, 2.0, 2.0])}, "y out of range for n_classes/label_base"),
        ({"y": np.array([0.0, 1.0, INF, 2.0, 2.0])}, "y out of range for n_classes/label_base"),
        ({"y": np.array([0.0, 1.0, -INF, 2.0, 2.0])}, "y out of range for n_classes/label_base"),
        ({"y": np.array([0.0, 1.0, 1e30, 2.0, 2.0])}, "y out of range for n_classes/label_base"),
        (
            {"y": np.array([0, 1, -(2**63), 2, 2]), "label_base": 1},
            "y out of range for n_classes/label_base",
        ),
        ({"y": np.array([1, 2, 2, 3, 3])}, "y out of range for n_classes/label_base"),
        (
            {"y": np.array([0, 1, 1, 2, 2]), "label_base": 1},
            "y out of range for n_classes/label_base",
        ),
        ({"X": np.full((5, 2), -INF)}, "X must contain only finite values"),
    ],
)
def test_edge_checks(overrides, message):
    with pytest.raises(ValueError) as info:
        fit(**overrides)
    assert str(info.value) == message


def test_empty_training_set_fails():
    with pytest.raises(ValueError, match="empty training set"):
        fit(X=np.zeros((0, 2)), y=np.zeros(0, dtype=int))


def test_array_library_conversion_errors_pass_through():
    with pytest.raises((TypeError, ValueError)):
        fit(X=[["a", "b"]] * 5)


@pytest.mark.parametrize(
    "overrides",
    [
        {"w_scale": INF},  # prior precision 0
        {"b_scale": 1e-200},  # prior precision overflows to inf
        {"X": X5 * 1e160},  # x x^T overflows during the sweep
    ],
)
def test_failed_factorisation_raises_linalg_error(overrides, x64):
    with pytest.raises(np.linalg.LinAlgError):
        fit(**overrides)


@pytest.mark.parametrize("n_classes", [10**12, 2**70])
def test_absurd_class_count_fails_before_allocating(n_classes):
    with pytest.raises(MemoryError):
        fit(n_classes=n_classes)


# ---------------------------------------------------------------------------
# Record
# ---------------------------------------------------------------------------


def test_record_keys_types_and_shapes(impl, dtype):
    params = impl.fit(dtype, X5, Y5, 3, 0, 0.0, 1.0, 0.0, 2.0, 123, 0.5, 2)
    assert tuple(params) == ref.RECORD_KEYS
    assert params["backend"].dtype == object and params["backend"].shape == ()
    assert params["backend"][()] == "pg_softmax_ref"
    for key in ("n_classes", "label_base", "ref_class", "rng_seed", "num_steps"):
        assert params[key].dtype == np.int64 and params[key].shape == (), key
    for key in ("w_loc", "w_scale", "b_loc", "b_scale", "learning_rate"):
        assert params[key].dtype == np.float64 and params[key].shape == (), key
    assert [int(params[k]) for k in ("n_classes", "label_base", "rng_seed", "num_steps")] == [
        3,
        0,
        123,
        2,
    ]
    assert params["non_ref_classes"].dtype == np.int64
    assert params["class_counts"].dtype == np.int64
    assert params["beta_mean"].dtype == dtype and params["beta_mean"].shape == (2, 3)
    assert params["beta_cov_chol"].dtype == dtype and params["beta_cov_chol"].shape == (2, 3, 3)
    for L in params["beta_cov_chol"]:
        np.testing.assert_array_equal(L, np.tril(L))
        assert np.all(np.diag(L) > 0)


def test_fit_returns_a_model_of_its_type(x64):
    model = fit()
    assert isinstance(model, VeltorModel) and model.model_type == "veltor_softmax"


def test_inputs_are_not_modified(x64):
    X, y = X5.copy(), Y5.astype(float)
    fit(X=X, y=y)
    np.testing.assert_array_equal(X, X5)
    np.testing.assert_array_equal(y, Y5)


# ---------------------------------------------------------------------------
# Worked examples
# ---------------------------------------------------------------------------


def test_tie_with_label_base_one_picks_lowest_class(impl, dtype):
    params = impl.fit(dtype, X5, [1, 2, 2, 3, 3], 3, 1, 0.0, 1.0, 0.0, 2.0, 0, 0.5, 2)
    np.testing.assert_array_equal(params["class_counts"], [1, 2, 2])
    assert int(params["ref_class"]) == 1
    np.testing.assert_array_equal(params["non_ref_classes"], [0, 2])


def test_reference_class_is_most_frequent_not_zero(x64):
    params = fit(y=np.array([2, 2, 2, 0, 1])).params
    assert int(params["ref_class"]) == 2
    np.testing.assert_array_equal(params["non_ref_classes"], [0, 1])


def test_power_of_two_prior_is_exact(impl, dtype):
    # Before the first sweep every class is at the prior mean (0.5, 0.5, -1)
    # with covariance diag(4, 4, 16), factor diag(2, 2, 4): exact in float32.
    X = np.array([[0.3, -1.0], [1.2, 0.4], [-0.7, 2.0]])
    mean, chol = impl.fit_start(dtype, X, np.array([0, 1, 2]), 3, 0, 0.5, 2.0, -1.0, 4.0)
    assert mean.dtype == dtype and chol.dtype == dtype
    np.testing.assert_array_equal(mean, [[0.5, 0.5, -1.0]] * 2)
    np.testing.assert_array_equal(chol, [np.diag([2.0, 2.0, 4.0])] * 2)


@pytest.mark.parametrize(
    "d_aug, w_loc, w_scale, b_loc, b_scale",
    [
        (4, 0.1, 3.0, -0.2, 7.0),  # reciprocals not exact in float32
        (1, 2.5, 0.3, -1.0, 1e-3),  # bias only
        (3, 1e300, 1e-200, -1e300, 1e200),  # beyond float32: infinities and zeros
    ],
)
def test_every_fit_s_prior_is_the_core_s(dtype, d_aug, w_loc, w_scale, b_loc, b_scale):
    # The one prior the model functions and the estimator start from: the
    # locations rounded to the working precision, the precisions 1/scale**2
    # computed in double and then rounded (bias last).
    mean, prec = _core.diagonal_prior(d_aug, w_loc, w_scale, b_loc, b_scale, dtype is np.float64)
    with np.errstate(over="ignore", divide="ignore"):
        want_mean = np.array([w_loc] * (d_aug - 1) + [b_loc]).astype(dtype)
        want_prec = (1.0 / np.square([w_scale] * (d_aug - 1) + [b_scale])).astype(dtype)
    assert mean.dtype == dtype and prec.dtype == dtype
    np.testing.assert_array_equal(mean, want_mean)
    np.testing.assert_array_equal(prec, want_prec)
    with pytest.raises(ValueError, match="at least the bias coordinate"):
        _core.diagonal_prior(0, w_loc, w_scale, b_loc, b_scale, dtype is np.float64)


def test_two_classes_give_one_posterior_row(dtype):
    X, y = problem(40, 3, 2, seed=3)
    params = veltor_softmax_fit(X, y, 2, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1).params
    assert params["non_ref_classes"].shape == (1,)
    assert params["beta_mean"].shape == (1, 4) and params["beta_cov_chol"].shape == (1, 4, 4)
    # one step of K = 2 is the plain logistic update against the reference (offset ~ 0)
    expected = ref.fit(X, y, 2, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)


def test_absent_class_keeps_a_row_and_a_zero_count(dtype):
    y = np.array([0, 0, 1, 3, 3])
    params = fit(y=y, n_classes=4).params
    np.testing.assert_array_equal(params["class_counts"], [2, 1, 0, 2])
    np.testing.assert_array_equal(params["non_ref_classes"], [1, 2, 3])
    assert params["beta_mean"].shape == (3, 3)
    assert np.all(np.isfinite(params["beta_cov_chol"][1]))
    expected = ref.fit(X5, y, 4, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.5, 2, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


def test_zero_feature_columns_fit_the_bias_only(dtype):
    X = np.zeros((5, 0))
    params = fit(X=X).params
    assert params["beta_mean"].shape == (2, 1) and params["beta_cov_chol"].shape == (2, 1, 1)
    expected = ref.fit(X, Y5, 3, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.5, 2, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


def test_fractional_labels_are_truncated(x64):
    truncated = fit(y=np.array([0.2, 1.9, 1.5, 2.7, 2.0])).params
    exact = fit(y=Y5).params
    np.testing.assert_array_equal(truncated["class_counts"], [1, 2, 2])
    np.testing.assert_array_equal(truncated["beta_mean"], exact["beta_mean"])


def test_rng_seed_does_not_change_the_result(dtype):
    a, b = fit(rng_seed=1).params, fit(rng_seed=987654321).params
    np.testing.assert_array_equal(a["beta_mean"], b["beta_mean"])
    np.testing.assert_array_equal(a["beta_cov_chol"], b["beta_cov_chol"])
    assert int(b["rng_seed"]) == 987654321


def test_learning_rate_one_takes_the_binary_update(impl, dtype):
    # K = 2, alpha = 1, one sweep: the class takes the binary update's result
    # with the prior as current posterior and offset 0 (logZ_minus = 0).
    X, y = problem(60, 2, 2, seed=5)
    params = impl.fit(dtype, X, y, 2, 0, 0.5, 2.0, -1.0, 4.0, 0, 1.0, 1)
    k = int(params["non_ref_classes"][0])
    X_aug = np.concatenate([X, np.ones((60, 1))], axis=1)
    m0 = np.array([0.5, 0.5, -1.0])
    m_new, S_new = impl.binary_update(
        dtype,
        X_aug,
        (y == k).astype(float),
        np.zeros(60),
        m0,
        np.diag([0.25, 0.25, 0.0625]),
        m0,
        np.diag([4.0, 4.0, 16.0]),
    )
    assert_matches(params["beta_mean"][0], m_new, dtype)
    assert_matches(params["beta_cov_chol"][0], np.linalg.cholesky(S_new), dtype)


# ---------------------------------------------------------------------------
# Agreement with the NumPy reference, and determinism
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_classes, d, learning_rate, num_steps, label_base",
    [
        (2, 1, 1.0, 1, 0),
        (3, 0, 0.5, 2, 1),
        (3, 4, 0.8, 3, 0),
        (5, 2, 1.0, 4, 0),
        (6, 5, 0.3, 2, 1),
    ],
)
def test_agrees_with_numpy_reference(dtype, n_classes, d, learning_rate, num_steps, label_base):
    X, y = problem(300, d, n_classes, seed=n_classes * 10 + d)
    y = y + label_base
    args = (X, y, n_classes, label_base, 0.2, 1.5, -0.3, 2.5, 11, learning_rate, num_steps)
    params = veltor_softmax_fit(*args).params
    expected = ref.fit(*args, dtype)
    assert int(params["ref_class"]) == int(expected["ref_class"])
    np.testing.assert_array_equal(params["non_ref_classes"], expected["non_ref_classes"])
    np.testing.assert_array_equal(params["class_counts"], expected["class_counts"])
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


@pytest.mark.parametrize("n, d", [(2500, 6), (2049, 7), (1, 3)])
def test_agrees_with_numpy_reference_over_many_row_blocks(dtype, n, d):
    # Several pieces of rows with a partial last block, and feature counts whose
    # register tiles end full (d_aug = 7 with the logits column) or one wide.
    X, y = problem(n, d, 4, seed=n + d)
    args = (X, y, 4, 0, 0.0, 1.0, 0.0, 1.0, 3, 0.7, 3)
    params = veltor_softmax_fit(*args).params
    expected = ref.fit(*args, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


@pytest.mark.parametrize("n, d", [(300, 126), (700, 200), (150, 330)])
def test_agrees_with_numpy_reference_with_hundreds_of_features(dtype, n, d):
    # d_aug on either side of the order from which the factorisations work in
    # panels (128), many feature tiles, a gram wider than the pass's workspace
    X, y = problem(n, d, 3, seed=d)
    args = (X, y, 3, 0, 0.0, 0.5, 0.0, 1.0, 3, 0.8, 2)
    params = veltor_softmax_fit(*args).params
    expected = ref.fit(*args, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


@pytest.mark.parametrize("learning_rate", [1.0, 0.6])
def test_confident_rows_agree_with_the_reference(dtype, learning_rate):
    # Well separated classes with a wide prior: the first sweeps move the
    # logits by far more than the kept exponentials' drift allowance, and
    # many rows end with a class probability within 1/1024 of one, some at
    # the eps floor. The offsets stay finite and the fit matches the formula
    # as written.
    X, y = problem(2000, 2, 3, seed=2, separation=25.0)
    args = (X, y, 3, 0, 0.0, 10.0, 0.0, 10.0, 0, learning_rate, 4)
    params = veltor_softmax_fit(*args).params
    assert np.all(np.isfinite(params["beta_mean"]))
    expected = ref.fit(*args, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)
