"""Predictions of a full posterior's weight draws on CSR rows (the core's
csr_predict_proba and csr_sample_labels, cpp/src/predict.cpp): the mean of
each draw's softmax against a NumPy transcription, the same rows dense to
rounding, the dense rows' labels exactly, for every CSR form; rows whose
probabilities are NaN; the memory estimate counts the non-zeros, not n x d;
the GIL released and Ctrl-C."""

import numpy as np
import pytest
import scipy.sparse
from gil import python_runs_during
from interrupting import interrupted_call

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import csr, memory

TOL = {np.float32: dict(rtol=2e-5, atol=1e-6), np.float64: dict(rtol=1e-12, atol=1e-15)}


def problem(n, d, K, S, dtype, *, density=0.2, seed=0):
    """CSR rows (some empty), S weight draws stacked as the core takes them
    ((S (K - 1), d + 1), the bias last) and a class layout, reference class 1."""
    rng = np.random.default_rng(seed)
    X = scipy.sparse.random_array((n, d), density=density, format="csr", rng=rng,
                                  data_sampler=rng.standard_normal, dtype=dtype)
    X = scipy.sparse.csr_array(X.tolil()[rng.permutation(n)])  # empty rows anywhere
    weights = rng.normal(size=(S * (K - 1), d + 1)).astype(dtype)
    non_ref = np.array([k for k in range(K) if k != 1], dtype=np.int64)
    return X, weights, non_ref


def numpy_mean_softmax(X, weights, S, non_ref, K):
    """(n, K) mean over the draws of the softmax of x~ . w, in float64."""
    dense = X.toarray().astype(np.float64)
    W = weights.astype(np.float64).reshape(S, len(non_ref), -1)
    logits = np.zeros((dense.shape[0], S, K))
    logits[:, :, non_ref] = np.einsum("nj,skj->nsk", dense, W[:, :, :-1]) + W[:, :, -1]
    p = np.exp(logits - logits.max(axis=2, keepdims=True))
    return (p / p.sum(axis=2, keepdims=True)).mean(axis=1)


def int64_indices(X):
    X = X.copy()
    X.indices, X.indptr = X.indices.astype(np.int64), X.indptr.astype(np.int64)
    return X


def unsorted_with_a_repeat(X):
    """Each row's entries in reverse order, its first entry split in two
    halves named twice (scipy's meaning: their sum)."""
    data, indices, indptr = [], [], [0]
    for r in range(X.shape[0]):
        s = slice(X.indptr[r], X.indptr[r + 1])
        vals, cols = list(X.data[s][::-1]), list(X.indices[s][::-1])
        if vals:
            vals = [vals[0] / 2, vals[0] / 2] + vals[1:]
            cols = [cols[0], cols[0]] + cols[1:]
        data += vals
        indices += cols
        indptr.append(len(data))
    return scipy.sparse.csr_matrix((np.array(data, dtype=X.dtype), indices, indptr),
                                   shape=X.shape)


FORMS = {"csr": lambda X: X, "csc": lambda X: X.tocsc(), "int64 indices": int64_indices,
         "unsorted, a column twice": unsorted_with_a_repeat}


def core_call(name, X, weights, S, non_ref, K, *extra):
    parts = csr.csr_parts(X, weights.dtype)
    return getattr(_core, name)(*parts, weights, S, non_ref, 1, K, *extra)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n, d, K, S", [(5, 7, 3, 1), (300, 40, 4, 9), (1000, 25, 5, 3)])
