"""The posterior record is checked before any of it is used: a corrupt record
is refused by the update and by every prediction, with one message per fault
naming the entry, instead of being predicted with or written back."""

import os
import tempfile
import threading
import time

import numpy as np
import numpy_reference as ref
import pytest
from gil import python_runs_during
from posterior_models import model, record
from scipy import linalg

from veltor_pysdk.models.veltor_softmax import _core, save, to_onnx
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.engine import record as posterior_record
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_update
from veltor_pysdk.veltor_io import VeltorModel

X = np.random.default_rng(0).normal(size=(6, 4))
Y = np.array([0, 1, 2, 1, 0, 2])

READERS = {
    "update": lambda m: veltor_softmax_update(m, X, Y),
    "proba S=1": lambda m: veltor_softmax_predict_proba(m, X, 1, 0),
    "proba S=4": lambda m: veltor_softmax_predict_proba(m, X, 4, 0),
    "predict": lambda m: veltor_softmax_predict(m, X, 2, 0),
    "samples": lambda m: veltor_softmax_predict_samples(m, X, 3, 0),
}


def corrupted(change):
    rec = record(n_classes=3, n_features=4, seed=1)
    change(rec)
    return rec


def upper_factors(rec):
    # what scipy.linalg.cholesky returns by default: the upper factor U, S = U^T U
    covariances = [L @ L.T for L in rec["beta_cov_chol"]]
    rec["beta_cov_chol"] = np.stack([linalg.cholesky(S) for S in covariances])


def set_entry(key, index, value):
    def change(rec):
        rec[key] = np.array(rec[key], dtype=np.float64)
        rec[key][index] = value

    return change


def set_scalar(key, value):
    def change(rec):
        rec[key] = np.array(value)

    return change


CORRUPT = [
    (
        upper_factors,
        r"beta_cov_chol\[0, 0, 1\] = .* lies above the diagonal, but a Cholesky "
        r"factor is lower triangular \(scipy.linalg.cholesky returns the upper factor",
    ),
    (
        set_entry("beta_cov_chol", (1, 3, 3), 0.0),
        r"beta_cov_chol\[1, 3, 3\] = 0 is not positive, but the diagonal of a Cholesky factor "
        r"is positive",
    ),
    (
        set_entry("beta_cov_chol", (0, 2, 2), -0.25),
        r"beta_cov_chol\[0, 2, 2\] = -0.25 is not positive",
    ),
    (
        set_entry("beta_cov_chol", (1, 4, 0), np.nan),
        r"beta_cov_chol\[1, 4, 0\] = nan is not finite",
    ),
    (
        set_entry("beta_cov_chol", (0, 0, 0), np.inf),
        r"beta_cov_chol\[0, 0, 0\] = inf is not finite",
    ),
    (set_entry("beta_mean", (1, 2), np.nan), r"beta_mean\[1, 2\] = nan is not finite"),
    (set_entry("beta_mean", (0, 4), -np.inf), r"beta_mean\[0, 4\] = -inf is not finite"),
    # a class left out of the list: no model can predict with it (the update's
    # labels 0-2 add no class that would fill the gap)
    (set_scalar("n_classes", 4), "non_ref_classes has 2 entries but n_classes is 4: expected 3"),
    (set_scalar("ref_class", 5), "ref_class 5 is out of range for n_classes 3"),
    (set_scalar("ref_class", -1), "ref_class -1 is out of range for n_classes 3"),
    (
        set_entry("non_ref_classes", 1, 7),
        r"non_ref_classes\[1\] = 7 is out of range for n_classes 3",
    ),
    (set_entry("non_ref_classes", 0, -3), r"non_ref_classes\[0\] = -3 is out of range"),
    (set_entry("non_ref_classes", 0, 0), r"non_ref_classes\[0\] = 0 is the reference class"),
    (set_entry("non_ref_classes", 0, 2), r"non_ref_classes\[1\] = 2 repeats non_ref_classes\[0\]"),
]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("change, message", CORRUPT)
def test_a_corrupt_record_is_refused_by_every_reader(reader, change, message):
    rec = corrupted(change)
    before = {key: np.array(value, copy=True) for key, value in rec.items()}
    with pytest.raises(ValueError, match=message):
        READERS[reader](model(rec))
    for key, value in before.items():
        np.testing.assert_array_equal(rec[key], value)


def test_the_factor_checks_read_the_stored_precision(x32):
    # a float64 record whose values float32 cannot hold, predicted in float32
    rec = record(n_classes=3, n_features=4)
    rec["beta_mean"] = rec["beta_mean"].copy()
    rec["beta_mean"][0, 1] = 1e300
    with pytest.raises(ValueError, match="beta_mean holds values beyond the float32 range"):
        veltor_softmax_predict_proba(model(rec), X, 1, 0)


