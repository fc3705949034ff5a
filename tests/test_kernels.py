"""Polya-Gamma kernels, reference-class logits and the precision rule."""

import math

import numpy as np
import numpy_reference as ref
import pytest
from implementations import impl  # noqa: F401  (a fixture)

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import learning

FLOATS = [np.float32, np.float64]
RTOL = {np.float32: 2e-5, np.float64: 1e-11}


def random_problem(rng, n, d, dtype):
    """A binary update problem with a well-conditioned prior and current posterior."""
    Xa = np.hstack([rng.normal(size=(n, d - 1)), np.ones((n, 1))]).astype(dtype)
    z = (rng.random(n) < 0.4).astype(dtype)
    offset = rng.normal(size=n).astype(dtype)
    m0 = rng.normal(size=d).astype(dtype)
    A = rng.normal(size=(d, d))
    prec0 = (A @ A.T / d + np.eye(d)).astype(dtype)
    m = rng.normal(size=d).astype(dtype)
    B = rng.normal(size=(d, d))
    S = (B @ B.T / d + 0.5 * np.eye(d)).astype(dtype)
    return Xa, z, offset, m0, prec0, m, S


# --- expected Polya-Gamma value ------------------------------------------------


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize(
    "c, expected",
    [
        (0.0, 0.25),  # clamped at eps: the c -> 0 limit
        (-3.0, 0.25),  # negatives are clamped too
        (-1e-30, 0.25),
        (-np.inf, 0.25),
        (1e-3, math.tanh(5e-4) / 2e-3),
        (0.5, math.tanh(0.25)),
        (1.0, math.tanh(0.5) / 2.0),
        (4.0, math.tanh(2.0) / 8.0),
        (50.0, 1.0 / 100.0),
        (1e8, 1.0 / 2e8),  # tanh saturates: 1/(2c)
    ],
)
def test_expected_omega_values(impl, dtype, c, expected):
    out = impl.expected_omega(dtype, np.array([[c, c]]))
    assert out.shape == (1, 2) and out.dtype == dtype
    np.testing.assert_allclose(out, expected, rtol=RTOL[dtype])


@pytest.mark.parametrize("dtype", FLOATS)
def test_expected_omega_below_eps_is_one_quarter_exactly(impl, dtype):
    eps = np.finfo(dtype).eps
    out = impl.expected_omega(dtype, np.array([0.0, -3.0, -np.inf, eps / 2]))
    np.testing.assert_array_equal(out, np.full(4, 0.25, dtype=dtype))


@pytest.mark.parametrize("dtype", FLOATS)
def test_expected_omega_over_many_values_mixing_both_branches(dtype):
    # Several registers' worth, each mixing arguments below and above 1/2, with
    # a NaN and an infinity among them and a partial last register.
    c = np.concatenate([np.linspace(0.0, 3.0, 45), [np.nan, np.inf, 0.4999, 0.5001]]).astype(dtype)
    out = learning._pg_expected_omega(c)
    finite = np.isfinite(c)
    np.testing.assert_allclose(out[finite], ref.pg_expected_omega(c[finite]), rtol=RTOL[dtype])
    assert np.isnan(out[np.isnan(c)]).all()
    assert out[np.isinf(c)][0] == 0


def test_expected_omega_propagates_nan_and_keeps_zero_d_shape():
    assert np.isnan(learning._pg_expected_omega(np.array([np.nan]))[0])
    assert learning._pg_expected_omega(np.float64(0.0)).shape == ()


# --- binary update -------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOATS)
def test_binary_update_one_row_one_feature_example(impl, dtype):
    m_new, S_new = impl.binary_update(dtype, [[1.0]], [1.0], [0.0], [0.0], [[1.0]], [0.0], [[1.0]])
    omega = np.tanh(0.5) / 2
    assert m_new.dtype == dtype and S_new.dtype == dtype
    assert m_new.shape == (1,) and S_new.shape == (1, 1)
    np.testing.assert_allclose(m_new, [0.5 / (1 + omega)], rtol=RTOL[dtype])
    np.testing.assert_allclose(S_new, [[1 / (1 + omega)]], rtol=RTOL[dtype])


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("n, d", [(1, 1), (7, 3), (300, 5), (1000, 12)])
def test_binary_update_matches_reference(dtype, n, d):
    args = random_problem(np.random.default_rng(n * 31 + d), n, d, dtype)
    m_new, S_new = learning._pg_binary_update(*args)
    m_ref, S_ref = ref.pg_binary_update(*args)
    assert m_new.shape == (d,) and S_new.shape == (d, d)
    np.testing.assert_allclose(
        m_new, m_ref, rtol=RTOL[dtype], atol=RTOL[dtype] * np.abs(m_ref).max()
    )
    np.testing.assert_allclose(
        S_new, S_ref, rtol=RTOL[dtype], atol=RTOL[dtype] * np.abs(S_ref).max()
    )


