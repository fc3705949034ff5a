"""Self-checks of the NumPy reference against worked examples.

Only NumPy, SciPy and pytest are needed; the package itself is not imported.
"""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy_reference as ref  # noqa: E402

DTYPES = [np.float32, np.float64]
# tolerance for results that are not exact in the working precision
RTOL = {np.float32: 1e-6, np.float64: 1e-14}


# ---------------------------------------------------------------------------
# pg_expected_omega
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "c, expected",
    [
        (0.0, 0.25),  # clamped at eps: the c -> 0 limit
        (-3.0, 0.25),  # negatives are clamped too
        (-1e-30, 0.25),
        (1.0, math.tanh(0.5) / 2.0),
        (4.0, math.tanh(2.0) / 8.0),
        (1e4, 1.0 / 2e4),  # tanh saturates: ~1/(2c)
    ],
)
def test_pg_expected_omega_values(dtype, c, expected):
    out = ref.pg_expected_omega(np.array(c, dtype=dtype))
    assert out.dtype == dtype
    assert np.isfinite(out)
    np.testing.assert_allclose(out, expected, rtol=RTOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_pg_expected_omega_is_elementwise(dtype):
    c = np.array([[0.0, -2.0], [1.0, 3.0]], dtype=dtype)
    out = ref.pg_expected_omega(c)
    assert out.shape == c.shape and out.dtype == dtype
    for idx in np.ndindex(c.shape):
        assert out[idx] == ref.pg_expected_omega(c[idx])


# ---------------------------------------------------------------------------
# pg_binary_update
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_binary_update_one_row_one_feature(dtype):
    a = lambda v: np.array(v, dtype=dtype)  # noqa: E731
    m_new, S_new = ref.pg_binary_update(
        Xa=a([[1.0]]),
        z=a([1.0]),
        offset=a([0.0]),
        m0=a([0.0]),
        prec0=a([[1.0]]),
        m=a([0.0]),
        S=a([[1.0]]),
    )
    omega = math.tanh(0.5) / 2.0
    assert m_new.dtype == dtype and S_new.dtype == dtype
    assert m_new.shape == (1,) and S_new.shape == (1, 1)
    np.testing.assert_allclose(m_new, [0.5 / (1.0 + omega)], rtol=RTOL[dtype])
    np.testing.assert_allclose(S_new, [[1.0 / (1.0 + omega)]], rtol=RTOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
def test_binary_update_without_rows_returns_prior(dtype):
    m0 = np.array([0.5, -1.0], dtype=dtype)
    prec0 = np.array([[2.0, 0.5], [0.5, 1.0]], dtype=dtype)
    m_new, S_new = ref.pg_binary_update(
        np.zeros((0, 2), dtype=dtype),
        np.zeros(0, dtype=dtype),
        np.zeros(0, dtype=dtype),
        m0,
        prec0,
        m0,
        np.eye(2, dtype=dtype),
    )
    np.testing.assert_allclose(m_new, m0, rtol=RTOL[dtype] * 10)
    np.testing.assert_allclose(
        S_new, np.linalg.inv(prec0.astype(np.float64)), rtol=RTOL[dtype] * 10
    )


# ---------------------------------------------------------------------------
# build_logits
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "non_ref, ref_class",
    [([1], 0), ([0], 1), ([0, 2], 1), ([1, 2, 3], 0), ([0, 1, 2], 3)],
)
def test_build_logits_layout(dtype, non_ref, ref_class):
    rng = np.random.default_rng(1)
    X_aug = np.concatenate([rng.normal(size=(5, 2)), np.ones((5, 1))], axis=1).astype(dtype)
    beta = rng.normal(size=(len(non_ref), 3)).astype(dtype)
    K = len(non_ref) + 1
    logits = ref.build_logits(X_aug, beta, np.array(non_ref), ref_class, K)
    assert logits.shape == (5, K) and logits.dtype == dtype
    assert np.all(logits[:, ref_class] == 0)
    for j, k in enumerate(non_ref):
        np.testing.assert_allclose(
            logits[:, k], X_aug @ beta[j], rtol=RTOL[dtype] * 10, atol=RTOL[dtype]
        )


# ---------------------------------------------------------------------------
# fit: prior, reference class
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_fit_power_of_two_prior_is_exact(dtype):
    X = np.array([[0.3, -1.0], [1.2, 0.4], [-0.7, 2.0]])
    y = np.array([0, 1, 2])
    prep = ref.fit_prepare(X, y, 3, 0, 0.5, 2.0, -1.0, 4.0, dtype)
    np.testing.assert_array_equal(prep["m_prior"], [0.5, 0.5, -1.0])
    np.testing.assert_array_equal(prep["prec_diag"], [0.25, 0.25, 0.0625])
    np.testing.assert_array_equal(prep["S0"], np.diag([4.0, 4.0, 16.0]))
    assert prep["beta_mean"].shape == (2, 3)
    assert prep["beta_cov"].shape == (2, 3, 3)
    for i in range(2):
        np.testing.assert_array_equal(prep["beta_mean"][i], [0.5, 0.5, -1.0])
        np.testing.assert_array_equal(prep["beta_cov"][i], np.diag([4.0, 4.0, 16.0]))
    for key in ("X_aug", "m_prior", "prec0", "S0", "beta_mean", "beta_cov"):
        assert prep[key].dtype == dtype, key


@pytest.mark.parametrize("dtype", DTYPES)
def test_fit_tie_picks_lowest_class_as_reference(dtype):
    X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0]])
    y = np.array([1, 2, 2, 3, 3])
    prep = ref.fit_prepare(X, y, 3, 1, 0.0, 1.0, 0.0, 1.0, dtype)
    np.testing.assert_array_equal(prep["y0"], [0, 1, 1, 2, 2])
    np.testing.assert_array_equal(prep["counts"], [1, 2, 2])
    assert prep["ref_class"] == 1
    np.testing.assert_array_equal(prep["non_ref"], [0, 2])

    rec = ref.fit(X, y, 3, 1, 0.0, 1.0, 0.0, 1.0, 11, 1.0, 2, dtype)
    assert int(rec["ref_class"]) == 1
    np.testing.assert_array_equal(rec["non_ref_classes"], [0, 2])
    np.testing.assert_array_equal(rec["class_counts"], [1, 2, 2])


