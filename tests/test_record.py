"""The posterior record is checked before any of it is used: a corrupt record
is refused by the update and by every prediction, with one message per fault
naming the entry, instead of being predicted with or written back."""

import numpy as np
import pytest
from gil import python_runs_during
from posterior_models import model, record
from scipy import linalg

from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.engine import record as posterior_record
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_update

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


def test_an_updated_record_is_predicted_with():
    # what the update writes passes the checks of every prediction
    rec = record(n_classes=3, n_features=4, seed=2)
    updated = veltor_softmax_update(model(rec), X, np.array([0, 1, 2, 3, 3, 1]))
    for reader in ("proba S=1", "proba S=4", "predict", "samples"):
        READERS[reader](updated)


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
