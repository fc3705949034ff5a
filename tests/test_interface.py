"""The documented interface of every function of the two modules: the
documentation text, string annotations, parameters by position or by name
without defaults, and that a call by name is the call by position."""

import inspect

import numpy as np
import pytest
from posterior_models import model, record

from veltor_pysdk.models.veltor_softmax import inference, learning

ARRAY = "jax.Array"

# name: (module, documentation text, annotations in parameter order)
FUNCTIONS = {
    "veltor_softmax_fit": (
        learning,
        "\n".join(
            [
                "veltor_softmax_fit(X: np.ndarray, y: np.ndarray, int n_classes: int, label_base: "
                "Literal[0, 1], double w_loc: float, double w_scale: float, double b_loc: float, "
                "double b_scale: float, int rng_seed: int, double learning_rate: float, "
                "int num_steps: int) -> VeltorModel",
                "",
                "Fit Bayesian multinomial softmax regression using Polya-Gamma VI.",
                "",
                "This uses a reference-class softmax model and iteratively updates each",
                "class's parameters using a coupled one-vs-rest Polya-Gamma update.",
                "",
                "Args:",
                "    X: Feature matrix of shape (n_trials, n_features).",
                "    y: Integer labels of shape (n_trials,). Labels must be in",
                "        {label_base, ..., label_base + n_classes - 1}.",
                "    n_classes: Number of classes.",
                "    label_base: 0 or 1, describing the minimum label value in y.",
                "    w_loc: Scalar prior mean for weights (broadcast per feature).",
                "    w_scale: Prior weight scale (>0).",
                "    b_loc: Scalar prior mean for bias.",
                "    b_scale: Prior bias scale (>0).",
                "    rng_seed: Seed reserved for future use.",
                "    learning_rate: Damping factor in (0, 1].",
                "    num_steps: Number of coordinate sweeps (>=1).",
                "",
                "Returns:",
                "    VeltorModel containing a Gaussian posterior approximation per class.",
                "",
                "Raises:",
                "    ValueError: If inputs have invalid shapes, label ranges, or hyperparameters.",
            ]
        ),
        {
            "X": "np.ndarray",
            "y": "np.ndarray",
            "n_classes": "int",
            "label_base": "Literal[0, 1]",
            "w_loc": "float",
            "w_scale": "float",
            "b_loc": "float",
            "b_scale": "float",
            "rng_seed": "int",
            "learning_rate": "float",
            "num_steps": "int",
            "return": "VeltorModel",
        },
    ),
    "veltor_softmax_update": (
        learning,
        "veltor_softmax_update(model: VeltorModel, X: np.ndarray, y: np.ndarray) -> VeltorModel"
        "\n\nUpdate a softmax model with additional labeled observations.",
        {"model": "VeltorModel", "X": "np.ndarray", "y": "np.ndarray", "return": "VeltorModel"},
    ),
    **{
        name: (
            inference,
            f"{name}(model: VeltorModel, X: np.ndarray, int num_posterior_samples: int, "
            f"int rng_seed: int) -> np.ndarray\n\n{summary}",
            {
                "model": "VeltorModel",
                "X": "np.ndarray",
                "num_posterior_samples": "int",
                "rng_seed": "int",
                "return": "np.ndarray",
            },
        )
        for name, summary in [
            (
                "veltor_softmax_predict_proba",
                "Predict class probabilities for Bayesian multinomial softmax regression.",
            ),
            ("veltor_softmax_predict", "Predict the most likely class label for each row of X."),
            (
                "veltor_softmax_predict_samples",
                "Draw label samples from the posterior predictive distribution.",
            ),
        ]
    },
    "_jax_dtype_from_numpy": (
        learning,
        "_jax_dtype_from_numpy(x: np.ndarray) -> jnp.dtype",
        {"x": "np.ndarray", "return": "jnp.dtype"},
    ),
    "_pg_expected_omega": (
        learning,
        "_pg_expected_omega(c: jax.Array) -> jax.Array",
        {"c": ARRAY, "return": ARRAY},
    ),
    "_pg_binary_update": (
        learning,
        "_pg_binary_update(Xa: jax.Array, z: jax.Array, offset: jax.Array, m0: jax.Array, "
        "prec0: jax.Array, m: jax.Array, S: jax.Array) -> tuple[jax.Array, jax.Array]",
        {
            **{k: ARRAY for k in ["Xa", "z", "offset", "m0", "prec0", "m", "S"]},
            "return": "tuple[jax.Array, jax.Array]",
        },
    ),
    "_build_logits": (
        learning,
        "_build_logits(X_aug: jax.Array, beta_mean: jax.Array, non_ref_classes: jax.Array, "
        "int ref_class: int, int n_classes: int) -> jax.Array",
        {
            "X_aug": ARRAY,
            "beta_mean": ARRAY,
            "non_ref_classes": ARRAY,
            "ref_class": "int",
            "n_classes": "int",
            "return": ARRAY,
        },
    ),
    "_logits_from_beta": (
        inference,
        "_logits_from_beta(X: jax.Array, beta_mean: jax.Array, non_ref_classes: np.ndarray, "
        "int ref_class: int, int n_classes: int) -> jax.Array",
        {
            "X": ARRAY,
            "beta_mean": ARRAY,
            "non_ref_classes": "np.ndarray",
            "ref_class": "int",
            "n_classes": "int",
            "return": ARRAY,
        },
    ),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_documentation_annotations_and_parameters(name):
    module, doc, annotations = FUNCTIONS[name]
    function = getattr(module, name)
    # the design's documentation, and for the update a note after it
    design, *note = function.__doc__.split("\n\nNote:\n")
    assert design == doc
    if name == "veltor_softmax_update":
        (note,) = note
        for point in ("counted once per sweep", "learnt from the update's rows",
                      "alone", "VeltorSoftmaxClassifier.partial_fit"):
            assert point in " ".join(note.split()), point
    else:
        assert not note
    assert function.__annotations__ == annotations
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters] == [k for k in annotations if k != "return"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters)


