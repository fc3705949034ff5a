"""veltor_softmax_update: checks and their order, reading the record, class
growth, the online sweep, the new record, robustness against bad records,
and agreement with the NumPy reference."""

import types
from collections.abc import Mapping

import numpy as np
import pytest
from implementations import impl  # noqa: F401  (a fixture)
from learning_helpers import (  # noqa: F401
    DTYPES,
    X_FORMS,
    assert_matches,
    core_inputs,
    dtype,
    passed_as,
    problem,
    ref,
    same_bits,
    threads,
)

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update
from veltor_pysdk.veltor_io import VeltorModel

NAN, INF = float("nan"), float("inf")
NEW_X = np.array([[0.2, -0.4], [1.0, 0.5], [-1.5, 0.25]])
NEW_Y = np.array([1, 4, 4])
REPLACED = ("backend", "n_classes", "non_ref_classes", "beta_mean", "beta_cov_chol", "class_counts")


def stored_record(dtype=np.float64, **changes):
    """K = 3, ref_class 0, counts (5, 7, 2), d = 2 and the power-of-two prior
    (w_loc 0.5, w_scale 2, b_loc -1, b_scale 4)."""
    chol = np.stack([np.diag([0.5, 0.75, 1.5]), np.diag([1.0, 0.25, 2.0])])
    chol[1, 1, 0] = 0.125
    record = {
        "backend": np.array("pg_softmax_ref", dtype=object),
        "n_classes": np.array(3, dtype=np.int64),
        "label_base": np.array(0, dtype=np.int64),
        "ref_class": np.array(0, dtype=np.int64),
        "non_ref_classes": np.array([1, 2], dtype=np.int64),
        "beta_mean": np.array([[0.3, -0.2, 0.1], [-0.4, 0.6, -0.5]], dtype=dtype),
        "beta_cov_chol": chol.astype(dtype),
        "w_loc": np.array(0.5),
        "w_scale": np.array(2.0),
        "b_loc": np.array(-1.0),
        "b_scale": np.array(4.0),
        "rng_seed": np.array(0, dtype=np.int64),
        "learning_rate": np.array(0.5),
        "num_steps": np.array(2, dtype=np.int64),
        "class_counts": np.array([5, 7, 2], dtype=np.int64),
    }
    record.update(changes)
    return record


def update(record, X=NEW_X, y=NEW_Y):
    return veltor_softmax_update(VeltorModel(model_type="veltor_softmax", params=record), X, y)


def fitted(n_classes=3, d=2, seed=0, **kwargs):
    X, y = problem(200, d, n_classes, seed=seed)
    args = dict(
        X=X,
        y=y,
        n_classes=n_classes,
        label_base=0,
        w_loc=0.1,
        w_scale=1.5,
        b_loc=-0.2,
        b_scale=2.5,
        rng_seed=3,
        learning_rate=0.7,
        num_steps=2,
    )
    args.update(kwargs)
    return veltor_softmax_fit(**args)


# ---------------------------------------------------------------------------
# Checks, their order, and when each record entry is read
# ---------------------------------------------------------------------------

# (overrides of X, y or record entries, message); in the order they are checked
CHECKS = [
    ({"X": np.zeros(3)}, "X must be 2D: (n_trials, n_features)"),
    ({"y": np.zeros((3, 1), dtype=int)}, "y must be 1D: (n_trials,)"),
    ({"X": np.zeros((2, 2))}, "X and y must have same number of rows"),
    ({"y": np.array([1, -1, 4])}, "y out of range for label_base"),
    ({"learning_rate": np.array(NAN)}, "learning_rate must be in (0, 1]"),
    ({"num_steps": np.array(0)}, "num_steps must be >= 1"),
    (
        {"beta_mean": np.zeros((2, 4))},
        "beta_cov_chol has shape (2, 3, 3) but beta_mean has shape (2, 4): expected (2, 4, 4)",
    ),
    ({"X": np.where(NEW_X > 0.9, INF, NEW_X)}, "X must contain only finite values"),
]