@pytest.mark.parametrize("dtype", FLOATS)
def test_binary_update_without_rows_returns_the_prior(impl, dtype):
    _, _, _, m0, prec0, m, S = random_problem(np.random.default_rng(1), 3, 4, dtype)
    m_new, S_new = impl.binary_update(dtype, np.zeros((0, 4)), [], [], m0, prec0, m, S)
    np.testing.assert_allclose(m_new, m0, rtol=RTOL[dtype] * 10)
    np.testing.assert_allclose(
        S_new, np.linalg.inv(prec0.astype(np.float64)), rtol=RTOL[dtype] * 10
    )


def test_offset_shift_adds_omega_weighted_rows_to_b():
    # With S = 0 and m chosen so psi_mean is unchanged by the shift, omega is the
    # same for both calls; then b grows by t * sum_r omega_r x_r, so
    # prec @ (m_new(t) - m_new(0)) = t * sum_r omega_r x_r.
    rng = np.random.default_rng(5)
    Xa, z, offset, m0, prec0, _, _ = random_problem(rng, 40, 3, np.float64)
    t = 0.75
    S = np.zeros((3, 3))
    m = np.zeros(3)
    m_shift = np.linalg.lstsq(Xa, np.full(40, t), rcond=None)[0]  # Xa @ m_shift = t (bias column)
    base_m, base_S = learning._pg_binary_update(Xa, z, offset, m0, prec0, m, S)
    shifted_m, shifted_S = learning._pg_binary_update(Xa, z, offset + t, m0, prec0, m + m_shift, S)
    np.testing.assert_allclose(shifted_S, base_S, rtol=1e-12)
    psi = Xa @ m - offset
    omega = np.tanh(np.sqrt(psi**2 + np.finfo(float).eps) / 2) / (
        2 * np.sqrt(psi**2 + np.finfo(float).eps)
    )
    expected = base_m + base_S @ (t * Xa.T @ omega)
    np.testing.assert_allclose(shifted_m, expected, rtol=1e-10)


@pytest.mark.parametrize("z_value, kappa", [(1.0, 0.5), (0.0, -0.5)])
def test_kappa_sign_follows_the_target(z_value, kappa):
    # One row, x = 1, zero prior mean, unit prior precision, zero offset:
    # b = kappa, so m_new = kappa / prec.
    one = np.ones((1, 1))
    m_new, S_new = learning._pg_binary_update(one, [z_value], [0.0], [0.0], one, [0.0], one)
    np.testing.assert_allclose(m_new, kappa * S_new[0], rtol=1e-14)


# --- logits --------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize(
    "n, non_ref, ref_class, n_classes",
    [
        (5, [1], 0, 2),
        (5, [0], 1, 2),
        (6, [0, 2, 3], 1, 4),
        (0, [1, 2], 0, 3),
        (4, [3, 0, 1], 2, 4),
        (5, [0, 1, 2], 3, 4),
    ],
)
def test_build_logits_layout(impl, dtype, n, non_ref, ref_class, n_classes):
    rng = np.random.default_rng(n + n_classes)
    X_aug = np.hstack([rng.normal(size=(n, 2)), np.ones((n, 1))]).astype(dtype)
    beta = rng.normal(size=(len(non_ref), 3)).astype(dtype)
    logits = impl.build_logits(dtype, X_aug, beta, non_ref, ref_class, n_classes)
    assert logits.shape == (n, n_classes) and logits.dtype == dtype
    assert np.all(logits[:, ref_class] == 0)
    for j, k in enumerate(non_ref):
        np.testing.assert_allclose(logits[:, k], X_aug @ beta[j], rtol=RTOL[dtype], atol=1e-6)


def test_build_logits_truncates_numbers_and_zeroes_a_repeated_reference_column():
    X_aug = np.ones((2, 2))
    beta = np.array([[1.0, 2.0], [3.0, 4.0]])
    logits = learning._build_logits(X_aug, beta, [1, 2], 1.7, 3.9)  # ref 1, K 3
    np.testing.assert_array_equal(logits, [[0.0, 0.0, 7.0], [0.0, 0.0, 7.0]])


@pytest.mark.parametrize(
    "non_ref, ref_class, n_classes",
    [([1, 3], 0, 3), ([-1, 2], 0, 3), ([1, 2], 3, 3), ([1, 2], -1, 3)],
)
def test_build_logits_rejects_class_indices_outside_the_matrix(non_ref, ref_class, n_classes):
    with pytest.raises(IndexError, match="out of range for n_classes 3"):
        learning._build_logits(np.ones((2, 2)), np.ones((2, 2)), non_ref, ref_class, n_classes)


