"""VeltorSoftmaxClassifier with full covariances ("vi", "laplace") on
scipy.sparse rows: the same fit, stream and predictions as on the dense
rows, for every sparse layout the estimator reads (CSR, CSC, int64
indices, unsorted indices, explicit zeros, empty rows), with the rows wide
and sparse enough that the sweeps take the sparse gram; predictions against
a NumPy plug-in; Dask arrays of sparse chunks refused."""

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
scipy_sparse = pytest.importorskip("scipy.sparse")

from veltor_pysdk.models.veltor_softmax.engine import sparse  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

K = 4


def wide_rows(n=400, d=60, q=3, seed=0):
    """CSR rows of q non-zeros each (a tenth of them empty) and labels from a
    softmax of known weights: wide and sparse enough that the core's rule
    takes the sparse gram."""
    rng = np.random.default_rng(seed)
    cols = np.sort(np.argsort(rng.random((n, d)), axis=1)[:, :q], axis=1)
    counts = np.where(rng.random(n) < 0.1, 0, q)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    keep = np.arange(q)[None, :] < counts[:, None]
    X = scipy_sparse.csr_matrix(
        (rng.standard_normal(indptr[-1]), cols[keep], indptr), shape=(n, d)
    )
    W = rng.normal(0, 1.5, size=(d, K))
    logits = X @ W + rng.normal(0, 0.5, size=K)
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, y


def int64_indices(X):
    X = X.copy()
    X.indices, X.indptr = X.indices.astype(np.int64), X.indptr.astype(np.int64)
    return X


def unsorted_indices(X):
    """Each row's entries in reverse order."""
    X = X.copy()
    for r in range(X.shape[0]):
        s = slice(X.indptr[r], X.indptr[r + 1])
        X.indices[s], X.data[s] = X.indices[s][::-1].copy(), X.data[s][::-1].copy()
    X.has_sorted_indices = False
    return X


def explicit_zeros(X):
    """An explicit zero added to every non-empty row (a column the row
    leaves out, stored as 0)."""
    X = X.tolil()
    for r in range(X.shape[0]):
        if X.rows[r]:
            free = next(j for j in range(X.shape[1]) if j not in X.rows[r])
            X.rows[r].append(free)
            X.data[r].append(0.0)
    X = X.tocsr()
    assert (X.data == 0).any()
    return X


LAYOUTS = {
    "csr": lambda X: X,
    "csc": lambda X: X.tocsc(),
    "csr_array": lambda X: scipy_sparse.csr_array(X),
    "int64 indices": int64_indices,
    "unsorted indices": unsorted_indices,
    "explicit zeros": explicit_zeros,
}


def estimator(**params):
    # plain sweeps, a fixed count: the dense and the sparse fits run the same steps
    params = dict(random_state=0, solver="sweeps", tol=0, max_iter=40) | params
    return VeltorSoftmaxClassifier(**params)


def test_the_rows_take_the_sparse_gram():
    X, y = wide_rows()
    d = X.shape[1]
    prec = np.tile(np.eye(d + 1), (K - 1, 1, 1))
    mean = np.zeros((K - 1, d + 1))
    swept = sparse.CsrSweeper(X, y, None, np.arange(1, K), mean, prec, mean, prec, 1.0)
    assert swept.sparse_gram