def test_an_updated_record_is_predicted_with(x64):
    # what the update writes (a class added) passes the checks of every
    # prediction, and predicts as the NumPy reference does with it
    rec = record(n_classes=3, n_features=4, seed=2)
    updated = veltor_softmax_update(model(rec), X, np.array([0, 1, 2, 3, 3, 1]))
    want = ref.predict_proba(updated.params, X, None, np.float64)
    np.testing.assert_allclose(READERS["proba S=1"](updated), want, rtol=1e-12)
    assert READERS["proba S=4"](updated).shape == (6, 4)
    np.testing.assert_array_equal(veltor_softmax_predict(updated, X, 1, 0), np.argmax(want, axis=1))
    assert set(READERS["predict"](updated)) <= {0, 1, 2, 3}
    draws = READERS["samples"](updated)
    assert draws.shape == (3, 6) and set(np.unique(draws)) <= {0, 1, 2, 3}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_lower_factor_of_a_covariance_is_accepted(dtype, x64):
    # the check refuses scipy's default upper factor, not the lower one
    rec = record(n_classes=3, n_features=4, seed=3, dtype=dtype)
    covariances = [L.astype(np.float64) @ L.T.astype(np.float64) for L in rec["beta_cov_chol"]]
    rec["beta_cov_chol"] = np.stack([linalg.cholesky(S, lower=True) for S in covariances]).astype(
        dtype
    )
    probs = veltor_softmax_predict_proba(model(rec), X, 50, 1)
    assert probs.shape == (6, 3) and np.isfinite(probs).all()


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_factors_in_the_other_byte_order_read_as_native_ones(reader, dtype, x64):
    rec = record(n_classes=3, n_features=4, seed=4, dtype=dtype)
    swapped = dict(rec)
    for key in ("beta_mean", "beta_cov_chol"):
        swapped[key] = rec[key].astype(rec[key].dtype.newbyteorder())
    posterior_record.check_record(swapped)
    got, want = READERS[reader](model(swapped)), READERS[reader](model(rec))
    if reader == "update":
        got, want = got.params["beta_cov_chol"], want.params["beta_cov_chol"]
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


