"""A fitted VeltorSoftmaxClassifier kept and restored: model files (its
parameters, fitted attributes, typed labels and record), pickle and joblib,
and its posterior-mean predictor exported to ONNX with a label output."""

import io
import os
import pickle
import re

import joblib
import numpy as np
import onnxruntime
import pandas as pd
import pytest
from model_files import read_parts, replace_data, write_parts
from sklearn.utils.validation import NotFittedError

from veltor_pysdk.models.veltor_softmax import load, save, to_onnx
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier, state

RNG = np.random.default_rng(5)
X = RNG.normal(size=(120, 3))
CLASS = np.argmax(X @ RNG.normal(size=(3, 3)) * 2 + RNG.gumbel(size=(120, 3)), axis=1)
X_NEW = RNG.normal(size=(25, 3))

LABELS = {
    "int": np.array([7, -2, 40]),
    "str": np.array(["setosa", "versicolor", "virginica"]),
    "object str": np.array(["b", "a", "é"], dtype=object),
    "float": np.array([1.0, 2.0, -3.0]),
}


def fitted(labels="int", dtype="float64", frame=False, **params):
    est = VeltorSoftmaxClassifier(dtype=dtype, **{"random_state": 3, **params})
    features = pd.DataFrame(X, columns=["sepal", "petal", "stem"]) if frame else X
    return est.fit(features, LABELS[labels][CLASS])


def assert_same_estimator(a, b):
    assert type(b) is VeltorSoftmaxClassifier
    assert b.get_params() == a.get_params()
    for name in ("classes_", "feature_names_in_"):
        if hasattr(a, name):
            got, want = getattr(b, name), getattr(a, name)
            assert got.dtype == want.dtype and got.tolist() == want.tolist()
        else:
            assert not hasattr(b, name)
    for name in ("n_features_in_", "n_iter_", "converged_"):
        assert getattr(b, name) == getattr(a, name) and type(getattr(b, name)) is type(
            getattr(a, name)
        )
    for key, value in a.model_.params.items():
        np.testing.assert_array_equal(b.model_.params[key], value, strict=True)


def kept(est, way, tmp_path):
    """The estimator after a round trip through a model file, pickle or joblib."""
    if way == "file":
        save(est, tmp_path / "clf.veltor")
        return load(tmp_path / "clf.veltor")
    if way == "pickle":
        return pickle.loads(pickle.dumps(est))
    buffer = io.BytesIO()
    joblib.dump(est, buffer)
    buffer.seek(0)
    return joblib.load(buffer)


@pytest.mark.parametrize("way", ["file", "pickle", "joblib"])
@pytest.mark.parametrize(
    "labels, dtype, frame",
    [("int", "float64", False), ("str", "float32", True), ("object str", "float64", False),
     ("float", "float32", False)],
    ids=["int", "str, float32, DataFrame", "object str", "float labels"],
)
def test_a_kept_estimator_predicts_and_continues_as_the_original(
    tmp_path, way, labels, dtype, frame
):
    est = fitted(labels, dtype, frame, mc_samples=4)
    copy = kept(est, way, tmp_path)
    assert_same_estimator(est, copy)
    frame_of = (lambda a: pd.DataFrame(a, columns=["sepal", "petal", "stem"])) if frame else None
    new = frame_of(X_NEW) if frame else X_NEW
    np.testing.assert_array_equal(copy.predict_proba(new), est.predict_proba(new))
    np.testing.assert_array_equal(copy.sample(new, 3, 1), est.sample(new, 3, 1))
    # partial_fit continues from the kept posterior as from the original
    rows = frame_of(X[:40]) if frame else X[:40]
    est.partial_fit(rows, LABELS[labels][CLASS[:40]])
    copy.partial_fit(rows, LABELS[labels][CLASS[:40]])
    np.testing.assert_array_equal(copy.predict_proba(new), est.predict_proba(new))


def test_a_dtype_parameter_given_as_a_type_is_kept_by_name(tmp_path):
    est = fitted(dtype=np.float32)
    copy = kept(est, "file", tmp_path)
    assert copy.dtype == "float32"
    np.testing.assert_array_equal(copy.predict_proba(X_NEW), est.predict_proba(X_NEW))


@pytest.mark.parametrize(
    "make, error, message",
    [
        (VeltorSoftmaxClassifier, NotFittedError, "not fitted"),
        (lambda: fitted(random_state=np.random.RandomState(0)), ValueError,
         "random_state = RandomState.* cannot be kept"),
    ],
    ids=["unfitted", "RandomState parameter"],
)
def test_what_an_estimator_file_cannot_hold_is_refused(tmp_path, make, error, message):
    with pytest.raises(error, match=message):
        save(make(), tmp_path / "clf.veltor")
    assert not (tmp_path / "clf.veltor").exists()


