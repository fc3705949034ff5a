"""Problems, tolerances and fixtures shared by the fit, update and
prediction tests."""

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
    """Features X ~ N(0, 1) and zero-based labels drawn from a softmax model
    with random weights (by the Gumbel-max trick: the argmax of the logits
    plus standard Gumbel noise), so that every class has signal to fit.
    `separation` scales the weights. The benchmarks draw their data here too."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = separation * rng.normal(size=(d + 1, n_classes))
    logits = np.concatenate([X, np.ones((n, 1))], axis=1) @ W
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, y


# Forms a caller may pass X in. Float arrays go to the working precision
# directly (in native byte order, which byte-swapped ones are copied to); the
# integers go through float64 first: 2**60 + 2**36 + 1 becomes 2**60 + 2**36
# in float64, a float32 tie that rounds to 2**60, whereas straight to float32
# it rounds up to 2**60 + 2**37.
X_FORMS = [
    "float32",
    "float16",
    "float32 read-only",
    "float32 transposed",
    "float32 column slice",
    "float32 byte-swapped",
    "float64 byte-swapped",
    "int64 beyond 2**53",
]
BIG = 2**60 + 2**36 + 1


def passed_as(X, form):
    """The float64 matrix X in one of X_FORMS (the integer form replaces the
    first column by +-BIG and rounds the others to quarters)."""
    if form == "int64 beyond 2**53":
        out = np.rint(4 * X).astype(np.int64)
        out[:, 0] = np.where(X[:, 0] > 0, BIG, -BIG)
        return out
    if form == "float16":
        return X.astype(np.float16)
    if form.endswith("byte-swapped"):
        native = np.dtype(np.float32 if form.startswith("float32") else np.float64)
        return X.astype(native.newbyteorder())
    if form == "float32 transposed":
        return np.ascontiguousarray(X.T, dtype=np.float32).T
    if form == "float32 column slice":
        return np.repeat(X.astype(np.float32), 2, axis=1)[:, ::2]
    out = X.astype(np.float32)
    out.flags.writeable = form != "float32 read-only"
    return out


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def core_inputs(monkeypatch, name):
    """Wraps _core.<name> for one test; returns the list of the first argument
    (X) of each call."""
    seen = []
    call = getattr(_core, name)

    def wrapper(X, *args):
        seen.append(X)
        return call(X, *args)

    monkeypatch.setattr(_core, name, wrapper)
    return seen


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
