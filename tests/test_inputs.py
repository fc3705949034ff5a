"""The forms X is accepted in (read as its float64 values, without a copy
when it already is C-contiguous in the working precision and native byte
order), inputs NumPy would quietly reinterpret refused (masked, complex,
dates, text, mixed objects), and float32, the default precision, saying what
to do when the data does not suit it."""

import numpy as np
import numpy_reference as ref
import pytest
from learning_helpers import X_FORMS, core_inputs, dtype, passed_as, problem, same_bits  # noqa: F401
from posterior_models import model, record

from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update

RNG = np.random.default_rng(0)
X = RNG.normal(size=(6, 4))
Y = np.array([0, 1, 2, 1, 0, 2])


def fit(X, y):
    return veltor_softmax_fit(X, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 2)


def update(X, y):
    return veltor_softmax_update(model(record(n_classes=3, n_features=4)), X, y)


CALLS = {
    "fit": lambda X, y: fit(X, y),
    "update": lambda X, y: update(X, y),
    "predict_proba": lambda X, y: veltor_softmax_predict_proba(model(record()), X, 1, 0),
    "predict": lambda X, y: veltor_softmax_predict(model(record()), X, 3, 0),
    "predict_samples": lambda X, y: veltor_softmax_predict_samples(model(record()), X, 3, 0),
}

# call(model fitted on three features, X, y) for each function, with the
# core function that is handed X
X_READERS = {
    "fit": (
        "softmax_fit",
        lambda m, X, y: veltor_softmax_fit(X, y % 3, 3, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.8, 2),
    ),
    "update": ("softmax_update", lambda m, X, y: veltor_softmax_update(m, X, y)),
    "predict_proba S=1": ("predict", lambda m, X, y: veltor_softmax_predict_proba(m, X, 1, 4)),
    "predict_proba S=30": ("predict", lambda m, X, y: veltor_softmax_predict_proba(m, X, 30, 4)),
    "predict_samples": (
        "predict_labels",
        lambda m, X, y: veltor_softmax_predict_samples(m, X, 30, 4),
    ),
}


def posterior_or_array(result):
    return result.params["beta_mean"] if hasattr(result, "params") else result


@pytest.mark.parametrize("call", X_READERS)
@pytest.mark.parametrize("form", X_FORMS)
def test_x_is_read_as_its_float64_values(call, form, dtype, monkeypatch):
    X64, y = problem(150, 3, 4, seed=9)
    fitted = veltor_softmax_fit(X64, y % 3, 3, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.8, 2)
    X = passed_as(X64, form)
    before = X.copy()
    as_float64 = np.asarray(X, dtype=np.float64)
    core_name, function = X_READERS[call]
    want = posterior_or_array(function(fitted, as_float64, y))
    seen = core_inputs(monkeypatch, core_name)
    got = posterior_or_array(function(fitted, X, y))
    # the core is handed the float64 values rounded to T, and the caller's
    # array itself when it already is C-contiguous T
    assert same_bits(seen[0], as_float64.astype(dtype))
    assert np.shares_memory(seen[0], X) == (X.flags.c_contiguous and X.dtype == dtype)
    assert same_bits(got, want)
    np.testing.assert_array_equal(X, before)
    if X.dtype == np.int64 and dtype == np.float32:
        # rounded straight to float32, the large entries would read differently
        assert not same_bits(seen[0], X.astype(np.float32))


