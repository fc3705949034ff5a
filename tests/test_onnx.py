"""ONNX export: the exported graph, run by ONNX Runtime, gives the
posterior-mean probabilities of veltor_softmax_predict_proba(model, X, 1, 0)
(to 1e-5 in float32, to rounding in float64), with the reference class's
column in its place; the package itself never imports onnx."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import onnxruntime
import pytest
from posterior_models import model, record

from veltor_pysdk.models.veltor_softmax import to_onnx
from veltor_pysdk.models.veltor_softmax.engine.record import read_posterior
from veltor_pysdk.models.veltor_softmax.files import onnx as onnx_export
from veltor_pysdk import config
from veltor_pysdk.veltor_io import VeltorModel
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
)

X = np.random.default_rng(1).normal(size=(50, 4))


def run(proto, X):
    runtime = onnxruntime.InferenceSession(
        proto.SerializeToString(), providers=["CPUExecutionProvider"]
    )
    return runtime.run(None, {"X": X})


@pytest.mark.parametrize("stored", [np.float32, np.float64])
@pytest.mark.parametrize(
    "ref_class, non_ref", [(0, None), (2, None), (1, [3, 0, 2])], ids=["ref 0", "ref 2", "shuffled"]
)
def test_the_exported_probabilities_are_the_posterior_means(stored, ref_class, non_ref):
    rec = record(n_classes=4, n_features=4, ref_class=ref_class, non_ref=non_ref, dtype=stored)
    m = model(rec)
    proto = to_onnx(m)
    assert [i.name for i in proto.graph.input] == ["X"]
    assert [o.name for o in proto.graph.output] == ["probabilities"]
    assert [n.op_type for n in proto.graph.node] == ["MatMul", "Add", "Softmax"]
    (probs,) = run(proto, X.astype(np.float32))
    assert probs.dtype == np.float32 and probs.shape == (50, 4)
    np.testing.assert_allclose(probs, veltor_softmax_predict_proba(m, X, 1, 0), rtol=0, atol=1e-5)
    # the reference class's logit is 0: its probability is 1 / sum(exp(logits))
    W, b = (onnx.numpy_helper.to_array(t) for t in proto.graph.initializer)
    assert not W[:, ref_class].any() and b[ref_class] == 0


def test_a_float64_export_matches_to_rounding(x64):
    m = model(record(n_classes=5, n_features=4, ref_class=3, scale=2.0))
    (probs,) = run(to_onnx(m, dtype=np.float64), X)
    assert probs.dtype == np.float64
    np.testing.assert_allclose(probs, veltor_softmax_predict_proba(m, X, 1, 0), rtol=1e-12)


@pytest.mark.parametrize(
    "classes",
    [np.array([10, 20, 30]), np.array(["cat", "dog", "émeu"]), np.array(["a", "b", "c"], object)],
    ids=["ints", "strings", "objects"],
)
def test_with_class_labels_the_graph_also_gives_each_rows_label(classes):
    rec = record(n_classes=3, n_features=4, ref_class=1, scale=3.0)
    proto = onnx_export.posterior_mean_graph(read_posterior(rec, np.float32), classes)
    assert [o.name for o in proto.graph.output] == ["probabilities", "label"]
    probs, labels = run(proto, X.astype(np.float32))
    index = veltor_softmax_predict(model(rec), X, 1, 0)  # label_base 0: the class index
    np.testing.assert_array_equal(labels, classes[index])


@pytest.mark.parametrize(
    "obj, dtype, error, message",
    [
        (model(record()), np.float16, ValueError, "dtype must be float32 or float64"),
        (model(record()), None, ValueError, "dtype must be float32 or float64, got None"),
        (record(), np.float32, TypeError, "to_onnx takes a VeltorModel or a VeltorSoftmaxClassifier, got dict"),
        (
            model({**record(), "ref_class": np.array(7)}),
            np.float32,
            ValueError,
            "ref_class 7 is out of range",
        ),
        (
            model({**record(), "beta_mean": np.full((2, 5), 1e300)}),
            np.float32,
            ValueError,
            r"beta_mean holds values beyond the float32 range .*; export in float64 \(dtype=",
        ),
        (
            VeltorModel(model_type="another_model", params=record()),
            np.float32,
            ValueError,
            "only models of type 'veltor_softmax' are exported here, got 'another_model'",
        ),
    ],
    ids=["float16", "None", "not a model", "corrupt record", "beyond float32", "another type"],
)
def test_what_cannot_be_exported_is_refused(obj, dtype, error, message):
    with pytest.raises(error, match=message):
        to_onnx(obj, dtype=dtype)


@pytest.fixture(params=[np.float32, np.float64], ids=["float32", "float64"])
def precision(request):
    """The export's precision, with the 64-bit switch that makes the model
    functions compute in it."""
    config.update("jax_enable_x64", request.param == np.float64)
    yield request.param
    config.update("jax_enable_x64", None)


def test_a_row_without_probabilities_is_nan_and_labelled_with_the_first_class(precision):
    """The graph cannot refuse a row: a row of NaN features, or one whose
    logits overflow, gets NaN probabilities, as veltor_softmax_predict_proba
    gives them, and the label of the first class, which callers tell from a
    real label by the NaN probabilities."""
    dtype = precision
    rec = record(n_classes=3, n_features=4, ref_class=1, scale=3.0)
    classes = np.array(["cat", "dog", "emu"])
    proto = onnx_export.posterior_mean_graph(read_posterior(rec, dtype), classes)
    rows = X[:4].astype(dtype)
    rows[1, 2] = np.nan
    # one feature so large that one class's logit alone overflows to +inf
    weights = rec["beta_mean"][:, :4]
    k, j = np.unravel_index(np.argmax(weights), weights.shape)
    assert weights[k, j] > 1.1 and np.sort(weights.ravel())[-2] < weights[k, j] / 1.02
    rows[3] = 0
    rows[3, j] = np.finfo(dtype).max / weights[k, j] * 1.01
    probs, labels = run(proto, rows)
    want = veltor_softmax_predict_proba(model(rec), rows, 1, 0)
    np.testing.assert_array_equal(np.isnan(probs).all(axis=1), [False, True, False, True])
    np.testing.assert_array_equal(np.isnan(want), np.isnan(probs))
    np.testing.assert_array_equal(labels[[1, 3]], ["cat", "cat"])
    index = np.argmax(want[[0, 2]], axis=1)
    np.testing.assert_array_equal(labels[[0, 2]], classes[index])


def test_the_package_imports_no_optional_dependency(tmp_path):
    code = textwrap.dedent(
        """
        import sys
        import veltor_pysdk.models.veltor_softmax as vs
        from veltor_pysdk.models.veltor_softmax import inference, learning
        from posterior_models import model, record
        vs.save(model(record()), sys.argv[1])
        vs.load(sys.argv[1])
        loaded = sorted(m for m in ("onnx", "onnxruntime", "sklearn", "dask", "tqdm",
                                    "matplotlib", "scipy") if m in sys.modules)
        print(loaded)
        sys.modules["onnx"] = None  # as if onnx were not installed
        try:
            vs.to_onnx(model(record()))
        except ImportError as error:
            print(error)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "m.veltor")],
        capture_output=True,
        text=True,
        cwd=os.path.dirname(__file__),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[]",
        "exporting to ONNX needs the onnx package: pip install veltor_pysdk[onnx]",
    ]
