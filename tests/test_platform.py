import sys
import types

import numpy as np
import pytest

from veltor_pysdk import config
from veltor_pysdk.veltor_io import VeltorModel
from veltor_pysdk.veltor_math import veltor_softmax


def test_model_container_gives_params_back_unchanged():
    params = {"a": np.arange(3), "b": 1}
    model = VeltorModel(model_type="veltor_softmax", params=params)
    assert model.params is params
    assert model.model_type == "veltor_softmax"
    assert "veltor_softmax" in repr(model) and "'a'" in repr(model)
    with pytest.raises(TypeError):
        VeltorModel("veltor_softmax", params)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(5,), (3, 4), (2, 3, 4)])
def test_softmax_matches_definition_and_keeps_type(dtype, shape):
    logits = np.random.default_rng(0).normal(size=shape).astype(dtype)
    p = veltor_softmax(logits)
    e = np.exp(logits.astype(np.float64))
    expected = e / e.sum(axis=-1, keepdims=True)
    assert p.dtype == dtype and p.shape == shape
    np.testing.assert_allclose(p, expected, rtol=1e-6 if dtype == np.float32 else 1e-14)


def test_softmax_is_stable_for_large_logits():
    p = veltor_softmax(np.array([[1000.0, 1000.0, -1000.0], [-5e4, 0.0, 5e4]]))
    assert np.all(np.isfinite(p))
    np.testing.assert_allclose(p, [[0.5, 0.5, 0.0], [0.0, 0.0, 1.0]])


@pytest.fixture
def clean_switch(monkeypatch):
    config.update("jax_enable_x64", None)
    monkeypatch.delitem(sys.modules, "jax", raising=False)
    yield
    config.update("jax_enable_x64", None)


def test_switch_defaults_to_off_and_follows_update(clean_switch):
    assert config.jax_enable_x64 is False
    config.update("jax_enable_x64", True)
    assert config.jax_enable_x64 is True
    config.update("jax_enable_x64", 0)
    assert config.jax_enable_x64 is False


def test_switch_follows_a_loaded_jax_unless_set_here(clean_switch, monkeypatch):
    fake_jax = types.ModuleType("jax")
    fake_jax.config = types.SimpleNamespace(jax_enable_x64=True)
    monkeypatch.setitem(sys.modules, "jax", fake_jax)
    assert config.jax_enable_x64 is True
    fake_jax.config.jax_enable_x64 = False
    assert config.jax_enable_x64 is False
    config.update("jax_enable_x64", True)
    assert config.jax_enable_x64 is True
    config.update("jax_enable_x64", None)
    assert config.jax_enable_x64 is False


def test_switch_rejects_unknown_settings():
    with pytest.raises(AttributeError, match="Unrecognized config option: jax_enable_x32"):
        config.update("jax_enable_x32", True)
    with pytest.raises(AttributeError):
        config.no_such_setting