# the labels a reader gives (a prediction's less label_base; an update's
# posterior) with label_base `base`, from labels 0 and 1 of the three classes
LABELLED = {
    "update": lambda m, base: veltor_softmax_update(m, X, Y // 2 + base).params["beta_mean"],
    "predict": lambda m, base: veltor_softmax_predict(m, X, 2, 0) - base,
    "samples": lambda m, base: veltor_softmax_predict_samples(m, X, 3, 0) - base,
}


@pytest.mark.parametrize("reader", LABELLED)
def test_label_base_is_refused_when_the_labels_would_pass_int64(reader):
    rec = record(n_classes=3, n_features=4, seed=1)
    want = LABELLED[reader](model(rec), 0)
    top = 2**63 - 3  # the largest label, top + 2, is the largest int64
    rec["label_base"] = np.array(top)
    np.testing.assert_array_equal(LABELLED[reader](model(rec), top), want)
    rec["label_base"] = np.array(top + 1)
    with pytest.raises(
        ValueError,
        match=r"^label_base 9223372036854775806 is too large for 3 classes: the largest "
        r"label, label_base \+ n_classes - 1, must be at most 9223372036854775807$",
    ):
        LABELLED[reader](model(rec), top + 1)


@pytest.mark.parametrize(
    "index, value, message",
    [
        ((4, 7, 3), np.nan, r"beta_cov_chol\[4, 7, 3\] = nan is not finite"),
        ((3, 0, 599), 0.5, r"beta_cov_chol\[3, 0, 599\] = 0.5 lies above the diagonal"),
        ((4, 600, 600), -0.0, r"beta_cov_chol\[4, 600, 600\] = -0 is not positive"),
    ],
)
def test_a_fault_in_a_large_posterior_is_named(index, value, message):
    # 5 factors of 601 x 601 are checked in several pieces of parallel work
    rec = record(n_classes=6, n_features=600, seed=5)
    rec["beta_cov_chol"][index] = value
    with pytest.raises(ValueError, match=message):
        veltor_softmax_predict_proba(model(rec), X[:, :1].repeat(600, axis=1), 1, 0)


def test_a_large_posterior_is_checked_without_the_gil():
    rec = record(n_classes=9, n_features=1000, seed=6)  # 64 MB of factors
    assert python_runs_during(lambda: posterior_record.check_record(rec)) > 1000


# ---------------------------------------------------------------------------
# What is not a record, and records changed by another thread meanwhile
# ---------------------------------------------------------------------------

ALL_READERS = {
    **READERS,
    "save": lambda m: save(m, os.path.join(tempfile.mkdtemp(), "model.veltor")),
    "to_onnx": lambda m: to_onnx(m),
}


def without(key):
    def change(rec):
        del rec[key]

    return change


@pytest.mark.parametrize("reader", ALL_READERS)
@pytest.mark.parametrize(
    "make, errors, message",
    [
        (
            lambda rec: VeltorModel(model_type="veltor_softmax", params=None),
            (TypeError, ValueError),
            "model.params must be the record, a mapping of its entries by name, got NoneType",
        ),
        (lambda rec: model(corrupted(without("beta_mean"))), (KeyError, ValueError), None),
        (lambda rec: model(corrupted(without("n_classes"))), (KeyError, ValueError), None),
    ],
    ids=["params None", "no beta_mean", "no n_classes"],
)
def test_what_is_not_a_record_is_refused_naming_it(reader, make, errors, message):
    """A ValueError naming the fault, as the README promises for a record
    that fails, which is also the error the model functions document: the
    KeyError carrying a missing key, the TypeError of what cannot be read by
    key."""
    bad = make(record())
    for error in errors:
        with pytest.raises(error) as info:
            ALL_READERS[reader](bad)
    if message is None:
        key = info.value.args[0]
        assert key in ("beta_mean", "n_classes") and f"no entry {key!r}" in str(info.value)
    else:
        assert message in str(info.value)


@pytest.mark.parametrize("reader", ALL_READERS)
def test_a_record_given_as_the_model_is_refused_as_the_wrong_type(reader):
    with pytest.raises(TypeError, match="VeltorModel"):
        ALL_READERS[reader](record())
    if reader not in ("save", "to_onnx"):  # the model functions: model.params, not found
        with pytest.raises(AttributeError, match="got a record; wrap a record as VeltorModel"):
            ALL_READERS[reader](record())


def toggled_while(call, rec, key, index, values, results_wanted):
    """The results and the errors (ValueError) of calls of call() while
    another thread writes values[0], values[1], values[0], ... into
    rec[key][index], one every 0 to 2 milliseconds (at random, so that the
    calls do not fall into step with the writes), until results_wanted calls
    have returned (a refusal is quicker than a result: hundreds may come
    between two results)."""
    stop = threading.Event()
    pauses = np.random.default_rng(0).uniform(0, 2e-3, size=4096)

    def toggle():
        step = 0
        while not stop.is_set():
            for value in values:
                rec[key][index] = value
                time.sleep(pauses[step % pauses.shape[0]])
                step += 1

    thread = threading.Thread(target=toggle)
    thread.start()
    results = []
    returned = 0
    try:
        while returned < results_wanted and len(results) < 1000 * results_wanted:
            try:
                results.append(call())
                returned += 1
            except ValueError as error:
                results.append(error)
    finally:
        stop.set()
        thread.join()
    return results


@pytest.mark.parametrize("S", [1, 3])
def test_a_prediction_uses_one_snapshot_of_a_record_another_thread_changes(S):
    """While another thread toggles a mean between its value and NaN, every
    prediction is the record's with the value or a refusal of the NaN mean,
    never NaN probabilities (the core computes without the GIL, so it must
    compute with a copy of what was checked)."""
    rec = record(n_classes=5, n_features=8, seed=7)
    X_big = np.random.default_rng(1).normal(size=(20_000, 8))
    good = veltor_softmax_predict_proba(model(rec), X_big, S, 0)
    value = rec["beta_mean"][0, 0]
    results = toggled_while(
        lambda: veltor_softmax_predict_proba(model(rec), X_big, S, 0),
        rec, "beta_mean", (0, 0), (np.nan, value), 100,
    )
    for result in results:
        if isinstance(result, ValueError):
            assert str(result).startswith("beta_mean[0, 0] = nan is not finite")
        else:
            np.testing.assert_array_equal(result, good)
    assert sum(not isinstance(result, ValueError) for result in results) == 100


@pytest.mark.parametrize(
    "reader, core_function",
    [
        ("proba S=1", "predict"),
        ("proba S=4", "predict"),
        ("samples", "predict_labels"),
        ("update", "softmax_update"),
    ],
)
def test_the_core_computes_with_the_copy_that_was_checked(
    reader, core_function, monkeypatch, x64
):
    """A write into the record after its check, as another thread's can come
    while the core runs without the GIL, changes nothing in the call (in
    float64, where the record's arrays need no conversion)."""
    rec = record(n_classes=3, n_features=4, seed=8)
    want = READERS[reader](model(rec))
    computed = getattr(_core, core_function)

    def written_meanwhile(*args):
        rec["beta_mean"][0, 0] = np.nan
        rec["beta_cov_chol"][1, 2, 1] = np.nan
        return computed(*args)

    monkeypatch.setattr(_core, core_function, written_meanwhile)
    got = READERS[reader](model(rec))
    if reader == "update":
        got, want = got.params["beta_cov_chol"], want.params["beta_cov_chol"]
    np.testing.assert_array_equal(got, want)