def reversed_labels():
    est = fitted()
    est.classes_ = est.classes_[::-1]
    return est


@pytest.mark.parametrize(
    "make, message",
    [
        (reversed_labels, "cannot save the model: classes_ must be sorted and distinct"),
        # NumPy's fixed-width text drops trailing NULs: 'x\0' would load as 'x'
        (
            lambda: VeltorSoftmaxClassifier().fit(
                X, np.array(["x\0", "y", "z"], dtype=object)[CLASS]
            ),
            "classes_ holds 'x\\x00', which ends in a NUL character",
        ),
    ],
    ids=["unsorted labels", "label ending in NUL"],
)
def test_an_estimator_that_would_not_load_as_it_was_is_not_saved(tmp_path, make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        save(make(), tmp_path / "clf.veltor")
    assert not (tmp_path / "clf.veltor").exists()


def estimator_section(change):
    def make(header):
        change(header["estimator"])
        return header

    return make


def rename_labels(to):
    def change(section):
        next(e for e in section["arrays"] if e["key"] == "classes_")["key"] = to

    return change


TAMPERED = {
    "bad parameter": (
        estimator_section(lambda e: e["params"].update(w_scale=-1.0)),
        "w_scale must be > 0",
    ),
    "unknown parameter": (
        estimator_section(lambda e: e["params"].update(alpha=2)),
        "unknown parameters of VeltorSoftmaxClassifier: alpha",
    ),
    "feature count": (
        estimator_section(lambda e: e["attributes"].update(n_features_in_=4)),
        "n_features_in_ must be 3",
    ),
    "no labels": (
        estimator_section(rename_labels("w_scale_grid_")),
        "the estimator needs classes_: 3 labels",
    ),
    "unknown array": (
        estimator_section(rename_labels("labels_")),
        "unknown fitted arrays of VeltorSoftmaxClassifier: labels_",
    ),
    # a file sets only the fitted attributes a fit sets, to values a fit could
    "method overwritten": (
        estimator_section(lambda e: e["attributes"].update(predict_proba=1)),
        "unknown fitted attributes of VeltorSoftmaxClassifier: predict_proba",
    ),
    "parameter as attribute": (
        estimator_section(lambda e: e["attributes"].update(mc_samples=10**12)),
        "unknown fitted attributes of VeltorSoftmaxClassifier: mc_samples",
    ),
    "negative count": (
        estimator_section(lambda e: e["attributes"].update(n_iter_=-5)),
        "n_iter_ cannot be -5",
    ),
    "flag as text": (
        estimator_section(lambda e: e["attributes"].update(converged_="yes")),
        "converged_ cannot be 'yes'",
    ),
    "zero scale": (
        estimator_section(lambda e: e["attributes"].update(w_scale_=0.0)),
        "w_scale_ cannot be 0.0",
    ),
    "no iteration count": (
        estimator_section(lambda e: e["attributes"].pop("n_iter_")),
        "the estimator has no n_iter_, which every fit sets",
    ),
    "no convergence flag": (
        estimator_section(lambda e: e["attributes"].pop("converged_")),
        "the estimator has no converged_, which every fit sets",
    ),
}


@pytest.mark.parametrize("case", TAMPERED)
def test_an_estimator_file_that_does_not_hold_together_is_refused(tmp_path, case):
    path = tmp_path / "clf.veltor"
    save(fitted(), path)
    change, message = TAMPERED[case]
    header, data = read_parts(path)
    write_parts(path, change(header), data)
    with pytest.raises(ValueError, match=f"^{re.escape(str(path))}: .*{message}"):
        load(path)


def repeated_name(path):
    header, data = read_parts(path)
    entry = next(e for e in header["estimator"]["arrays"] if e["key"] == "feature_names_in_")
    names = np.array(["sepal", "sepal", "stem"], dtype=entry["dtype"])  # as long as the others
    write_parts(path, header, replace_data(header, data, "feature_names_in_", names.tobytes()))


def integer_names(path, monkeypatch):
    est = fitted(frame=True)
    est.feature_names_in_ = np.array([0, 1, 2])
    with monkeypatch.context() as patched:  # what a file from elsewhere may hold
        patched.setattr(state, "check_feature_names", lambda names, d: None)
        save(est, path)


@pytest.mark.parametrize("forge", [repeated_name, integer_names], ids=["repeated", "integers"])
def test_feature_names_a_fit_could_not_have_set_are_refused(tmp_path, monkeypatch, forge):
    path = tmp_path / "clf.veltor"
    save(fitted(frame=True), path)
    if forge is integer_names:
        forge(path, monkeypatch)
    else:
        forge(path)
    with pytest.raises(ValueError, match="feature_names_in_ must hold 3 distinct column names"):
        load(path)


@pytest.mark.parametrize("labels", ["int", "str", "float"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_onnx_export_of_the_estimator_predicts_its_labels(labels, dtype):
    est = fitted(labels, dtype=np.dtype(dtype).name)
    proto = to_onnx(est, dtype=dtype)
    assert [o.name for o in proto.graph.output] == ["probabilities", "label"]
    runtime = onnxruntime.InferenceSession(
        proto.SerializeToString(), providers=["CPUExecutionProvider"]
    )
    probs, label = runtime.run(None, {"X": X_NEW.astype(dtype)})
    tol = 1e-12 if dtype == np.float64 else 1e-5
    np.testing.assert_allclose(probs, est.predict_proba(X_NEW), rtol=0, atol=tol)
    assert label.tolist() == est.predict(X_NEW).tolist()


@pytest.mark.parametrize(
    "classes",
    [
        np.array([True, False, True]),
        np.array([2**64 - 1, 0, 2**63], dtype=np.uint64),
        np.array([-(2**63), 2**63 - 1, 0]),
        np.array(["日本", "", "émeu"]),
    ],
    ids=["bool", "uint64 beyond int64", "int64 extremes", "unicode and empty"],
)
def test_the_onnx_labels_keep_their_type_and_value(classes):
    # two classes for booleans: the labels are the distinct values
    est = VeltorSoftmaxClassifier(random_state=3).fit(X, classes[CLASS])
    runtime = onnxruntime.InferenceSession(
        to_onnx(est).SerializeToString(), providers=["CPUExecutionProvider"]
    )
    _, label = runtime.run(None, {"X": X_NEW.astype(np.float32)})
    want = est.predict(X_NEW)
    if want.dtype.kind != "U":
        assert label.dtype == want.dtype
    assert label.tolist() == want.tolist()


def test_labels_of_numpy_string_dtype_are_saved_and_exported_as_strings(tmp_path):
    labels = np.array(["setosa", "versicolor", "virginica"], dtype=np.dtypes.StringDType())
    est = VeltorSoftmaxClassifier(random_state=3).fit(X, labels[CLASS])
    save(est, tmp_path / "clf.veltor")
    back = load(tmp_path / "clf.veltor")
    assert back.classes_.dtype == object  # text, as the file keeps strings of any kind
    assert back.classes_.tolist() == est.classes_.tolist()
    assert back.predict(X_NEW).tolist() == est.predict(X_NEW).tolist()
    runtime = onnxruntime.InferenceSession(
        to_onnx(est).SerializeToString(), providers=["CPUExecutionProvider"]
    )
    _, label = runtime.run(None, {"X": X_NEW.astype(np.float32)})
    assert label.tolist() == est.predict(X_NEW).tolist()


@pytest.mark.parametrize("unit", ["datetime64[D]", "timedelta64[s]"])
def test_labels_an_onnx_graph_cannot_hold_are_refused_by_name(unit):
    est = VeltorSoftmaxClassifier(random_state=3).fit(X, np.array([3, 1, 2], dtype=unit)[CLASS])
    with pytest.raises(TypeError, match=re.escape(f"classes of element type {unit} cannot")):
        to_onnx(est)


def test_the_onnx_export_needs_a_fitted_estimator():
    with pytest.raises(NotFittedError):
        to_onnx(VeltorSoftmaxClassifier())


def test_a_classifier_file_of_version_0_1_0_loads_and_predicts_as_it_did():
    data = os.path.join(os.path.dirname(__file__), "data")
    clf = load(os.path.join(data, "classifier_0.1.0.veltor"))
    expected = np.load(os.path.join(data, "classifier_0.1.0_expected.npz"))
    assert clf.classes_.tolist() == expected["classes"].tolist()
    assert clf.feature_names_in_.tolist() == ["length", "width", "depth"]
    assert (clf.w_scale, clf.mc_samples, clf.random_state) == (2.0, 20, 7)
    X_test = pd.DataFrame(expected["X"], columns=clf.feature_names_in_)
    np.testing.assert_allclose(
        clf.predict_proba(X_test), expected["probabilities"], rtol=1e-12, atol=1e-15
    )
    assert clf.predict(X_test).tolist() == expected["labels"].tolist()
    clf.partial_fit(X_test, expected["labels"])  # and it keeps learning