@pytest.mark.parametrize("covariance", ["vi", "laplace"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_sparse_rows_give_the_dense_rows_fit_and_predictions(layout, covariance):
    X, y = wide_rows()
    Xs = LAYOUTS[layout](X)
    dense = estimator(covariance=covariance).fit(X.toarray(), y)
    est = estimator(covariance=covariance).fit(Xs, y)
    for key in ("beta_mean", "beta_cov_chol"):
        np.testing.assert_allclose(est.model_.params[key], dense.model_.params[key],
                                   rtol=0, atol=1e-10)
    for field in ("precision", "hessian", "pg_precision", "sums", "squares", "start_v"):
        np.testing.assert_allclose(getattr(est.carried_state_, field),
                                   getattr(dense.carried_state_, field), rtol=0, atol=1e-9)
    Xd = X.toarray()
    for mc_samples in (1, 7):
        est.set_params(mc_samples=mc_samples)
        dense.set_params(mc_samples=mc_samples)
        np.testing.assert_allclose(est.predict_proba(Xs), dense.predict_proba(Xd),
                                   rtol=0, atol=1e-12)
        np.testing.assert_allclose(est.decision_function(Xs), dense.decision_function(Xd),
                                   rtol=0, atol=1e-10)
        np.testing.assert_array_equal(est.predict(Xs), dense.predict(Xd))
    np.testing.assert_array_equal(est.sample(Xs, 5, random_state=3),
                                  dense.sample(Xd, 5, random_state=3))
    assert est.score(Xs, y) == dense.score(Xd, y)


def test_float32_fits_agree_to_their_precision():
    X, y = wide_rows()
    dense = estimator(dtype="float32").fit(X.toarray(), y)
    est = estimator(dtype="float32").fit(X, y)
    assert est.model_.params["beta_mean"].dtype == np.float32
    scale = np.abs(dense.model_.params["beta_mean"]).max()
    np.testing.assert_allclose(est.model_.params["beta_mean"], dense.model_.params["beta_mean"],
                               rtol=0, atol=1e-5 * scale)
    np.testing.assert_allclose(est.predict_proba(X), dense.predict_proba(X.toarray()),
                               rtol=0, atol=1e-5)


def test_predictions_match_a_numpy_plug_in():
    X, y = wide_rows()
    est = estimator().fit(X, y)
    post = est.model_.params
    logits = np.zeros((X.shape[0], K))
    mean = post["beta_mean"]
    logits[:, post["non_ref_classes"]] = X.toarray() @ mean[:, :-1].T + mean[:, -1]
    probs = np.exp(logits - logits.max(axis=1, keepdims=True))
    probs /= probs.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(est.predict_proba(X), probs, rtol=0, atol=1e-13)
    np.testing.assert_allclose(
        est.decision_function(X), logits - logits[:, [int(post["ref_class"])]], atol=1e-12
    )


def test_a_stream_of_sparse_batches_is_the_dense_stream():
    """Three batches, a class first seen in the last: the carried state and
    the record after each batch are the dense stream's."""
    X, y = wide_rows(n=600)
    y = np.where(y == 3, 2, y)
    y[500:540] = 3  # class 3 comes with the third batch
    dense = estimator(covariance="laplace")
    est = estimator(covariance="laplace")
    for batch in (slice(0, 200), slice(200, 400), slice(400, 600)):
        dense.partial_fit(X[batch].toarray(), y[batch])
        est.partial_fit(X[batch], y[batch])
        for key in ("beta_mean", "beta_cov_chol"):
            np.testing.assert_allclose(est.model_.params[key], dense.model_.params[key],
                                       rtol=0, atol=1e-10)
    np.testing.assert_array_equal(est.classes_, np.arange(4))


def test_the_accelerated_solver_reaches_the_dense_fixed_point():
    """The sparse gram's steps have no Newton step: the default solver
    reaches the same fixed point by other steps."""
    X, y = wide_rows()
    dense = VeltorSoftmaxClassifier(tol=1e-9, max_iter=3000).fit(X.toarray(), y)
    est = VeltorSoftmaxClassifier(tol=1e-9, max_iter=3000).fit(X, y)
    assert est.converged_ and dense.converged_
    scale = np.abs(dense.model_.params["beta_mean"]).max()
    np.testing.assert_allclose(est.model_.params["beta_mean"], dense.model_.params["beta_mean"],
                               rtol=0, atol=1e-6 * scale)


def test_refusals_on_sparse_rows():
    X, y = wide_rows(n=100)
    with pytest.raises(TypeError, match="posterior='mcmc'"):
        VeltorSoftmaxClassifier(posterior="mcmc").fit(X, y)
    with pytest.raises(ValueError, match="auto"):
        VeltorSoftmaxClassifier(w_scale="auto").fit(X, y)
    est = estimator().fit(X, y)
    with pytest.raises(ValueError, match="features"):
        est.predict_proba(X[:, :40])


def test_dask_arrays_of_sparse_chunks_are_refused():
    da = pytest.importorskip("dask.array")
    X, y = wide_rows(n=100)
    Xd = da.from_array(X, chunks=(50, -1), asarray=False)
    yd = da.from_array(y, chunks=50)
    assert scipy_sparse.issparse(Xd._meta)
    with pytest.raises(TypeError, match="scipy.sparse chunks"):
        VeltorSoftmaxClassifier().fit(Xd, yd)
    from veltor_pysdk.models.veltor_softmax import distributed

    with pytest.raises(TypeError, match="scipy.sparse chunks"):
        distributed.veltor_softmax_fit(Xd, yd, K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 1)
