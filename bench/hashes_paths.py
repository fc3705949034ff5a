"""Hashes of the estimator's and the Dask paths' outputs and of model files,
run by hashes.py beside the model functions' hashes:

- VeltorSoftmaxClassifier in memory: fits with covariance "laplace" and "vi",
  solver "accelerated" and "sweeps", float32 and float64, with and without
  sample weights; w_scale="auto" (and b_scale="auto") on a small set;
  partial_fit over three batches with forgetting < 1; predict_proba with
  mc_samples 1 and 20, predict, sample, decision_function (several classes
  and two), coef_, intercept_ and the fitted attributes;
- distributed.veltor_softmax_fit / update / predict_proba and the estimator's
  fit and partial_fit on Dask arrays, on Dask's default scheduler;
- the bytes of model files (a model, an estimator) and of ONNX exports.

Parts whose optional packages are missing (scikit-learn, Dask, onnx) are
left out, and the output says which.
"""

from __future__ import annotations

import io
import os
import sys
import tempfile
import warnings

import numpy as np

from veltor_pysdk import config

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

from learning_helpers import problem as draw  # noqa: E402

LABELS = np.array(["ant", "bee", "cat", "dog", "eel"])


def problem(n, d, K, seed, separation=1.5):
    """The tests' problem (learning_helpers), with more signal by default."""
    return draw(n, d, K, seed=seed, separation=separation)


def record_hashes(out, tag, model, digest):
    for key, value in model.params.items():
        if key != "backend":
            out[f"{tag}/{key}"] = digest(value)


def fitted_hashes(out, tag, clf, X, digest):
    """The estimator's record, fitted attributes and predictions on X."""
    record_hashes(out, f"{tag}/model", clf.model_, digest)
    for name in ("n_iter_", "converged_", "w_scale_", "b_scale_", "n_features_in_"):
        out[f"{tag}/{name}"] = repr(getattr(clf, name))
    for name in ("w_scale_grid_", "w_scale_cv_log_loss_", "b_scale_grid_", "b_scale_cv_log_loss_"):
        if hasattr(clf, name):
            out[f"{tag}/{name}"] = digest(getattr(clf, name))
    out[f"{tag}/classes_"] = repr(clf.classes_.tolist())
    out[f"{tag}/coef_"] = digest(clf.coef_)
    out[f"{tag}/intercept_"] = digest(clf.intercept_)
    mc = clf.get_params()["mc_samples"]
    for samples in (1, 20):
        clf.set_params(mc_samples=samples)
        out[f"{tag}/proba{samples}"] = digest(clf.predict_proba(X))
        out[f"{tag}/predict{samples}"] = digest(clf.predict(X).astype(str))
        out[f"{tag}/decision{samples}"] = digest(clf.decision_function(X))
    clf.set_params(mc_samples=mc)
    out[f"{tag}/sample"] = digest(clf.sample(X, n_draws=5, random_state=3).astype(str))


