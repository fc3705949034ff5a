"""Predictions of models made by the fit and the update, end to end."""

import numpy as np
import pytest
from learning_helpers import (  # noqa: F401  (dtype is a fixture)
    X_FORMS,
    dtype,
    passed_as,
    problem,
    ref,
    same_bits,
)
from posterior_models import TOL

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import _core, inference
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update


def fitted(X, y, n_classes, label_base=0, steps=5):
    return veltor_softmax_fit(X, y, n_classes, label_base, 0.0, 1.0, 0.0, 2.0, 0, 0.8, steps)


def key_normals(seed, shape, dtype):
    key = inference._random_key(seed)
    return _core.standard_normal(key, int(np.prod(shape))).reshape(shape).astype(dtype)


def test_fitted_model_predictions_match_reference(dtype):
    X, y = problem(400, 5, 4, seed=1)
    model = fitted(X, y + 1, 4, label_base=1)
    record = model.params
    assert record["beta_mean"].dtype == dtype
    Xt, _ = problem(300, 5, 4, seed=2)
    probs = veltor_softmax_predict_proba(model, Xt, 1, 0)
    assert probs.dtype == dtype
    np.testing.assert_allclose(probs, ref.predict_proba(record, Xt, None, dtype), **TOL[dtype])
    S = 40
    eps = key_normals(5, (S, 3, 6), dtype)
    probs = veltor_softmax_predict_proba(model, Xt, S, 5)
    np.testing.assert_allclose(probs, ref.predict_proba(record, Xt, eps, dtype), **TOL[dtype])
    labels = veltor_softmax_predict(model, Xt, S, 5)
    np.testing.assert_array_equal(labels, np.argmax(probs, axis=1) + 1)
    draws = veltor_softmax_predict_samples(model, Xt, S, 5)
    assert draws.shape == (S, 300) and set(np.unique(draws)) <= {1, 2, 3, 4}


def test_fitted_model_learns_a_separable_problem(x64):
    X, y = problem(1500, 4, 3, seed=3, separation=4.0)
    model = fitted(X[:1000], y[:1000], 3, steps=10)
    X_test, y_test = X[1000:], y[1000:]
    probs = veltor_softmax_predict_proba(model, X_test, 1, 0)
    assert np.mean(probs.argmax(axis=1) == y_test) > 0.85
    # the posterior is narrow after 1000 rows: Monte Carlo stays near the mean
    mc = veltor_softmax_predict_proba(model, X_test, 200, 1)
    assert np.abs(mc - probs).mean() < 0.02
    # predictive draws agree with the true labels about as often as the probabilities say
    draws = veltor_softmax_predict_samples(model, X_test, 200, 2)
    expected = probs[np.arange(len(y_test)), y_test].mean()
    assert abs(np.mean(draws == y_test) - expected) < 0.02


def test_updated_model_predicts_its_added_class(x64):
    X, y = problem(300, 3, 3, seed=4)
    model = fitted(X, y, 3)
    X_new, y_new = problem(200, 3, 4, seed=5)
    updated = veltor_softmax_update(model, X_new, y_new)
    record = updated.params
    assert int(record["n_classes"]) == 4
    probs = veltor_softmax_predict_proba(updated, X_new, 1, 0)
    assert probs.shape == (200, 4)
    np.testing.assert_allclose(
        probs, ref.predict_proba(record, X_new, None, np.float64), **TOL[np.float64]
    )
    S = 10
    eps = key_normals(3, (S, 3, 4), np.float64)
    np.testing.assert_allclose(
        veltor_softmax_predict_proba(updated, X_new, S, 3),
        ref.predict_proba(record, X_new, eps, np.float64),
        **TOL[np.float64],
    )
    assert set(np.unique(veltor_softmax_predict_samples(updated, X_new, 5, 0))) <= {0, 1, 2, 3}
    # the model passed in still predicts with its three classes
    assert veltor_softmax_predict_proba(model, X_new, 1, 0).shape == (200, 3)


@pytest.mark.parametrize(
    "fit_x64, predict_x64, expected", [(True, False, np.float32), (False, True, np.float32)]
)
def test_precision_of_a_fitted_model(fit_x64, predict_x64, expected):
    X, y = problem(100, 2, 3, seed=6)
    try:
        config.update("jax_enable_x64", fit_x64)
        model = fitted(X, y, 3)
        config.update("jax_enable_x64", predict_x64)
        assert veltor_softmax_predict_proba(model, X, 2, 0).dtype == expected
    finally:
        config.update("jax_enable_x64", None)