@pytest.mark.parametrize("dtype", DTYPES)
def test_fit_record_layout(dtype):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(30, 2))
    y = rng.integers(0, 3, size=30)
    rec = ref.fit(X, y, 3, 0, 0.0, 1.0, 0.0, 2.0, 5, 0.5, 2, dtype)
    assert tuple(rec) == ref.RECORD_KEYS
    assert rec["backend"].dtype == object and rec["backend"].shape == ()
    assert rec["backend"][()] == "pg_softmax_ref"
    for key in ("n_classes", "label_base", "ref_class", "rng_seed", "num_steps"):
        assert rec[key].dtype == np.int64 and rec[key].shape == (), key
    for key in ("w_loc", "w_scale", "b_loc", "b_scale", "learning_rate"):
        assert rec[key].dtype == np.float64 and rec[key].shape == (), key
    assert int(rec["rng_seed"]) == 5
    assert rec["non_ref_classes"].dtype == np.int64
    assert rec["class_counts"].dtype == np.int64
    assert rec["beta_mean"].dtype == dtype
    assert rec["beta_mean"].shape == (2, 3)
    assert rec["beta_cov_chol"].dtype == dtype
    assert rec["beta_cov_chol"].shape == (2, 3, 3)
    for L in rec["beta_cov_chol"]:
        np.testing.assert_array_equal(L, np.tril(L))
        assert np.all(np.diag(L) > 0)


@pytest.mark.parametrize("dtype", DTYPES)
def test_fit_two_classes_is_plain_logistic_update(dtype):
    # K = 2, alpha = 1, one sweep: the class step is the binary update of the
    # class against the reference, whose log normaliser is 0.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 2))
    y = (rng.random(40) < 0.3).astype(int)  # class 0 is the reference
    rec = ref.fit(X, y, 2, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1, dtype)
    prep = ref.fit_prepare(X, y, 2, 0, 0.0, 1.0, 0.0, 1.0, dtype)
    assert prep["ref_class"] == 0
    m_new, S_new = ref.pg_binary_update(
        prep["X_aug"],
        (prep["y0"] == 1).astype(dtype),
        np.zeros(40, dtype=dtype),
        prep["m_prior"],
        prep["prec0"],
        prep["beta_mean"][0],
        prep["beta_cov"][0],
    )
    np.testing.assert_allclose(rec["beta_mean"][0], m_new, rtol=RTOL[dtype] * 100, atol=RTOL[dtype])
    np.testing.assert_allclose(
        rec["beta_cov_chol"][0], np.linalg.cholesky(S_new), rtol=RTOL[dtype] * 100, atol=RTOL[dtype]
    )