def call_with(overrides, missing=None):
    """Update with some arguments or record entries replaced, and one entry removed."""
    args = {"X": NEW_X, "y": NEW_Y}
    record = stored_record()
    for key, value in overrides.items():
        (args if key in args else record)[key] = value
    record.pop(missing, None)
    return update(record, args["X"], args["y"])


def failing_from(first):
    """Overrides that make checks first, first+1, ... all fail."""
    overrides = {}
    for bad, _ in reversed(CHECKS[first:]):  # an earlier row wins a shared key
        overrides.update(bad)
    return overrides


@pytest.mark.parametrize("overrides, message", CHECKS, ids=range(1, len(CHECKS) + 1))
def test_each_check(overrides, message):
    with pytest.raises(ValueError) as info:
        call_with(overrides)
    assert str(info.value) == message


@pytest.mark.parametrize("first", range(len(CHECKS)), ids=range(1, len(CHECKS) + 1))
def test_check_order(first):
    with pytest.raises(ValueError) as info:
        call_with(failing_from(first))
    assert str(info.value) == CHECKS[first][1]


# Each entry with the number of checks that run before it is read.
READ_AFTER = (
    [("label_base", 3)]
    + [
        (key, 4)
        for key in (
            "n_classes",
            "ref_class",
            "non_ref_classes",
            "w_loc",
            "w_scale",
            "b_loc",
            "b_scale",
            "learning_rate",
            "num_steps",
        )
    ]
    + [(key, 6) for key in ("beta_mean", "beta_cov_chol", "class_counts")]
)


@pytest.mark.parametrize("key, checks_before", READ_AFTER, ids=[k for k, _ in READ_AFTER])
def test_missing_entry_raises_key_error_when_read(key, checks_before):
    # the check just before the read still wins ...
    overrides, message = CHECKS[checks_before - 1]
    with pytest.raises(ValueError) as info:
        call_with(overrides, missing=key)
    assert str(info.value) == message
    # ... and the missing entry wins over every later check
    for overrides in ({}, failing_from(checks_before)):
        with pytest.raises(KeyError) as info:
            call_with(overrides, missing=key)
        assert info.value.args == (key,)


def test_entries_never_read_may_be_missing():
    record = stored_record()
    del record["backend"], record["rng_seed"]
    params = update(record).params
    assert "rng_seed" not in params and params["backend"][()] == "pg_softmax_ref"


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"y": np.array([1.0, NAN, 4.0])}, "y out of range for label_base"),
        ({"y": np.array([1.0, INF, 4.0])}, "y out of range for label_base"),
        ({"y": np.array([1.0, -INF, 4.0])}, "y out of range for label_base"),
        ({"y": np.array([1.0, 1e30, 4.0])}, "y out of range for label_base"),
        # a non-finite label is out of range: it wins over the record's learning rate
        ({"y": np.array([1.0, NAN, 4.0]), "learning_rate": 0.0}, "y out of range for label_base"),
        ({"y": np.array([0, 1, 2]), "label_base": np.array(1)}, "y out of range for label_base"),
        ({"learning_rate": np.array(0.0)}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": np.array(1.0000001)}, "learning_rate must be in (0, 1]"),
        ({"X": np.full((3, 2), NAN)}, "X must contain only finite values"),
        ({"X": np.full((3, 2), NAN), "num_steps": 0}, "num_steps must be >= 1"),
    ],
)
def test_label_and_setting_checks(overrides, message):
    with pytest.raises(ValueError) as info:
        call_with(overrides)
    assert str(info.value) == message


def test_empty_batch_fails():
    with pytest.raises(ValueError, match="empty batch"):
        update(stored_record(), np.zeros((0, 2)), np.zeros(0, dtype=int))