def caught(call, *args, **kwargs):
    """call(*args, **kwargs) with the warnings it raised (class and text), sorted."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call(*args, **kwargs)
    return result, sorted(
        f"{type(w.message).__name__}: {w.message}"
        for w in seen
        if not isinstance(w.message, DeprecationWarning)
    )


def estimator_hashes(out, digest):
    from sklearn.datasets import load_breast_cancer

    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    separable, separable_y = load_breast_cancer(return_X_y=True)
    separable = (separable - separable.mean(axis=0)) / separable.std(axis=0)

    X, y = problem(600, 5, 4, seed=21)
    labels = LABELS[y]
    weights = np.random.default_rng(22).uniform(0.0, 3.0, size=600)
    X_test = problem(120, 5, 4, seed=23)[0]
    for dtype in ("float64", "float32"):
        for covariance in ("laplace", "vi"):
            for solver in ("accelerated", "sweeps"):
                for weighted in (False, True):
                    tag = f"estimator/{dtype}/{covariance}/{solver}/{'w' if weighted else 'u'}"
                    clf = VeltorSoftmaxClassifier(
                        dtype=dtype, covariance=covariance, solver=solver, random_state=5,
                        max_iter=400,
                    )
                    _, warned = caught(
                        clf.fit, X, labels, sample_weight=weights if weighted else None
                    )
                    out[f"{tag}/warnings"] = repr(warned)
                    fitted_hashes(out, tag, clf, X_test, digest)
        # a prior too weak for nearly separable classes: the over-confidence warning
        Xs, ys = separable[:400], separable_y[:400]
        clf = VeltorSoftmaxClassifier(dtype=dtype, w_scale=10.0, random_state=1)
        _, warned = caught(clf.fit, Xs, ys)
        out[f"estimator/{dtype}/weak_prior/warnings"] = repr(warned)
        fitted_hashes(out, f"estimator/{dtype}/weak_prior", clf, separable[400:], digest)
        # a fit stopped by max_iter
        clf = VeltorSoftmaxClassifier(dtype=dtype, solver="sweeps", max_iter=3, random_state=2)
        _, warned = caught(clf.fit, X, labels)
        out[f"estimator/{dtype}/stopped/warnings"] = repr(warned)
        fitted_hashes(out, f"estimator/{dtype}/stopped", clf, X_test, digest)
        # two classes
        X2, y2 = problem(300, 4, 2, seed=25)
        clf = VeltorSoftmaxClassifier(dtype=dtype, random_state=4).fit(X2, y2 * 3 - 1)
        fitted_hashes(out, f"estimator/{dtype}/binary", clf, X2[:60], digest)
        # prior scales chosen by cross-validation
        Xa, ya = problem(150, 3, 3, seed=26)
        for b_scale in (5.0, "auto"):
            clf = VeltorSoftmaxClassifier(
                dtype=dtype, w_scale="auto", b_scale=b_scale, random_state=7
            )
            caught(clf.fit, Xa, LABELS[ya])
            fitted_hashes(out, f"estimator/{dtype}/auto_{b_scale}", clf, Xa[:40], digest)
        # partial_fit over three batches, forgetting < 1, weights and a prior location
        clf = VeltorSoftmaxClassifier(
            dtype=dtype, forgetting=0.8, w_loc=0.1, b_loc=-0.2, random_state=8
        )
        for k, rows in enumerate((slice(0, 200), slice(200, 450), slice(450, 600))):
            clf.partial_fit(
                X[rows], labels[rows], classes=LABELS[:4] if k == 0 else None,
                sample_weight=weights[rows],
            )
            fitted_hashes(out, f"estimator/{dtype}/partial{k}", clf, X_test, digest)


def dask_hashes(out, digest):
    import dask.array as da

    from veltor_pysdk.models.veltor_softmax import distributed

    X, y = problem(900, 4, 4, seed=31)
    X_new, y_new = problem(300, 4, 5, seed=32)
    Xd, yd = da.from_array(X, chunks=(250, -1)), da.from_array(y, chunks=250)
    Xn, yn = da.from_array(X_new, chunks=(128, -1)), da.from_array(y_new, chunks=128)
    for precision, x64 in (("f64", True), ("f32", False)):
        config.update("jax_enable_x64", x64)
        tag = f"dask/functions/{precision}"
        model = distributed.veltor_softmax_fit(Xd, yd, 4, 0, 0.1, 1.5, -0.2, 3.0, 0, 0.8, 4)
        updated = distributed.veltor_softmax_update(model, Xn, yn)
        record_hashes(out, f"{tag}/fit", model, digest)
        record_hashes(out, f"{tag}/update", updated, digest)
        for samples, seed in ((1, 0), (20, 7)):
            proba = distributed.veltor_softmax_predict_proba(updated, Xn, samples, seed)
            out[f"{tag}/proba{samples}"] = digest(proba.compute())
        based = distributed.veltor_softmax_fit(Xd, yd + 1, 5, 1, 0.0, 1.0, 0.0, 5.0, 3, 1.0, 2)
        record_hashes(out, f"{tag}/label_base1", based, digest)
    config.update("jax_enable_x64", None)

    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    X, y = problem(500, 3, 4, seed=33)
    labels = LABELS[y]
    weights = np.random.default_rng(34).uniform(0.0, 2.0, size=500)
    Xd, ld = da.from_array(X, chunks=(150, -1)), da.from_array(labels, chunks=150)
    wd = da.from_array(weights, chunks=150)
    X_test = X[:80]
    for dtype in ("float64", "float32"):
        for covariance, solver, weighted in (
            ("laplace", "sweeps", False),
            ("vi", "sweeps", True),
            ("laplace", "accelerated", True),
            ("vi", "accelerated", False),
        ):
            tag = f"dask/estimator/{dtype}/{covariance}/{solver}/{'w' if weighted else 'u'}"
            clf = VeltorSoftmaxClassifier(
                dtype=dtype, covariance=covariance, solver=solver, random_state=5,
                max_iter=40 if solver == "sweeps" else 200, tol=1e-4,
            )
            _, warned = caught(clf.fit, Xd, ld, sample_weight=wd if weighted else None)
            out[f"{tag}/warnings"] = repr(warned)
            fitted_hashes(out, tag, clf, X_test, digest)
        clf = VeltorSoftmaxClassifier(
            dtype=dtype, forgetting=0.7, solver="sweeps", max_iter=30, random_state=6
        )
        for k, (a, b) in enumerate(((0, 200), (200, 500))):
            caught(
                clf.partial_fit,
                da.from_array(X[a:b], chunks=(70, -1)),
                da.from_array(labels[a:b], chunks=70),
                classes=LABELS[:4] if k == 0 else None,
                sample_weight=da.from_array(weights[a:b], chunks=70),
            )
            fitted_hashes(out, f"dask/estimator/{dtype}/partial{k}", clf, X_test, digest)


def file_hashes(out, digest):
    from veltor_pysdk.models.veltor_softmax import save
    from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit

    X, y = problem(300, 4, 3, seed=41)
    objects = {}
    for precision, x64 in (("f64", True), ("f32", False)):
        config.update("jax_enable_x64", x64)
        objects[f"model_{precision}"] = veltor_softmax_fit(X, y, 3, 0, 0.0, 1.0, 0.0, 5.0, 2**70, 1.0, 3)
    config.update("jax_enable_x64", None)
    try:
        from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
    except ImportError:
        out["files/estimator"] = "scikit-learn missing"
    else:
        objects["estimator"] = VeltorSoftmaxClassifier(random_state=3).fit(X, LABELS[y])
        objects["estimator_f32"] = VeltorSoftmaxClassifier(dtype=np.float32, random_state=4).fit(
            X, y * 2.0 + 1.0
        )
    with tempfile.TemporaryDirectory() as folder:
        for name, obj in objects.items():
            path = os.path.join(folder, name + ".veltor")
            save(obj, path)
            with open(path, "rb") as f:
                out[f"files/{name}"] = digest(np.frombuffer(f.read(), dtype=np.uint8))
    from veltor_pysdk.models.veltor_softmax import to_onnx

    try:
        import onnx  # noqa: F401
    except ImportError:
        out["onnx"] = "onnx missing"
        return
    for name, obj in objects.items():
        for dtype in (np.float32, np.float64):
            data = io.BytesIO(to_onnx(obj, dtype=dtype).SerializeToString()).getvalue()
            out[f"onnx/{name}/{dtype.__name__}"] = digest(np.frombuffer(data, dtype=np.uint8))


def run(digest) -> dict:
    out = {}
    for part, hashes in (("estimator", estimator_hashes), ("dask", dask_hashes)):
        try:
            hashes(out, digest)
        except ImportError as error:
            out[part] = f"left out: {error}"
    file_hashes(out, digest)
    return out