# ---------------------------------------------------------------------------
# update: class growth
# ---------------------------------------------------------------------------


def _stored_record(dtype):
    """A record with K = 3, ref_class 0, counts (5, 7, 2) and the
    power-of-two prior (d = 2)."""
    rng = np.random.default_rng(4)
    mean = rng.normal(size=(2, 3)).astype(dtype)
    chol = np.stack([np.diag([0.5, 0.75, 1.5]), np.diag([1.0, 0.25, 2.0])]).astype(dtype)
    chol[1, 1, 0] = 0.125
    return {
        "backend": np.array("pg_softmax_ref", dtype=object),
        "n_classes": np.array(3, dtype=np.int64),
        "label_base": np.array(0, dtype=np.int64),
        "ref_class": np.array(0, dtype=np.int64),
        "non_ref_classes": np.array([1, 2], dtype=np.int64),
        "beta_mean": mean,
        "beta_cov_chol": chol,
        "w_loc": np.array(0.5),
        "w_scale": np.array(2.0),
        "b_loc": np.array(-1.0),
        "b_scale": np.array(4.0),
        "rng_seed": np.array(0, dtype=np.int64),
        "learning_rate": np.array(0.5),
        "num_steps": np.array(2, dtype=np.int64),
        "class_counts": np.array([5, 7, 2], dtype=np.int64),
    }


NEW_X = np.array([[0.2, -0.4], [1.0, 0.5], [-1.5, 0.25]])
NEW_Y = np.array([1, 4, 4])


@pytest.mark.parametrize("dtype", DTYPES)
def test_update_growth_before_sweeps(dtype):
    record = _stored_record(dtype)
    prep = ref.update_prepare(record, NEW_X, NEW_Y, dtype)
    assert prep["n_classes"] == 5
    assert prep["add_classes"] == [3, 4]
    np.testing.assert_array_equal(prep["non_ref"], [1, 2, 3, 4])
    np.testing.assert_array_equal(prep["new_counts"], [0, 1, 0, 0, 2])
    np.testing.assert_array_equal(prep["class_counts"], [5, 8, 2, 0, 2])
    assert prep["beta_mean"].shape == (4, 3)
    assert prep["beta_cov_chol"].shape == (4, 3, 3)
    assert prep["beta_mean"].dtype == dtype
    assert prep["beta_cov_chol"].dtype == dtype
    # stored rows untouched, added rows at the prior exactly
    np.testing.assert_array_equal(prep["beta_mean"][:2], record["beta_mean"])
    np.testing.assert_array_equal(prep["beta_cov_chol"][:2], record["beta_cov_chol"])
    for i in (2, 3):
        np.testing.assert_array_equal(prep["beta_mean"][i], [0.5, 0.5, -1.0])
        np.testing.assert_array_equal(prep["beta_cov_chol"][i], np.diag([2.0, 2.0, 4.0]))


@pytest.mark.parametrize("dtype", DTYPES)
def test_update_returns_changed_shallow_copy(dtype):
    record = _stored_record(dtype)
    snapshot = {k: np.array(v, copy=True) for k, v in record.items()}
    new = ref.update(record, NEW_X, NEW_Y, dtype)
    assert tuple(new) == ref.RECORD_KEYS
    replaced = {
        "backend",
        "n_classes",
        "non_ref_classes",
        "beta_mean",
        "beta_cov_chol",
        "class_counts",
    }
    for key in ref.RECORD_KEYS:
        if key not in replaced:
            assert new[key] is record[key], key
    # the input record is unchanged
    assert tuple(record) == ref.RECORD_KEYS
    for key, value in snapshot.items():
        np.testing.assert_array_equal(record[key], value)
    assert int(new["n_classes"]) == 5 and new["n_classes"].dtype == np.int64
    np.testing.assert_array_equal(new["non_ref_classes"], [1, 2, 3, 4])
    np.testing.assert_array_equal(new["class_counts"], [5, 8, 2, 0, 2])
    assert new["beta_mean"].dtype == dtype
    assert new["beta_cov_chol"].shape == (4, 3, 3)
    for L in new["beta_cov_chol"]:
        np.testing.assert_array_equal(L, np.tril(L))