@pytest.mark.parametrize("form", ["0-d", "1-element", "number"])
def test_scalar_entries_read_the_same_in_any_form(form, x64):
    convert = {
        "0-d": lambda v: np.asarray(v),
        "1-element": lambda v: np.asarray(v).reshape(1),
        "number": lambda v: np.asarray(v).item(),
    }[form]
    record = stored_record()
    for key in (
        "n_classes",
        "label_base",
        "ref_class",
        "w_loc",
        "w_scale",
        "b_loc",
        "b_scale",
        "learning_rate",
        "num_steps",
    ):
        record[key] = convert(record[key])
    got, expected = update(record).params, update(stored_record()).params
    for key in ("beta_mean", "beta_cov_chol", "class_counts", "non_ref_classes"):
        np.testing.assert_array_equal(got[key], expected[key])


def test_scalar_entry_with_several_values_fails():
    with pytest.raises((ValueError, TypeError)):
        update(stored_record(num_steps=np.array([2, 3])))


# ---------------------------------------------------------------------------
# Robustness: the record is checked before the core touches it
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, X, message",
    [
        ({"beta_mean": np.zeros(3)}, NEW_X, r"beta_mean must have shape \(rows, d_aug\)"),
        (
            {"beta_mean": np.zeros((2, 0)), "beta_cov_chol": np.zeros((2, 0, 0))},
            NEW_X,
            r"beta_mean must have shape \(rows, d_aug\) with d_aug >= 1",
        ),
        (
            {"beta_cov_chol": np.zeros((2, 3))},
            NEW_X,
            r"beta_cov_chol has shape \(2, 3\) but beta_mean has shape \(2, 3\): "
            r"expected \(2, 3, 3\)",
        ),
        ({"beta_cov_chol": np.zeros((3, 3, 3))}, NEW_X, r"expected \(2, 3, 3\)"),
        ({"beta_cov_chol": np.zeros((2, 3, 4))}, NEW_X, r"expected \(2, 3, 3\)"),
        (
            {"non_ref_classes": np.array([1])},
            NEW_X,
            r"non_ref_classes has shape \(1,\) but beta_mean has shape \(2, 3\)",
        ),
        ({"non_ref_classes": np.array([[1, 2]])}, NEW_X, r"non_ref_classes has shape \(1, 2\)"),
        (
            {"non_ref_classes": np.array([1, -2])},
            NEW_X,
            r"non_ref_classes\[1\] = -2 is out of range for n_classes 3",
        ),
        (
            {"non_ref_classes": np.array([2, 2])},
            NEW_X,
            r"non_ref_classes\[1\] = 2 repeats non_ref_classes\[0\]",
        ),
        (
            {"non_ref_classes": np.array([0, 2])},
            NEW_X,
            r"non_ref_classes\[0\] = 0 is the reference class",
        ),
        ({}, np.zeros((3, 3)), r"X has shape \(3, 3\) but the model has 2 features"),
        ({}, np.zeros((3, 0)), r"X has shape \(3, 0\) but the model has 2 features"),
        ({"class_counts": np.array([[5, 7, 2]])}, NEW_X, "class_counts must be 1-d"),
        ({"class_counts": np.array(5)}, NEW_X, "class_counts must be 1-d"),
        (
            {"class_counts": np.array([5, 7, 2, 1, 1, 1])},
            NEW_X,
            "class_counts has 6 entries but the model has 5 classes",
        ),
    ],
)
def test_bad_record_raises_value_error(changes, X, message):
    with pytest.raises(ValueError, match=message):
        update(stored_record(**changes), X)


def test_short_counts_without_growth_are_refused():
    with pytest.raises(ValueError, match="class_counts has 2 entries but the model has 3"):
        update(stored_record(class_counts=np.array([5, 7])), NEW_X, np.array([1, 2, 2]))


@pytest.mark.parametrize("label", [10**12, 2**62, 2**63 - 1])
def test_absurd_label_fails_before_allocating(label):
    with pytest.raises(MemoryError):
        update(stored_record(), NEW_X, np.array([1, label, 4], dtype=np.int64))


