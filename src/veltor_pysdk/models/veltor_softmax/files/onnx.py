"""Export of a model's posterior-mean predictor to ONNX.

The graph computes the probabilities ``veltor_softmax_predict_proba(model, X,
1, 0)`` gives: with W the (d, K) weights whose column ``non_ref_classes[i]``
is the feature part of ``beta_mean[i]`` and whose reference-class column is
zero, and b the biases (0 for the reference class),

    probabilities = Softmax(X W + b)   (MatMul, Add, Softmax over the classes)

with one input ``X`` of shape (n, d) and one output ``probabilities`` of shape
(n, K). Given the class labels in class order, the graph has a second output
``label``: the label of each row's most likely class (ArgMax, the lowest
class on ties, then Gather). It uses operator set 13 (IR version 7), which
ONNX Runtime 1.6 and later run.

A row without probabilities (NaN features, or logits that overflow to
+inf, where Softmax meets inf - inf) gets NaN probabilities, as the model
functions give it. A graph has no way to refuse the row, so ArgMax, finding
no larger value than the first, gives it the first class: its ``label`` is
``classes[0]``, and only its NaN probabilities tell it from a real label.

``onnx`` is an optional dependency (``pip install veltor_pysdk[onnx]``),
imported when an export is made.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..engine import diagonal
from ..engine.record import Posterior, read_posterior
from .model_file import package_version

if TYPE_CHECKING:
    import onnx

OPSET = 13
IR_VERSION = 7


def export_dtype(dtype: object) -> np.dtype:
    """The export's precision, np.float32 or np.float64 (ValueError otherwise)."""
    if dtype is None:  # np.dtype(None) is float64, which would hide a missing choice
        raise ValueError("dtype must be float32 or float64, got None")
    dtype = np.dtype(dtype)
    if dtype not in (np.float32, np.float64):
        raise ValueError(f"dtype must be float32 or float64, got {dtype}")
    return dtype


DOC = "Posterior-mean class probabilities of a Bayesian softmax model"
DRAW_MEAN_DOC = (
    "Class probabilities of a Bayesian softmax model at the mean of its posterior draws "
    "(MCMC); the model's own predict_proba averages the probabilities over the draws instead"
)


def to_onnx(
    params: Mapping[str, Any],
    dtype: np.dtype,
    classes: np.ndarray | None = None,
    doc: str = DOC,
):
    """The posterior-mean graph of a record in `dtype` (export_dtype), with the
    ``label`` output when the labels of the classes are given and `doc` as
    its description (DRAW_MEAN_DOC for a record whose means are those of
    posterior draws). The record is read and checked as a prediction reads
    it; a float64 model exported in float32 must hold values float32 can
    hold."""
    hint = "export in float64 (dtype=np.float64)"
    if diagonal.is_diagonal(params):  # its means, checked with its variances
        return posterior_mean_graph(diagonal.read_diagonal(params, dtype.type), classes)
    # the means: the graph's weights; the factors are checked, not used
    post = read_posterior(params, dtype.type, hint, factors=False)
    return posterior_mean_graph(post, classes, doc)


def _linear_layer(post: Posterior) -> tuple[np.ndarray, np.ndarray]:
    """(W, b): the logits X W + b of every class, the reference class's zero."""
    d = post.beta_mean.shape[1] - 1
    dtype = post.beta_mean.dtype
    weights = np.zeros((d, post.n_classes), dtype=dtype)
    biases = np.zeros(post.n_classes, dtype=dtype)
    weights[:, post.non_ref] = post.beta_mean[:, :d].T
    biases[post.non_ref] = post.beta_mean[:, d]
    return weights, biases


def posterior_mean_graph(
    post: Posterior, classes: np.ndarray | None, doc: str = DOC
) -> onnx.ModelProto:
    """The model of the posterior-mean probabilities of a checked posterior
    (its arrays in the export's precision), with the ``label`` output when
    ``classes`` (one label per class, in class order) is given."""
    try:
        import onnx
        from onnx import helper, numpy_helper
    except ImportError as error:
        raise ImportError(
            "exporting to ONNX needs the onnx package: pip install veltor_pysdk[onnx]"
        ) from error
    weights, biases = _linear_layer(post)
    element = helper.np_dtype_to_tensor_dtype(weights.dtype)
    d, n_classes = weights.shape
    nodes = [
        helper.make_node("MatMul", ["X", "W"], ["XW"], name="features"),
        helper.make_node("Add", ["XW", "b"], ["logits"], name="bias"),
        helper.make_node("Softmax", ["logits"], ["probabilities"], name="softmax", axis=1),
    ]
    initializers = [numpy_helper.from_array(weights, "W"), numpy_helper.from_array(biases, "b")]
    outputs = [helper.make_tensor_value_info("probabilities", element, ["n", n_classes])]
    if classes is not None:
        classes = np.asarray(classes)
        if classes.shape != (n_classes,):
            raise ValueError(f"classes has shape {classes.shape}, expected ({n_classes},)")
        if classes.dtype.kind not in "biufUOT" or (
            classes.dtype.kind == "O" and not all(isinstance(c, str) for c in classes)
        ):
            raise TypeError(
                f"classes of element type {classes.dtype} cannot be exported: the graph's "
                "labels are integers, floats, booleans or strings"
            )
        if classes.dtype.kind in "UT":  # fixed-width text, NumPy's StringDType
            classes = classes.astype(object)
        labels = numpy_helper.from_array(classes, "classes")
        nodes += [
            helper.make_node(
                "ArgMax", ["probabilities"], ["class_index"], name="argmax", axis=1, keepdims=0
            ),
            helper.make_node("Gather", ["classes", "class_index"], ["label"], name="label", axis=0),
        ]
        initializers.append(labels)
        outputs.append(helper.make_tensor_value_info("label", labels.data_type, ["n"]))
    graph = helper.make_graph(
        nodes,
        "veltor_softmax_posterior_mean",
        [helper.make_tensor_value_info("X", element, ["n", d])],
        outputs,
        initializers,
    )
    model = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", OPSET)],
        ir_version=IR_VERSION,
        producer_name="veltor_pysdk",
        producer_version=str(package_version()),
        doc_string=doc,
    )
    onnx.checker.check_model(model)
    return model