X = np.random.default_rng(0).normal(size=(6, 4))
Y = np.array([0, 1, 2, 1, 0, 2])
# name: arguments by position of a small valid call
CALLS = {
    "veltor_softmax_fit": (X, Y, 3, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.5, 2),
    "veltor_softmax_update": (model(record()), X, Y),
    "veltor_softmax_predict_proba": (model(record()), X, 3, 1),
    "veltor_softmax_predict": (model(record()), X, 3, 1),
    "veltor_softmax_predict_samples": (model(record()), X, 3, 1),
    "_pg_binary_update": (
        np.hstack([X, np.ones((6, 1))]),
        (Y == 1).astype(float),
        np.zeros(6),
        np.zeros(5),
        np.eye(5),
        np.zeros(5),
        np.eye(5),
    ),
    "_build_logits": (np.hstack([X, np.ones((6, 1))]), np.ones((2, 5)), np.array([1, 2]), 0, 3),
    "_logits_from_beta": (X, np.ones((2, 5)), np.array([1, 2]), 0, 3),
}


def leaves(result):
    """The arrays of a result: a model's posterior, or the arrays themselves."""
    if hasattr(result, "params"):
        return [result.params["beta_mean"], result.params["beta_cov_chol"]]
    return list(result) if isinstance(result, tuple) else [result]


@pytest.mark.parametrize("name", CALLS)
def test_a_call_by_name_is_the_call_by_position(name, x64):
    module, _, annotations = FUNCTIONS[name]
    function = getattr(module, name)
    args = CALLS[name]
    by_name = function(**dict(zip([k for k in annotations if k != "return"], args)))
    for a, b in zip(leaves(by_name), leaves(function(*args))):
        np.testing.assert_array_equal(a, b)