@pytest.mark.parametrize(
    "X_aug, beta, non_ref, message",
    [
        (
            np.ones((2, 3)),
            np.ones((2, 2)),
            [1, 2],
            r"X_aug has shape \(2, 3\) but beta_mean has shape \(2, 2\)",
        ),
        (
            np.ones((2, 2)),
            np.ones((2, 2)),
            [1],
            r"beta_mean has shape \(2, 2\) but non_ref_classes has shape \(1,\)",
        ),
        (np.ones(2), np.ones((2, 2)), [1, 2], r"X_aug must have 2 dimension"),
    ],
)
def test_build_logits_rejects_disagreeing_shapes(X_aug, beta, non_ref, message):
    with pytest.raises(ValueError, match=message):
        learning._build_logits(X_aug, beta, non_ref, 0, 3)


@pytest.mark.parametrize("name, position", [("ref_class", 3), ("n_classes", 4)])
@pytest.mark.parametrize("bad, type_name", [("1", "str"), (None, "NoneType"), ([1], "list")])
def test_integer_arguments_reject_non_numbers(name, position, bad, type_name):
    args = [np.ones((2, 2)), np.ones((1, 2)), [1], 0, 2]
    args[position] = bad
    message = f"Argument '{name}' has incorrect type (expected int, got {type_name})"
    with pytest.raises(TypeError) as info:
        learning._build_logits(*args)
    assert str(info.value) == message


# --- shapes and failures of the binary update ---------------------------------------


@pytest.mark.parametrize(
    "change, message",
    [
        ({"z": np.ones(3)}, r"Xa has shape \(4, 2\) but z has shape \(3,\)"),
        ({"offset": np.ones(5)}, r"but offset has shape \(5,\)"),
        ({"m0": np.ones(3)}, r"but m0 has shape \(3,\)"),
        ({"m": np.ones(1)}, r"but m has shape \(1,\)"),
        ({"prec0": np.eye(3)}, r"but prec0 has shape \(3, 3\)"),
        ({"prec0": np.ones((2, 3))}, r"but prec0 has shape \(2, 3\)"),
        ({"S": np.eye(3)[:, :2]}, r"but S has shape \(3, 2\)"),
        ({"z": np.ones((4, 1))}, r"z must have 1 dimension"),
    ],
)
def test_binary_update_rejects_disagreeing_shapes(change, message):
    args = dict(
        Xa=np.ones((4, 2)),
        z=np.ones(4),
        offset=np.zeros(4),
        m0=np.zeros(2),
        prec0=np.eye(2),
        m=np.zeros(2),
        S=np.eye(2),
    )
    args.update(change)
    with pytest.raises(ValueError, match=message):
        learning._pg_binary_update(**args)


@pytest.mark.parametrize(
    "prec0, message",
    [
        (np.array([[1.0, 2.0], [2.0, 1.0]]), "posterior precision is not positive definite"),
        (np.array([[-5.0, 0.0], [0.0, 1.0]]), "posterior precision is not positive definite"),
        (np.array([[np.nan, 0.0], [0.0, 1.0]]), "posterior precision contains non-finite values"),
    ],
)
def test_binary_update_reports_a_failed_factorisation(prec0, message):
    with pytest.raises(np.linalg.LinAlgError, match=message):
        learning._pg_binary_update(
            np.zeros((1, 2)), [1.0], [0.0], [0.0, 0.0], prec0, [0.0, 0.0], np.eye(2)
        )


def test_binary_update_refuses_other_element_types():
    with pytest.raises(TypeError, match="Xa must be a float32 or float64 array, got dtype int64"):
        learning._pg_binary_update(
            np.ones((1, 1), dtype=np.int64), [1], [0], [0], [[1]], [0], [[1]]
        )


# --- precision rule --------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, x64, expected",
    [
        (np.float64, True, np.float64),
        (np.float64, False, np.float32),
        (np.float32, True, np.float32),
        (np.float32, False, np.float32),
        (np.int64, True, np.float32),
        (np.float16, True, np.float32),
    ],
)
def test_working_precision_rule(dtype, x64, expected):
    config.update("jax_enable_x64", x64)
    try:
        assert learning._jax_dtype_from_numpy(np.zeros(2, dtype=dtype)) is expected
    finally:
        config.update("jax_enable_x64", None)


def test_working_precision_reads_the_switch_at_every_call():
    x = np.zeros(3)
    try:
        config.update("jax_enable_x64", False)
        first = learning._jax_dtype_from_numpy(x)
        config.update("jax_enable_x64", True)
        second = learning._jax_dtype_from_numpy(x=x)
    finally:
        config.update("jax_enable_x64", None)
    assert (first, second) == (np.float32, np.float64)


def test_working_precision_needs_a_dtype():
    with pytest.raises(AttributeError):
        learning._jax_dtype_from_numpy([1.0, 2.0])