@pytest.mark.parametrize("form", FORMS)
def test_probabilities_and_labels_are_the_dense_rows(dtype, n, d, K, S, form):
    X, weights, non_ref = problem(n, d, K, S, dtype)
    Xs, dense = FORMS[form](X), X.toarray()
    probs = core_call("csr_predict_proba", Xs, weights, S, non_ref, K)
    assert probs.dtype == np.dtype(dtype) and probs.shape == (n, K)
    np.testing.assert_allclose(probs, numpy_mean_softmax(X, weights, S, non_ref, K), **TOL[dtype])
    np.testing.assert_allclose(probs, _core.predict_proba(dense, weights, S, non_ref, 1, K),
                               **TOL[dtype])
    key = _core.split_key(_core.random_key(11), 2)[1]
    labels, nan_row = core_call("csr_sample_labels", Xs, weights, S, non_ref, K, key)
    expected, _ = _core.sample_labels(dense, weights, S, non_ref, 1, K, key)
    assert nan_row == -1
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("bad", [np.nan, 1e308])
def test_a_row_whose_logits_are_not_finite_is_nan_and_draws_no_label(bad):
    X, weights, non_ref = problem(400, 20, 3, 4, np.float64, density=0.5)
    X.data[X.indptr[200]] = bad  # a NaN, or a logit that overflows
    weights[:, X.indices[X.indptr[200]]] = 10.0
    probs = core_call("csr_predict_proba", X, weights, 4, non_ref, 3)
    assert np.isnan(probs[200]).all() and np.isfinite(np.delete(probs, 200, axis=0)).all()
    key = _core.random_key(0)
    labels, nan_row = core_call("csr_sample_labels", X, weights, 4, non_ref, 3, key)
    assert nan_row == 200 and (labels[:, 200] == -1).all()
    assert (np.delete(labels, 200, axis=1) >= 0).all()


def test_shapes_that_do_not_match_are_refused():
    X, weights, non_ref = problem(50, 10, 3, 2, np.float64)
    with pytest.raises(ValueError, match="columns"):
        core_call("csr_predict_proba", X, np.ascontiguousarray(weights[:, 1:]), 2, non_ref, 3)
    with pytest.raises(ValueError, match="rows"):
        core_call("csr_predict_proba", X, weights, 3, non_ref, 3)
    parts = csr.csr_parts(X)
    with pytest.raises(ValueError, match="indptr"):
        _core.csr_predict_proba(parts.data, parts.indices, parts.indptr[:-1], parts.n, parts.d,
                                weights, 2, non_ref, 1, 3)
    bad = parts.indices.copy()
    bad[3] = parts.d
    with pytest.raises(IndexError):
        _core.csr_predict_proba(parts.data, bad, parts.indptr, parts.n, parts.d, weights, 2,
                                non_ref, 1, 3)


class Stored:
    """What the memory estimate reads of a stored posterior."""

    def __init__(self, m, d_aug, n_classes):
        self.shape, self.dtype, self.n_classes = (m, d_aug), np.float64, n_classes

    def snapshot_bytes(self, factors):
        return 8 * self.shape[0] * self.shape[1] * (self.shape[1] if factors else 1)


@pytest.mark.parametrize("labels", [False, True])
def test_the_memory_estimate_counts_the_non_zeros_not_the_dense_layout(monkeypatch, labels):
    estimates = []
    monkeypatch.setattr(memory, "require_memory", lambda nbytes, what: estimates.append(nbytes))
    n, d = 100_000, 50_000  # dense: 40 GB in float64
    for nnz in (1_000, 201_000):
        X = scipy.sparse.csr_matrix(
            (np.ones(nnz), np.arange(nnz) % d, np.linspace(0, nnz, n + 1).astype(np.int64)),
            shape=(n, d))
        memory.require_csr_prediction_memory(X, Stored(2, 11, 3), 5, labels)
    assert max(estimates) < 2**28
    assert estimates[1] - estimates[0] >= 12 * 200_000  # the CSR copies grow with the entries


def test_a_prediction_lets_other_python_threads_run():
    X, weights, non_ref = problem(20_000, 500, 10, 40, np.float64, density=0.05)
    parts = csr.csr_parts(X)
    assert python_runs_during(
        lambda: _core.csr_predict_proba(*parts, weights, 40, non_ref, 1, 10)) > 1000


def test_ctrl_c_stops_a_prediction_within_a_fraction_of_a_second():
    setup = """
import numpy as np, scipy.sparse
from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import csr
rng = np.random.default_rng(0)
X = csr.csr_parts(scipy.sparse.random_array((200_000, 2_000), density=0.01, format="csr", rng=rng))
S, K = 400, 20
W = rng.normal(size=(S * (K - 1), 2_001))
non_ref = np.arange(1, K)
"""
    words = interrupted_call(setup, "_core.csr_predict_proba(*X, W, S, non_ref, 0, K)", "1")
    assert words[0] == "interrupted", words
    assert float(words[1]) < 0.5
