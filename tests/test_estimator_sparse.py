"""VeltorSoftmaxClassifier(covariance="diagonal") on sparse and dense rows:
the fit is the sparse driver's under the estimator's prior, the same for
CSR, CSC and dense input; predictions, label draws and logits; the online
update; model files; and the refusals (the model functions and Dask with a
diagonal posterior, "auto" scales)."""

import types

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
scipy_sparse = pytest.importorskip("scipy.sparse")

from veltor_pysdk.models.veltor_softmax import _core, load, save  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine.memory import MEMORY_PROBE_BYTES  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba  # noqa: E402
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_update  # noqa: E402


def sparse_problem(n=600, d=80, K=4, density=0.08, seed=0):
    """Rows with a few non-zeros, labels from a softmax of known weights,
    class labels given as text (the estimator's any sortable labels)."""
    rng = np.random.default_rng(seed)
    X = scipy_sparse.random(n, d, density=density, format="csr", random_state=rng,
                            data_rvs=rng.standard_normal)
    W = rng.normal(0, 1.5, size=(d, K))
    logits = X @ W + rng.normal(0, 0.5, size=K)
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, np.array(["a", "b", "c", "d"])[y], y


def diagonal(**params):
    return VeltorSoftmaxClassifier(covariance="diagonal", w_scale=1.0, b_scale=5.0, **params)


def test_the_fit_is_the_drivers_and_alike_for_csr_csc_and_dense():
    X, labels, y = sparse_problem()
    est = diagonal(tol=1e-6).fit(X, labels)
    # the driver, on the class indices, without a reference class
    direct = diagonal_sweeps.fit_diagonal(X, y, 4, reference=False, w_scale=1.0, b_scale=5.0,
                                          tol=1e-6, max_iter=1000)
    np.testing.assert_array_equal(est.model_.params["beta_mean"], direct.posterior.beta_mean)
    # the variances: the joint Laplace ones at the driver's means (the
    # probes' signs from the record's seed), or the fit's own
    _, prec = diagonal_sweeps.diagonal_prior(80, np.float64, 0.0, 1.0, 0.0, 5.0)
    laplace, _ = diagonal_sweeps.laplace_variances(direct.posterior, X, prec, probes=10,
                                                   seed=int(est.model_.params["rng_seed"]))
    np.testing.assert_array_equal(est.model_.params["beta_var"], laplace)
    mean_field = diagonal(tol=1e-6, diagonal_variance="mean-field").fit(X, labels)
    np.testing.assert_array_equal(mean_field.model_.params["beta_var"], direct.posterior.beta_var)
    assert est.converged_ and est.n_features_in_ == 80
    assert list(est.classes_) == ["a", "b", "c", "d"]
    for other in (X.tocsc(), X.toarray(), scipy_sparse.csr_array(X)):
        again = diagonal(tol=1e-6).fit(other, labels)
        np.testing.assert_allclose(again.model_.params["beta_mean"],
                                   est.model_.params["beta_mean"], rtol=0, atol=1e-12)
        np.testing.assert_allclose(again.predict_proba(X), est.predict_proba(X.toarray()),
                                   rtol=0, atol=1e-12)