BAD_X = [
    (np.ma.masked_array(X, mask=X > 1), "X is a masked array, whose mask would be ignored"),
    (np.ma.masked_array(X), "X is a masked array"),
    (X + 0.5j, r"X must hold real numbers, got complex numbers \(dtype complex128\)"),
    (X.astype(np.complex64), "X must hold real numbers, got complex numbers"),
    (np.arange(24).reshape(6, 4).astype("datetime64[D]"), r"got dates \(dtype datetime64\[D\]\)"),
    (np.arange(24).reshape(6, 4).astype("timedelta64[s]"), "got durations"),
    (X.astype(str), "got text"),
    (X.astype(bytes), "got bytes"),
    (np.array(X.tolist(), dtype=object).reshape(6, 4) * 1, None),  # real objects: accepted
    (np.array([[1, "2", 3.0, 4]] * 6, dtype=object), r"X\[0, 1\] is a str: '2'"),
    (np.array([[1, 2, None, 4]] * 6, dtype=object), r"X\[0, 2\] is a NoneType"),
    (np.array([[1, 2, 3j, 4]] * 6, dtype=object), r"X\[0, 2\] is a complex"),
    ([[1, "2", 3, 4]] * 6, "got text"),
]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("bad, message", BAD_X)
def test_x_that_numpy_would_reinterpret_is_refused(call, bad, message):
    if message is None:
        CALLS[call](bad, Y)
        return
    with pytest.raises(TypeError, match=message):
        CALLS[call](bad, Y)


BAD_Y = [
    (np.ma.masked_array(Y, mask=Y == 2), "y is a masked array"),
    (Y + 0.5j, "y must hold real numbers, got complex numbers"),
    (Y.astype(str), "y must hold real numbers, got text"),
    (Y.astype("datetime64[D]"), "got dates"),
    (np.array([0, 1, "2", 1, 0, 2], dtype=object), r"y\[2\] is a str"),
]


@pytest.mark.parametrize("call", ["fit", "update"])
@pytest.mark.parametrize("bad, message", BAD_Y)
def test_labels_that_numpy_would_reinterpret_are_refused(call, bad, message):
    with pytest.raises(TypeError, match=message):
        CALLS[call](X, bad)


@pytest.mark.parametrize("call", ["fit", "update"])
def test_labels_as_objects_or_fractions_read_as_numbers(call, x64):
    as_int = CALLS[call](X, Y).params["beta_mean"]
    for y in (np.array(Y.tolist(), dtype=object), Y + 0.7):  # fractions are truncated
        np.testing.assert_array_equal(CALLS[call](X, y).params["beta_mean"], as_int)


# ---------------------------------------------------------------------------
# float32 on data that does not suit it
# ---------------------------------------------------------------------------


def test_unscaled_features_fail_with_advice_in_float32(x32):
    rng = np.random.default_rng(1)
    X_offset = rng.normal(size=(2000, 5)) + 1e4  # a common offset of 10^4
    y = rng.integers(0, 3, 2000)
    with pytest.raises(np.linalg.LinAlgError) as info:
        veltor_softmax_fit(X_offset, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)
    message = str(info.value)
    assert "posterior precision is not positive definite" in message
    assert "standardise the features" in message
    assert 'config.update("jax_enable_x64", True)' in message
    # the same data, standardised, fits
    standardised = (X_offset - X_offset.mean(axis=0)) / X_offset.std(axis=0)
    veltor_softmax_fit(standardised, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)


@pytest.mark.parametrize("call", CALLS)
def test_features_beyond_float32_are_refused_in_float32(call, x32):
    huge = X.copy()
    huge[2, 1] = -3e39
    with pytest.raises(
        ValueError,
        match=r"X holds values beyond the float32 range \(largest "
        r"magnitude 3e\+39.*jax_enable_x64",
    ):
        CALLS[call](huge, Y)


@pytest.mark.parametrize("call", ["fit", "predict_proba"])
def test_features_beyond_float32_are_used_in_float64(call, x64):
    # the value itself, not an infinity or a refusal: the NumPy reference's
    # numbers on the same rows
    huge = X.copy()
    huge[2, 1] = -3e39
    if call == "fit":
        # one sweep: in a second, logits of 3e39 make the sweep's sums cancel,
        # where two orders of summation part
        got = veltor_softmax_fit(huge, Y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1).params["beta_mean"]
        want = ref.fit(huge, Y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1, np.float64)["beta_mean"]
    else:
        got = CALLS[call](huge, Y)
        want = ref.predict_proba(record(), huge, None, np.float64)
    assert got.dtype == np.float64 and np.isfinite(got).all()
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