def test_absurd_stored_class_count_fails_cleanly():
    with pytest.raises((MemoryError, ValueError)):
        update(stored_record(n_classes=np.array(2**62), class_counts=np.zeros(3, np.int64)))


def test_failed_prior_factorisation_raises_linalg_error(x64):
    # the prior of the added classes cannot be formed
    with pytest.raises(np.linalg.LinAlgError, match="prior"):
        update(stored_record(w_scale=np.array(0.0)))


def test_non_finite_prior_mean_of_added_classes_is_refused():
    with pytest.raises(ValueError, match="w_loc must be finite"):
        update(stored_record(w_loc=np.array(NAN)))
    # without growth the prior is not used
    update(stored_record(w_loc=np.array(NAN)), NEW_X, np.array([1, 2, 2]))


# ---------------------------------------------------------------------------
# Class growth
# ---------------------------------------------------------------------------


def test_growth_example(impl, dtype):
    # labels (1, 4, 4) on K = 3 add classes 3 (although no row has it) and 4
    record = stored_record(dtype)
    record["note"] = ["kept as is"]
    params = impl.update(dtype, record, NEW_X, NEW_Y)
    assert int(params["n_classes"]) == 5 and params["n_classes"].dtype == np.int64
    np.testing.assert_array_equal(params["non_ref_classes"], [1, 2, 3, 4])
    np.testing.assert_array_equal(params["class_counts"], [5, 8, 2, 0, 2])
    assert int(params["ref_class"]) == 0
    assert params["beta_mean"].shape == (4, 3) and params["beta_cov_chol"].shape == (4, 3, 3)
    assert params["beta_mean"].dtype == dtype
    assert params["backend"].dtype == object and params["backend"][()] == "pg_softmax_ref"
    # a changed shallow copy: the other entries are the stored objects
    assert list(params) == list(record)
    for key in record:
        assert (params[key] is record[key]) == (key not in REPLACED), key
    for L in params["beta_cov_chol"]:
        np.testing.assert_array_equal(L, np.tril(L))


