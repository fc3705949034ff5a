"""Problems, tolerances and fixtures shared by the fit and update tests."""

import os
import sys

import numpy as np
import pytest

from veltor_pysdk.models.veltor_softmax import _core

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy_reference as ref  # noqa: E402,F401  (re-exported for the tests)

DTYPES = [np.float32, np.float64]

# Agreement with the NumPy reference after several sweeps: float64 to ~1e-10
# relative, float32 within what its rounding allows through the sweeps.
RTOL = {np.float32: 1e-4, np.float64: 1e-10}


def assert_matches(actual, expected, dtype):
    """Elementwise agreement, relative to the largest entry of `expected` for
    entries near zero (off-diagonal factor entries, say)."""
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    assert actual.dtype == np.dtype(dtype)
    scale = float(np.max(np.abs(expected))) if expected.size else 0.0
    np.testing.assert_allclose(actual, expected, rtol=RTOL[dtype], atol=RTOL[dtype] * scale)


def problem(n, d, n_classes, seed=0, separation=1.0):
    """Features and zero-based labels drawn from a softmax model with random
    weights, so that every class has signal to fit."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = separation * rng.normal(size=(d + 1, n_classes))
    logits = np.concatenate([X, np.ones((n, 1))], axis=1) @ W
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    y = np.array([rng.choice(n_classes, p=row) for row in p])
    return X, y


@pytest.fixture
def threads():
    """Set the core's thread count inside a test; the old count comes back after."""
    before = _core.num_threads()
    yield _core.set_num_threads
    _core.set_num_threads(before)


@pytest.fixture(params=DTYPES, ids=["float32", "float64"])
def dtype(request):
    """Working precision, chosen through the 64-bit switch."""
    request.getfixturevalue("x64" if request.param == np.float64 else "x32")
    return request.param