def test_predictions_agree_with_a_plug_in_and_with_each_other():
    X, labels, _ = sparse_problem()
    est = diagonal(random_state=0).fit(X, labels)
    mean = est.model_.params["beta_mean"]
    logits = X @ mean[:, :-1].T + mean[:, -1]
    plug_in = np.exp(logits - logits.max(axis=1, keepdims=True))
    plug_in /= plug_in.sum(axis=1, keepdims=True)
    probs = est.predict_proba(X)
    np.testing.assert_allclose(probs, plug_in, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(est.decision_function(X), logits, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(est.predict(X), est.classes_[np.argmax(probs, axis=1)])
    assert est.score(X, labels) > 0.6
    coef, intercept = est.coef_, est.intercept_
    np.testing.assert_array_equal(coef, mean[:, :-1])
    np.testing.assert_array_equal(intercept, mean[:, -1])
    # Monte Carlo: wider than the plug-in, a valid distribution, argmax of the decision
    est.set_params(mc_samples=200)
    mc = est.predict_proba(X)
    np.testing.assert_allclose(mc.sum(axis=1), 1.0, rtol=1e-12)
    assert np.mean(mc.max(axis=1)) < np.mean(probs.max(axis=1))
    np.testing.assert_array_equal(np.argmax(est.decision_function(X), axis=1),
                                  np.argmax(mc, axis=1))
    draws = est.sample(X[:50], n_draws=300, random_state=1)
    assert draws.shape == (300, 50) and set(np.unique(draws)) <= set(est.classes_)
    # the draws' frequencies follow the Monte Carlo probabilities of the rows
    freq = np.mean(draws == est.classes_[:, None, None], axis=1).T
    assert np.max(np.abs(freq - mc[:50])) < 0.15


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_a_stored_record_predicts_csr_rows_in_one_core_call_as_the_general_path_does(dtype):
    # A diagonal record as a fit stores it is read and checked in the core's
    # one call for CSR rows; other rows and records stored otherwise take
    # the general path. Both give bitwise the same probabilities and labels,
    # and the same errors.
    X, labels, _ = sparse_problem()
    est = diagonal(dtype=dtype, mc_samples=9, random_state=0).fit(X, labels)
    params = est.model_.params
    rows = X[:7].astype(dtype)
    proba, drawn = est.predict_proba(rows), est.sample(rows, 3, random_state=2)
    assert _core.diagonal_predict_stored(
        rows.data, rows.indices, rows.indptr, 7, 80, params, 9, None, MEMORY_PROBE_BYTES
    ) is not None
    general = {"mapping": types.MappingProxyType(params)}
    for name, record in general.items():
        est.model_.params = record
        np.testing.assert_array_equal(est.predict_proba(rows), proba, err_msg=name)
        np.testing.assert_array_equal(est.sample(rows, 3, random_state=2), drawn, err_msg=name)
    est.model_.params = params
    for other in (rows.tocsc(), rows.toarray(), _int64_indices(rows)):
        np.testing.assert_array_equal(est.predict_proba(other), proba)
    # a value the rows read, and one they do not: the general path checks
    # the same coordinates (the rows' columns and the bias)
    unused = int(np.setdiff1d(np.arange(80), rows.indices)[0])
    for column, refused in ((int(rows.indices[0]), True), (80, True), (unused, False)):
        bad = params["beta_var"].copy()
        bad[1, column] = -1.0
        results = []
        for record in ({**params, "beta_var": bad},
                       types.MappingProxyType({**params, "beta_var": bad})):
            est.model_.params = record
            if refused:
                with pytest.raises(ValueError, match="beta_var must be finite and > 0"):
                    est.predict_proba(rows)
            else:
                results.append(est.predict_proba(rows))
        if not refused:
            np.testing.assert_array_equal(results[0], results[1])


def _int64_indices(X):
    X = X.copy()
    X.indices, X.indptr = X.indices.astype(np.int64), X.indptr.astype(np.int64)
    return X


def test_partial_fit_in_chunks_ends_near_one_fit():
    X, labels, _ = sparse_problem(n=900)
    whole = diagonal(tol=1e-8).fit(X, labels)
    stream = diagonal(tol=1e-8)
    for rows in (slice(0, 300), slice(300, 600), slice(600, 900)):
        stream.partial_fit(X[rows], labels[rows], classes=["a", "b", "c", "d"])
    a, b = stream.predict_proba(X), whole.predict_proba(X)
    # each update's prior is a diagonal posterior, which forgets how the
    # coefficients trade off: near, not equal (measured: mean |a - b| 0.026,
    # 96% of the rows with the same most likely class)
    assert np.mean(np.abs(a - b)) < 0.05
    assert np.mean(np.argmax(a, axis=1) == np.argmax(b, axis=1)) > 0.93
    # one batch through partial_fit is the fit
    once = diagonal(tol=1e-8).partial_fit(X, labels, classes=["a", "b", "c", "d"])
    np.testing.assert_array_equal(once.model_.params["beta_mean"], whole.model_.params["beta_mean"])
    np.testing.assert_array_equal(stream.model_.params["class_counts"],
                                  whole.model_.params["class_counts"])


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("variance, rows, weighted", [
    ("laplace", slice(880, 900), False),   # a small batch: the variances without probes
    ("laplace", slice(600, 660), True),    # probed
    ("mean-field", slice(880, 900), True),
])
def test_an_update_changes_the_batchs_columns_alone(dtype, variance, rows, weighted):
    """An update without forgetting runs on the batch's columns and the
    biases: there it is the update over all d + 1 coordinates (the sweeps
    and the variances from the stored posterior, as run on the whole
    record), elsewhere the stored means and variances bit for bit, in new
    arrays (the stored ones unchanged)."""
    X, labels, y = sparse_problem(n=900, d=200, density=0.02)
    est = diagonal(dtype=dtype, random_state=3, diagonal_variance=variance).fit(X[:600], labels[:600])
    stored = {key: np.array(est.model_.params[key]) for key in ("beta_mean", "beta_var")}
    held = est.model_.params
    weights = np.linspace(0.5, 1.5, rows.stop - rows.start) if weighted else None
    est.partial_fit(X[rows], labels[rows], sample_weight=weights)
    params = est.model_.params
    for key in stored:
        np.testing.assert_array_equal(held[key], stored[key])
        assert params[key] is not held[key]

    post = diagonal_sweeps.DiagonalPosterior(stored["beta_mean"], stored["beta_var"],
                                             held["non_ref_classes"], -1, 4)
    small = rows.stop - rows.start <= 600 / 32  # plain sweeps, and no probes
    full = diagonal_sweeps.update_diagonal(post, X[rows], y[rows], sample_weight=weights,
                                           tol=est.tol, max_iter=est.max_iter,
                                           accelerated=not small).posterior
    expected_var = full.beta_var
    if variance == "laplace":
        probes = 0 if small else est.variance_probes
        expected_var, _ = diagonal_sweeps.laplace_variances(
            full, X[rows], 1.0 / stored["beta_var"], sample_weight=weights, probes=probes,
            seed=3)
    used = np.append(np.unique(X[rows].indices), 200)
    unused = np.setdiff1d(np.arange(201), used)
    assert unused.size > 20
    np.testing.assert_array_equal(params["beta_mean"][:, used], full.beta_mean[:, used])
    np.testing.assert_array_equal(params["beta_var"][:, used], expected_var[:, used])
    for key in stored:
        np.testing.assert_array_equal(params[key][:, unused], stored[key][:, unused])
        assert params[key].dtype == stored[key].dtype


def test_model_files_keep_a_diagonal_estimator(tmp_path):
    X, labels, _ = sparse_problem()
    est = diagonal(mc_samples=5, random_state=3).fit(X, labels)
    save(est, tmp_path / "diagonal.veltor")
    back = load(tmp_path / "diagonal.veltor")
    np.testing.assert_array_equal(back.predict_proba(X), est.predict_proba(X))
    save(est.model_, tmp_path / "record.veltor")
    record = load(tmp_path / "record.veltor").params
    np.testing.assert_array_equal(record["beta_var"], est.model_.params["beta_var"])
    # a damaged variance is refused when saved
    est.model_.params["beta_var"][0, 0] = -1.0
    with pytest.raises(ValueError, match="beta_var"):
        save(est.model_, tmp_path / "bad.veltor")


def test_refusals():
    X, labels, y = sparse_problem(n=200)
    with pytest.raises(ValueError, match="auto"):
        VeltorSoftmaxClassifier(covariance="diagonal", w_scale="auto").fit(X, labels)
    est = diagonal().fit(X, labels)
    with pytest.raises(ValueError, match="diagonal posterior"):
        veltor_softmax_predict_proba(est.model_, X.toarray(), 1, 0)
    with pytest.raises(ValueError, match="diagonal posterior"):
        veltor_softmax_update(est.model_, X.toarray(), y)
    with pytest.raises(ValueError, match="features"):
        est.predict_proba(X[:, :40])
    # a prediction checks the coordinates its rows use
    row = X[[int(np.argmax(np.diff(X.indptr) > 0))]]
    est.model_.params["beta_var"][1, row.indices[0]] = -1.0
    with pytest.raises(ValueError, match="beta_var must be finite and > 0"):
        est.predict_proba(row)
    with pytest.raises(ValueError, match="beta_var must be finite and > 0"):
        est.sample(row.toarray())
    # so does an update, before it starts; and the core's refusal of a column out of range
    with pytest.raises(ValueError, match="beta_var must be finite and > 0"):
        est.partial_fit(row, labels[:1])
    est.model_.params["beta_var"][1, row.indices[0]] = 1.0
    for column in (-1, 80):
        bad = row.copy()
        bad.indices[0] = column
        with pytest.raises(IndexError, match=rf"indices\[0\] = {column} is out of range for 80"):
            est.partial_fit(bad, labels[:1])


def test_dask_refuses_a_diagonal_fit():
    da = pytest.importorskip("dask.array")
    X, _, y = sparse_problem(n=100)
    with pytest.raises(ValueError, match="Dask"):
        diagonal().fit(da.from_array(X.toarray(), chunks=50), da.from_array(y, chunks=50))


def test_onnx_exports_the_means_of_a_diagonal_posterior():
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    from veltor_pysdk.models.veltor_softmax import to_onnx

    X, labels, _ = sparse_problem(n=200)
    est = diagonal().fit(X, labels)
    graph = to_onnx(est, np.float64)
    runtime = ort.InferenceSession(graph.SerializeToString(), providers=["CPUExecutionProvider"])
    probs, label = runtime.run(["probabilities", "label"], {"X": X.toarray()})
    np.testing.assert_allclose(probs, est.predict_proba(X), rtol=1e-10, atol=1e-14)
    np.testing.assert_array_equal(label, est.predict(X))