def test_growth_example_agrees_with_the_reference(dtype):
    params = update(stored_record(dtype)).params
    expected = ref.update(stored_record(dtype), NEW_X, NEW_Y, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


def test_added_classes_start_at_the_exact_prior(impl, dtype):
    # Before the first sweep the stored rows are as they were and the added
    # rows at mean (0.5, 0.5, -1) with factor diag(2, 2, 4), exactly.
    record = stored_record(dtype)
    mean, chol = impl.update_start(dtype, record, NEW_X, NEW_Y)
    assert mean.dtype == dtype and chol.dtype == dtype
    np.testing.assert_array_equal(mean[:2], record["beta_mean"])
    np.testing.assert_array_equal(chol[:2], record["beta_cov_chol"])
    np.testing.assert_array_equal(mean[2:], [[0.5, 0.5, -1.0]] * 2)
    np.testing.assert_array_equal(chol[2:], [np.diag([2.0, 2.0, 4.0])] * 2)


def test_labels_below_the_stored_classes_change_only_the_posterior(x64):
    record = stored_record()
    params = update(record, NEW_X, np.array([2, 1, 2])).params
    assert int(params["n_classes"]) == 3
    np.testing.assert_array_equal(params["non_ref_classes"], [1, 2])
    np.testing.assert_array_equal(params["class_counts"], [5, 8, 4])
    for key in ("beta_mean", "beta_cov_chol"):
        assert not np.array_equal(params[key], record[key])


def test_gap_below_the_old_count_is_filled_only_when_growing(x64):
    # K = 4 stored without class 2 among the non-reference classes: without
    # growth the model written back could not be predicted with, and is refused
    record = stored_record(
        n_classes=np.array(4), class_counts=np.array([5, 7, 0, 2]), non_ref_classes=np.array([1, 3])
    )
    with pytest.raises(ValueError, match="non_ref_classes has 2 entries but n_classes is 4"):
        update(record, NEW_X, np.array([1, 3, 3]))
    grown = update(record, NEW_X, np.array([1, 5, 3])).params
    np.testing.assert_array_equal(grown["non_ref_classes"], [1, 3, 2, 4, 5])
    np.testing.assert_array_equal(grown["class_counts"], [5, 8, 0, 3, 0, 1])
    expected = ref.update(record, NEW_X, np.array([1, 5, 3]), np.float64)
    assert_matches(grown["beta_mean"], expected["beta_mean"], np.float64)


def test_label_far_above_grows_and_label_base_shifts(x64):
    record = stored_record(label_base=np.array(1), class_counts=np.array([5, 7, 2]))
    params = update(record, NEW_X, np.array([1.9, 2.2, 21.5])).params  # classes 0, 1, 20
    assert int(params["n_classes"]) == 21
    np.testing.assert_array_equal(params["non_ref_classes"], [1, 2] + list(range(3, 21)))
    assert params["class_counts"].tolist() == [6, 8, 2] + [0] * 17 + [1]


def test_reference_class_is_kept_when_the_majority_changes(x64):
    params = update(stored_record(), NEW_X, np.array([2, 2, 2])).params
    assert params["class_counts"].tolist() == [5, 7, 5]
    assert int(params["ref_class"]) == 0


def test_float64_record_comes_back_float32_with_the_switch_off(x32):
    params = update(stored_record(np.float64)).params
    assert params["beta_mean"].dtype == np.float32
    assert params["beta_cov_chol"].dtype == np.float32
    expected = ref.update(stored_record(np.float64), NEW_X, NEW_Y, np.float32)
    assert_matches(params["beta_mean"], expected["beta_mean"], np.float32)


# ---------------------------------------------------------------------------
# The online sweep
# ---------------------------------------------------------------------------


def test_one_sweep_with_alpha_one_is_one_binary_update_per_class(impl, dtype):
    # The stored posterior is each class's prior; later classes see the
    # earlier classes' new means in their offsets.
    record = stored_record(dtype, learning_rate=np.array(1.0), num_steps=np.array(1))
    y = np.array([1, 2, 2])
    params = impl.update(dtype, record, NEW_X, y)
    X_aug = np.concatenate([NEW_X, np.ones((3, 1))], axis=1)
    means = record["beta_mean"].astype(np.float64)
    for i in range(2):
        offset, z = ref.one_vs_rest(X_aug, means, y, record["non_ref_classes"], i, np.float64)
        L = record["beta_cov_chol"][i].astype(np.float64)
        S0 = L @ L.T
        m_new, S_new = impl.binary_update(
            dtype, X_aug, z, offset, means[i], np.linalg.inv(S0), means[i], S0
        )
        means[i] = m_new
        assert_matches(params["beta_mean"][i], m_new.astype(dtype), dtype)
        assert_matches(
            params["beta_cov_chol"][i],
            np.linalg.cholesky(S_new.astype(np.float64)).astype(dtype),
            dtype,
        )


def test_a_second_sweep_adds_the_evidence_again(x64):
    one = update(stored_record(num_steps=np.array(1))).params
    two = update(stored_record(num_steps=np.array(2))).params
    assert not np.allclose(one["beta_mean"], two["beta_mean"])
    assert not np.allclose(one["beta_cov_chol"], two["beta_cov_chol"])
    expected = ref.update(stored_record(num_steps=np.array(2)), NEW_X, NEW_Y, np.float64)
    assert_matches(two["beta_mean"], expected["beta_mean"], np.float64)


def test_stored_factors_stay_lower_triangular_and_positive(dtype):
    params = update(stored_record(dtype)).params
    for L in params["beta_cov_chol"]:
        np.testing.assert_array_equal(L, np.tril(L))
        assert np.all(np.diag(L) > 0)


@pytest.mark.parametrize(
    "n_classes, d, learning_rate, num_steps, new_classes",
    [
        (2, 1, 1.0, 1, 2),
        (3, 0, 0.5, 2, 3),
        (3, 3, 0.8, 3, 5),
        (5, 2, 0.3, 2, 5),
        (4, 4, 1.0, 4, 7),
    ],
)
def test_agrees_with_numpy_reference(dtype, n_classes, d, learning_rate, num_steps, new_classes):
    model = fitted(n_classes, d, seed=d, learning_rate=learning_rate, num_steps=num_steps)
    X, y = problem(150, d, new_classes, seed=d + 100)
    params = veltor_softmax_update(model, X, y).params
    expected = ref.update(model.params, X, y, dtype)
    for key in ("n_classes", "non_ref_classes", "class_counts"):
        np.testing.assert_array_equal(params[key], expected[key])
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


@pytest.mark.parametrize("d", [126, 250])
def test_agrees_with_numpy_reference_with_hundreds_of_features(dtype, d):
    # d_aug on either side of the order from which the factorisations work in
    # panels (128), a class added by the update
    model = fitted(3, d, seed=d, w_scale=0.5)
    X, y = problem(120, d, 4, seed=d + 1)
    params = veltor_softmax_update(model, X, y).params
    expected = ref.update(model.params, X, y, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


@pytest.mark.parametrize(
    "n, d, separation",
    [(4100, 6, 1.0), (2049, 7, 1.0), (3000, 2, 25.0)],
    ids=["pieces", "short last block", "confident rows"],
)
def test_agrees_with_numpy_reference_over_many_row_blocks(dtype, n, d, separation):
    # Several pieces of rows with a partial last block; with well separated
    # classes, offsets near p_i = 1 and logits that move by far more than
    # the drift allowance.
    model = fitted(4, d, seed=n, w_scale=10.0 if separation > 1 else 1.5)
    X, y = problem(n, d, 5, seed=n + 1, separation=separation)
    params = veltor_softmax_update(model, X, y).params
    expected = ref.update(model.params, X, y, dtype)
    assert_matches(params["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(params["beta_cov_chol"], expected["beta_cov_chol"], dtype)


def test_updating_an_updated_model(dtype):
    model = fitted(3, 2)
    X1, y1 = problem(80, 2, 4, seed=7)
    X2, y2 = problem(60, 2, 5, seed=8)
    twice = veltor_softmax_update(veltor_softmax_update(model, X1, y1), X2, y2).params
    expected = ref.update(ref.update(model.params, X1, y1, dtype), X2, y2, dtype)
    assert tuple(twice) == ref.RECORD_KEYS
    np.testing.assert_array_equal(twice["class_counts"], expected["class_counts"])
    assert_matches(twice["beta_mean"], expected["beta_mean"], dtype)
    assert_matches(twice["beta_cov_chol"], expected["beta_cov_chol"], dtype)


# ---------------------------------------------------------------------------
# The new record and the untouched input
# ---------------------------------------------------------------------------


def test_input_model_is_unchanged(x64):
    record = stored_record()
    before = {key: np.array(value, copy=True) for key, value in record.items()}
    model = VeltorModel(model_type="veltor_softmax", params=record)
    new_model = veltor_softmax_update(model, NEW_X, NEW_Y)
    assert new_model is not model and new_model.params is not record
    assert model.params is record and list(record) == list(before)
    for key, value in before.items():
        np.testing.assert_array_equal(record[key], value)
        assert record[key].dtype == value.dtype


class ReadOnlyRecord(Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("wrap", [ReadOnlyRecord, types.MappingProxyType])
def test_a_mapping_that_is_not_a_dict_becomes_one(wrap, x64):
    params = update(wrap(stored_record())).params
    assert type(params) is dict and tuple(params) == ref.RECORD_KEYS
    np.testing.assert_array_equal(params["beta_mean"], update(stored_record()).params["beta_mean"])


def test_any_object_with_params_is_accepted(x64):
    model = types.SimpleNamespace(params=stored_record())
    assert isinstance(veltor_softmax_update(model, NEW_X, NEW_Y), VeltorModel)
    with pytest.raises(AttributeError):
        veltor_softmax_update(object(), NEW_X, NEW_Y)


# ---------------------------------------------------------------------------
# The core protects itself whatever it is handed
# ---------------------------------------------------------------------------

_X, _Y, _NR = np.zeros((4, 2)), np.array([0, 1, 1, 2]), np.array([1, 2])
_M, _L = np.zeros((2, 3)), np.stack([np.eye(3)] * 2)
_PRIOR = (0.0, 1.0, 0.0, 1.0)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _core.softmax_fit(_X, _Y[:3], _NR, *_PRIOR, 0.5, 1), ValueError),
        (lambda: _core.softmax_fit(_X, _Y, _NR, *_PRIOR, 0.5, -1), ValueError),
        (lambda: _core.softmax_fit(_X, _Y, _NR, *_PRIOR, 2.0, 1), ValueError),
        (lambda: _core.softmax_fit(_X, _Y, _NR, *_PRIOR, NAN, 1), ValueError),
        (lambda: _core.softmax_fit(_X + INF, _Y, _NR, *_PRIOR, 0.5, 1), ValueError),
        (lambda: _core.softmax_fit(np.zeros((4, 4))[:, ::2], _Y, _NR, *_PRIOR, 0.5, 1), TypeError),
        (lambda: _core.softmax_fit(_X, _Y.astype(np.int32), _NR, *_PRIOR, 0.5, 1), TypeError),
        (lambda: _core.softmax_update(_X, _Y, _NR[:1], _M, _L, *_PRIOR, 0.5, 1), ValueError),
        (
            lambda: _core.softmax_update(np.zeros((4, 3)), _Y, _NR, _M, _L, *_PRIOR, 0.5, 1),
            ValueError,
        ),
        (lambda: _core.softmax_update(_X, _Y, _NR, _M, _L[:1], *_PRIOR, 0.5, 1), ValueError),
        (
            lambda: _core.softmax_update(_X, _Y, _NR, _M, np.zeros((2, 3, 2)), *_PRIOR, 0.5, 1),
            ValueError,
        ),
        (lambda: _core.softmax_update(_X, np.arange(9), _NR, _M, _L, *_PRIOR, 0.5, 1), ValueError),
        (
            lambda: _core.softmax_update(
                np.zeros((4, 0)), _Y, _NR, np.zeros((2, 0)), np.zeros((2, 0, 0)), *_PRIOR, 0.5, 1
            ),
            ValueError,
        ),
        (
            lambda: _core.softmax_update(_X, _Y, _NR, _M, np.zeros((2, 3, 3)), *_PRIOR, 0.5, 1),
            np.linalg.LinAlgError,
        ),
        (
            lambda: _core.softmax_update(
                _X, _Y, np.array([1, 2, 3]), _M, _L, 0.0, 0.0, 0.0, 1.0, 0.5, 1
            ),
            np.linalg.LinAlgError,
        ),
    ],
)
def test_core_refuses_inconsistent_inputs(call, error):
    with pytest.raises(error):
        call()


def test_core_handles_empty_class_lists_and_rows():
    mean, chol = _core.softmax_fit(_X, _Y, _NR[:0], *_PRIOR, 0.5, 2)
    assert mean.shape == (0, 3) and chol.shape == (0, 3, 3)
    mean, chol = _core.softmax_update(_X[:0], _Y[:0], _NR, _M, _L, *_PRIOR, 0.5, 2)
    np.testing.assert_allclose(mean, _M)  # no rows: the posterior stays where it was
    np.testing.assert_allclose(chol, _L)
