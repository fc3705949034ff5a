"""The core's keyed Philox-4x32-10 generator (its known answers are among the
C++ unit tests): keys from seeds, splits, and the statistics of its normal
and categorical draws. Seeds are fixed, so every statistical check here is
deterministic."""

import numpy as np
import pytest
from posterior_models import model, record
from scipy import stats

from veltor_pysdk.models.veltor_softmax import _core, inference


def key_of(seed):
    return inference._random_key(seed)


@pytest.mark.parametrize(
    "seed, words",
    [
        (0, [0, 0]),
        (1, [1, 0]),
        (2**32 + 7, [7, 1]),
        (-1, [0xFFFFFFFF, 0xFFFFFFFF]),
        (-(2**63), [0, 0x80000000]),
        (2**63 - 1, [0xFFFFFFFF, 0x7FFFFFFF]),
    ],
)
def test_int64_seeds_are_the_key(seed, words):
    np.testing.assert_array_equal(key_of(seed), np.array(words, np.uint32))


def test_every_python_int_is_a_seed_with_its_own_key():
    seeds = [
        -1,
        2**64 - 1,
        2**63,
        -(2**63) - 1,
        5,
        5 + 2**64,
        5 - 2**64,
        2**64,
        -(2**64),
        2**128,
        2**200 + 3,
        -(2**300),
        0,
    ]
    keys = [tuple(key_of(s)) for s in seeds]
    assert len(set(keys)) == len(seeds)
    assert keys == [tuple(key_of(s)) for s in seeds]  # and deterministic


def test_split_keys_are_distinct_and_stable():
    key = key_of(42)
    keys = _core.split_key(key, 1000)
    assert keys.shape == (1000, 2) and keys.dtype == np.uint32
    assert len({tuple(k) for k in keys}) == 1000
    assert tuple(key) not in {tuple(k) for k in keys}
    # key i of a split does not depend on how many keys are split off
    np.testing.assert_array_equal(_core.split_key(key, 2), keys[:2])
    assert _core.split_key(key, 0).shape == (0, 2)


@pytest.mark.parametrize("seed", [0, 12345, -7, 2**70 + 1])
def test_normals_are_standard_normal(seed):
    N = 200_000
    z = _core.standard_normal(key_of(seed), N)
    assert z.dtype == np.float64 and np.isfinite(z).all()
    assert abs(z.mean()) < 5 / np.sqrt(N)
    assert abs(z.var() - 1) < 5 * np.sqrt(2 / N)
    assert stats.kstest(z, "norm").pvalue > 1e-3
    # the two numbers of a Box-Muller pair, and neighbours, are uncorrelated
    assert abs(np.corrcoef(z[0::2], z[1::2])[0, 1]) < 5 / np.sqrt(N / 2)
    assert abs(np.corrcoef(z[:-1], z[1:])[0, 1]) < 5 / np.sqrt(N)


def test_normal_streams_of_split_keys_are_independent():
    N = 100_000
    a, b = (_core.standard_normal(k, N) for k in _core.split_key(key_of(3), 2))
    parent = _core.standard_normal(key_of(3), N)
    for x, y in [(a, b), (a, parent), (b, parent)]:
        assert abs(np.corrcoef(x, y)[0, 1]) < 5 / np.sqrt(N)
    # two samples of one distribution
    assert stats.ks_2samp(a, b).pvalue > 1e-3


def test_normal_stream_is_a_prefix_stream():
    key = key_of(9)
    np.testing.assert_array_equal(
        _core.standard_normal(key, 11), _core.standard_normal(key, 1000)[:11]
    )


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_weight_draws_are_mean_plus_factor_times_the_key_normals(dtype):
    rec = record(n_classes=4, n_features=2, dtype=dtype, seed=1)
    S, m, d_aug = 7, 3, 3
    mean, chol = rec["beta_mean"], rec["beta_cov_chol"]
    key = key_of(11)
    eps = _core.standard_normal(key, S * m * d_aug).reshape(S, m, d_aug).astype(dtype)
    expected = mean[None] + np.einsum("kij,skj->ski", chol, eps)
    weights = _core.draw_weights(mean, chol, key, S)
    assert weights.shape == (S * m, d_aug) and weights.dtype == dtype
    tol = {np.float64: 1e-14, np.float32: 1e-6}[dtype]
    np.testing.assert_allclose(weights.reshape(S, m, d_aug), expected, rtol=tol, atol=tol)