@pytest.mark.parametrize("dtype", DTYPES)
def test_update_one_sweep_full_step_is_binary_update(dtype):
    # alpha = 1, one sweep, no growth: class row 0 gets the binary update
    # with the stored posterior as prior; the factor stored is that of S_new.
    record = _stored_record(dtype)
    record["learning_rate"] = np.array(1.0)
    record["num_steps"] = np.array(1, dtype=np.int64)
    X = NEW_X
    y = np.array([1, 2, 0])
    new = ref.update(record, X, y, dtype)
    prep = ref.update_prepare(record, X, y, dtype)
    logZ_minus, z = ref.one_vs_rest(
        prep["X_aug"], prep["beta_mean"], prep["y0"], prep["non_ref"], 0, dtype
    )
    L = prep["beta_cov_chol"][0]
    m_new, S_new = ref.pg_binary_update(
        prep["X_aug"],
        z,
        logZ_minus,
        prep["beta_mean"][0],
        np.linalg.inv(L.astype(np.float64) @ L.T.astype(np.float64)).astype(dtype),
        prep["beta_mean"][0],
        L @ L.T,
    )
    tol = dict(rtol=RTOL[dtype] * 1e3, atol=RTOL[dtype] * 10)
    np.testing.assert_allclose(new["beta_mean"][0], m_new, **tol)
    np.testing.assert_allclose(new["beta_cov_chol"][0], np.linalg.cholesky(S_new), **tol)


# ---------------------------------------------------------------------------
# prediction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_predictions(dtype):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 2))
    y = rng.integers(1, 4, size=60)
    rec = ref.fit(X, y, 3, 1, 0.0, 1.0, 0.0, 1.0, 0, 0.8, 3, dtype)
    Xt = rng.normal(size=(7, 2))

    p1 = ref.predict_proba(rec, Xt, None, dtype)
    assert p1.shape == (7, 3) and p1.dtype == dtype
    np.testing.assert_allclose(p1.sum(axis=1), 1.0, rtol=RTOL[dtype] * 10)
    labels = ref.predict(rec, Xt, None, dtype)
    assert labels.dtype == np.int64
    np.testing.assert_array_equal(labels, np.argmax(p1, axis=1) + 1)

    # zero draws reproduce the posterior mean (up to summation order)
    zeros = np.zeros((4, 2, 3), dtype=dtype)
    ps = ref.sample_probs(rec, Xt, zeros, dtype)
    assert ps.shape == (4, 7, 3) and ps.dtype == dtype
    for s in range(4):
        np.testing.assert_allclose(ps[s], p1, rtol=RTOL[dtype] * 10)

    eps = rng.normal(size=(5, 2, 3)).astype(dtype)
    ps = ref.sample_probs(rec, Xt, eps, dtype)
    pm = ref.predict_proba(rec, Xt, eps, dtype)
    np.testing.assert_array_equal(pm, np.mean(ps, axis=0))
    # reference class probability 1 / (1 + sum_k exp(logit_k))
    logits = ref.sample_logits(rec, Xt, eps, dtype)
    r = int(rec["ref_class"])
    assert np.all(logits[:, :, r] == 0)
    expected = 1.0 / np.exp(logits.astype(np.float64)).sum(axis=-1)
    np.testing.assert_allclose(ps[:, :, r], expected, rtol=RTOL[dtype] * 10)

    q = ref.label_draw_probs(ps, dtype)
    eps_t = np.finfo(dtype).eps
    np.testing.assert_allclose(q, (ps + eps_t) / (1 + 3 * eps_t), rtol=RTOL[dtype] * 10)