def test_weight_draws_have_the_posterior_covariance():
    rec = record(n_classes=3, n_features=2, seed=4, chol_scale=1.0)
    S = 40_000
    weights = _core.draw_weights(rec["beta_mean"], rec["beta_cov_chol"], key_of(8), S).reshape(
        S, 2, 3
    )
    for k in range(2):
        L = rec["beta_cov_chol"][k]
        draws = weights[:, k, :]
        se = np.sqrt(np.diag(L @ L.T) / S)
        np.testing.assert_array_less(np.abs(draws.mean(axis=0) - rec["beta_mean"][k]), 5 * se)
        np.testing.assert_allclose(
            np.cov(draws.T), L @ L.T, atol=5 * np.abs(L @ L.T).max() * np.sqrt(2 / S)
        )


def label_frequencies(labels, n_classes):
    """(n, K) share of each class among the S draws of each row."""
    return np.stack([(labels == c).mean(axis=0) for c in range(n_classes)], axis=1)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_label_draws_follow_the_probabilities_plus_eps(dtype, x64):
    # factors far below the rounding of the means: every weight draw is the
    # mean, so every label of a row is drawn from the posterior-mean probabilities
    rec = record(n_classes=4, n_features=2, dtype=dtype, seed=2, chol_scale=1e-30)
    X = np.random.default_rng(0).normal(size=(6, 2))
    S = 20_000
    p = inference.veltor_softmax_predict_proba(model(rec), X, 1, 0)
    labels = inference.veltor_softmax_predict_samples(model(rec), X, S, 123)
    eps = np.finfo(dtype).eps
    q = (p.astype(np.float64) + eps) / (p.astype(np.float64) + eps).sum(axis=1, keepdims=True)
    for r in range(X.shape[0]):
        counts = np.bincount(labels[:, r], minlength=4)
        assert stats.chisquare(counts, q[r] * S).pvalue > 1e-3


def test_label_frequencies_approach_the_predictive_probabilities():
    rec = record(n_classes=3, n_features=3, seed=6, chol_scale=0.8)
    X = np.random.default_rng(1).normal(size=(5, 3))
    S = 20_000
    probs = inference.veltor_softmax_predict_proba(model(rec), X, S, 1)
    labels = inference.veltor_softmax_predict_samples(model(rec), X, S, 2)
    freq = label_frequencies(labels, 3)
    # both estimate the same predictive probabilities, from independent draws
    np.testing.assert_array_less(
        np.abs(freq - probs), 5 * np.sqrt(2 * probs * (1 - probs) / S) + 1e-3
    )


def test_eps_floor_lets_zero_probability_classes_be_drawn():
    # float32: a class of probability 0 is drawn with probability
    # eps / (1 + K eps), eps = 2**-23; with K = 2**16 classes the non-reference
    # classes together take K eps / (1 + K eps) ~ 0.78 % of the draws.
    K, n = 2**16, 6000
    rec = record(n_classes=K, n_features=0, dtype=np.float32, chol_scale=1e-30)
    rec["beta_mean"][:] = -1000.0  # every non-reference logit -1000: probability 0
    X = np.zeros((n, 0))
    p = inference.veltor_softmax_predict_proba(model(rec), X[:1], 1, 0)
    # exp(-1000) underflows: to 0, or to a subnormal where an exponential
    # stops at the edge of the float32 range; either is far below eps
    assert p[0, 0] == 1 and p[0, 1:].max() < np.finfo(np.float32).tiny
    labels = inference.veltor_softmax_predict_samples(model(rec), X, 1, 5)[0]
    eps = float(np.finfo(np.float32).eps)
    share = (K - 1) * eps / (1 + K * eps)
    drawn = int((labels != 0).sum())
    assert abs(drawn - n * share) < 5 * np.sqrt(n * share)
