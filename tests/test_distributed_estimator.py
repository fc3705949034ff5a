"""VeltorSoftmaxClassifier on Dask arrays against the same estimator on the
same rows in memory: plain sweeps to 1e-9 in float64 (both covariances, row
weights, several chunkings, Dask's default scheduler and a two-worker
LocalCluster), the accelerated solver within its tolerance, partial_fit
streaming chunks (with forgetting), and bad input."""


import contextlib

import dask.array as da
import numpy as np
import pytest

pytest.importorskip("sklearn")

from interrupting import DASK_ROWS, interrupted_call  # noqa: E402

from veltor_pysdk.models.veltor_softmax import _core, distributed  # noqa: E402
from veltor_pysdk.models.veltor_softmax.distributed import rounds  # noqa: E402
from veltor_pysdk.models.veltor_softmax.distributed.rows import partition_hessian  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

LABELS = np.array(["ant", "bee", "cat", "dog"])


def problem(n, d, K, seed):
    """Rows of K overlapping classes labelled by strings."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = rng.normal(size=(d + 1, K)) * 1.5
    logits = np.concatenate([X, np.ones((n, 1))], axis=1) @ W
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, LABELS[y]


def on_dask(rows, *arrays):
    """The arrays as Dask arrays cut alike by rows (an int: that many rows
    each); Dask arrays as they are."""
    return [
        a if a is None or isinstance(a, da.Array)
        else da.from_array(a, chunks=(rows,) + (-1,) * (a.ndim - 1))
        for a in arrays
    ]


def unknown_row_counts(*arrays):
    """The arrays on Dask, each row kept by a mask Dask has not computed:
    their row chunks are of unknown size."""
    keep = da.ones(arrays[0].shape[0], dtype=bool, chunks=30)
    return tuple(on_dask(30, a)[0][keep] for a in arrays)


def relative_error(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return float(np.max(np.abs(got - want)) / np.max(np.abs(want)))


def assert_same_fit(got, want, tol):
    np.testing.assert_array_equal(got.classes_, want.classes_)
    assert got.n_features_in_ == want.n_features_in_
    for key in ("n_classes", "ref_class", "non_ref_classes", "class_counts", "num_steps"):
        np.testing.assert_array_equal(got.model_.params[key], want.model_.params[key], key)
    for key in ("beta_mean", "beta_cov_chol"):
        a, b = got.model_.params[key], want.model_.params[key]
        assert a.dtype == b.dtype and a.shape == b.shape
        assert relative_error(a, b) < tol, key


def means(est):
    return est.model_.params["beta_mean"]


def sds(est):
    L = est.model_.params["beta_cov_chol"]
    return np.sqrt(np.einsum("kij,kij->ki", L, L))


def weights_for(n, seed):
    w = np.random.default_rng(seed).uniform(0.0, 3.0, size=n)
    w[::7] = 0.0  # rows removed
    return w


# (covariance, row chunks, weighted, learning_rate)
SWEEP_CASES = [
    ("vi", 300, False, 1.0),
    ("vi", 64, True, 0.7),
    ("laplace", (7, 130, 1, 100, 62), True, 1.0),
    ("laplace", 45, False, 0.8),
]


@pytest.mark.parametrize("covariance, rows, weighted, learning_rate", SWEEP_CASES)
def test_plain_sweeps_equal_in_memory(client, covariance, rows, weighted, learning_rate):
    X, y = problem(300, 3, 4, seed=1)
    w = weights_for(300, seed=2) if weighted else None
    params = dict(
        solver="sweeps", tol=0, max_iter=12, covariance=covariance, w_scale=1.5,
        b_scale=2.0, w_loc=0.1, learning_rate=learning_rate,
    )
    want = VeltorSoftmaxClassifier(**params).fit(X, y, sample_weight=w)
    Xd, yd = on_dask(rows, X, y)
    if isinstance(rows, tuple):
        Xd, yd = Xd.rechunk((rows, -1)), yd.rechunk((rows,))
    wd = None if w is None else da.from_array(w, chunks=50)  # cut unlike X: rechunked
    got = VeltorSoftmaxClassifier(**params)
    if client is None:
        got.fit(Xd, yd, sample_weight=wd)
    else:
        with client.as_current():
            got.fit(Xd, yd, sample_weight=wd)
    assert_same_fit(got, want, 1e-9)
    assert got.n_iter_ == want.n_iter_ == 12
    np.testing.assert_allclose(got.predict_proba(X), want.predict_proba(X), rtol=1e-9)


def test_per_class_laplace_equals_in_memory(monkeypatch):
    """Above JOINT_MAX coordinates each class's Hessian block is inverted
    alone; the partitions then send only those blocks."""
    from veltor_pysdk.models.veltor_softmax.engine import laplace

    X, y = problem(300, 3, 4, seed=18)
    w = weights_for(300, seed=19)
    params = dict(solver="sweeps", tol=0, max_iter=8, covariance="laplace")
    joint = VeltorSoftmaxClassifier(**params).fit(X, y, sample_weight=w)
    monkeypatch.setattr(laplace, "JOINT_MAX", 0)
    want = VeltorSoftmaxClassifier(**params).fit(X, y, sample_weight=w)
    got = VeltorSoftmaxClassifier(**params).fit(*on_dask(70, X, y), sample_weight=on_dask(70, w)[0])
    assert_same_fit(got, want, 1e-9)
    # the per-class variances are smaller than the joint ones: the other path ran
    assert np.all(sds(got) <= sds(joint) * (1 + 1e-12)) and np.any(sds(got) < 0.99 * sds(joint))


def test_float32_equals_in_memory():
    X, y = problem(400, 4, 3, seed=3)
    params = dict(solver="sweeps", tol=0, max_iter=10, dtype="float32")
    want = VeltorSoftmaxClassifier(**params).fit(X, y)
    got = VeltorSoftmaxClassifier(**params).fit(*on_dask(100, X, y))
    assert got.model_.params["beta_mean"].dtype == np.float32
    assert_same_fit(got, want, 2e-4)


@pytest.mark.parametrize("covariance", ["vi", "laplace"])
def test_accelerated_solver_reaches_the_same_fixed_point(covariance):
    """Without the Newton step on Dask the accelerated solver takes other
    steps, but it stops within the tolerance of the same fixed point."""
    X, y = problem(500, 3, 4, seed=4)
    w = weights_for(500, seed=5)
    tol = 1e-6
    exact = VeltorSoftmaxClassifier(solver="sweeps", tol=1e-12, max_iter=5000)
    exact.fit(X, y, sample_weight=w)
    want = VeltorSoftmaxClassifier(tol=tol, covariance=covariance).fit(X, y, sample_weight=w)
    got = VeltorSoftmaxClassifier(tol=tol, covariance=covariance)
    got.fit(*on_dask(128, X, y, w)[:2], sample_weight=on_dask(128, w)[0])
    assert got.converged_ and want.converged_
    fixed_point = exact.model_.params["beta_mean"]
    assert relative_error(means(got), fixed_point) < 10 * tol
    assert relative_error(means(got), means(want)) < 20 * tol
    # the covariances at nearly the same means are nearly the same
    chol = "beta_cov_chol"
    assert relative_error(got.model_.params[chol], want.model_.params[chol]) < 1e-3


@pytest.mark.parametrize("forgetting, covariance", [(1.0, "laplace"), (0.8, "vi")])
def test_partial_fit_streams_as_in_memory(client, forgetting, covariance):
    X, y = problem(450, 3, 4, seed=6)
    w = weights_for(450, seed=7)
    params = dict(solver="sweeps", tol=0, max_iter=8, forgetting=forgetting, covariance=covariance)
    want, got = VeltorSoftmaxClassifier(**params), VeltorSoftmaxClassifier(**params)
    for k, (a, b) in enumerate([(0, 150), (150, 300), (300, 450)]):
        want.partial_fit(X[a:b], y[a:b], classes=LABELS, sample_weight=w[a:b])
        Xd, yd, wd = on_dask(40 + 10 * k, X[a:b], y[a:b], w[a:b])
        if client is None:
            got.partial_fit(Xd, yd, classes=LABELS, sample_weight=wd)
        else:
            with client.as_current():
                got.partial_fit(Xd, yd, classes=LABELS, sample_weight=wd)
        assert_same_fit(got, want, 1e-9)


def test_partial_fit_grows_classes_as_in_memory(client):
    """Without classes=, a later batch's labels add classes on Dask as in
    memory ('ant' sorts before the first batch's 'bee' and 'cat', renaming
    them; 'dog' after): the same classes, record and carried state."""
    X, y = problem(450, 3, 4, seed=9)
    params = dict(solver="sweeps", tol=0, max_iter=8)
    first = np.flatnonzero(np.isin(y, ["bee", "cat"]))[:150]
    batches = [(X[first], y[first]), (X[300:], y[300:])]
    want, got = VeltorSoftmaxClassifier(**params), VeltorSoftmaxClassifier(**params)
    for k, (Xb, yb) in enumerate(batches):
        want.partial_fit(Xb, yb)
        Xd, yd = on_dask(40 + 10 * k, Xb, yb)
        with client.as_current() if client is not None else contextlib.nullcontext():
            got.partial_fit(Xd, yd)
        assert_same_fit(got, want, 1e-9)
        np.testing.assert_array_equal(got.carried_state_.classes, want.carried_state_.classes)
        for name in ("precision", "hessian", "pg_precision", "counts", "sums", "squares",
                     "start_v"):
            a, b = getattr(got.carried_state_, name), getattr(want.carried_state_, name)
            assert a.shape == b.shape and relative_error(a, b) < 1e-9, name
    np.testing.assert_array_equal(got.classes_, LABELS)


def test_dask_and_memory_batches_mix():
    """An estimator fitted on Dask arrays goes on with rows in memory, and
    the other way round, as one kept in memory throughout."""
    X, y = problem(300, 3, 4, seed=8)
    params = dict(solver="sweeps", tol=0, max_iter=6)
    want = VeltorSoftmaxClassifier(**params).fit(X[:200], y[:200]).partial_fit(X[200:], y[200:])
    got = VeltorSoftmaxClassifier(**params).fit(*on_dask(64, X[:200], y[:200]))
    got.partial_fit(X[200:], y[200:])
    assert_same_fit(got, want, 1e-9)
    back = VeltorSoftmaxClassifier(**params).fit(X[:200], y[:200])
    back.partial_fit(*on_dask(33, X[200:], y[200:]))
    assert_same_fit(back, want, 1e-9)


OVERCONFIDENT = "ignore::veltor_pysdk.models.veltor_softmax.estimator.OverconfidenceWarning"


@pytest.mark.filterwarnings(OVERCONFIDENT)
def test_exact_offsets_matter_where_a_class_is_certain(monkeypatch):
    """On rows where a class is all but certain the partitions' statistics
    need the sweeper's exact offsets: with them the fit is the in-memory
    estimator's, with the batch fit's offsets it is not."""
    rng = np.random.default_rng(9)
    X = rng.normal(size=(200, 2)) * 12.0  # far apart classes: p near 1
    y = LABELS[:3][np.argmax(X @ rng.normal(size=(2, 3)) * 3.0, axis=1)]
    params = dict(solver="sweeps", tol=0, max_iter=20, covariance="vi", w_scale=10.0)
    want = VeltorSoftmaxClassifier(**params).fit(X, y)
    got = VeltorSoftmaxClassifier(**params).fit(*on_dask(50, X, y))
    assert_same_fit(got, want, 1e-9)
    class_sums = rounds.class_sums
    monkeypatch.setattr(
        rounds,
        "class_sums",
        lambda *args, exact_offsets, **kw: class_sums(*args, exact_offsets=False, **kw),
    )
    batch_offsets = VeltorSoftmaxClassifier(**params).fit(*on_dask(50, X, y))
    assert relative_error(means(batch_offsets), means(want)) > 1e-3


def test_predictions_on_dask_rows_are_computed():
    """Predictions take a Dask array as rows in memory: computed, then the
    in-memory predictions."""
    X, y = problem(200, 3, 4, seed=17)
    est = VeltorSoftmaxClassifier(max_iter=50).fit(*on_dask(64, X, y))
    Xd = on_dask(64, X)[0]
    proba = est.predict_proba(Xd)
    assert isinstance(proba, np.ndarray)
    np.testing.assert_array_equal(proba, est.predict_proba(X))
    np.testing.assert_array_equal(est.predict(Xd), est.predict(X))


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_a_fit_and_leaves_the_estimator():
    # 500 sweeps would take minutes; Ctrl-C after a second stops the rounds
    # within one, drops the partitions' kept logits and leaves the
    # estimator unfitted.
    word, latency, kept, fitted = interrupted_call(
        "from veltor_pysdk.models.veltor_softmax.distributed import rounds\n"
        "from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier\n"
        'est = VeltorSoftmaxClassifier(solver="sweeps", tol=0, max_iter=500)' + DASK_ROWS,
        "est.fit(Xd, yd)",
        'len(rounds.KEPT_LOGITS), hasattr(est, "model_")',
    )
    assert word == "interrupted" and float(latency) < 2.0 and kept == "0" and fitted == "False"


@pytest.mark.parametrize("cleanup", ["client closed", "fails"])
@pytest.mark.parametrize("call", ["estimator", "function"])
def test_a_failed_round_raises_its_own_error_whatever_the_cleanup_does(
    monkeypatch, call, cleanup
):
    """A round that fails (its Client closed in the middle of the fit, say)
    raises its error, not one from dropping the partitions' kept logits
    afterwards: with the Client closed they are dropped in this process
    only (its workers live here), and a cleanup that fails does not take the
    round's error's place. The estimator stays unfitted."""
    from distributed import Client, LocalCluster

    X, y = problem(200, 3, 3, seed=18)
    Xd, yd = on_dask(50, X, y)
    kept = set(rounds.KEPT_LOGITS)
    client = None
    class_sums = rounds.class_sums
    calls = []

    def round_that_fails_third(*args, **kwargs):
        calls.append(None)
        if len(calls) == 3:
            if client is not None:
                client.close()
            raise RuntimeError("the round was cancelled")
        return class_sums(*args, **kwargs)

    def failing_cleanup(fit):
        raise ConnectionError("the workers cannot be reached")

    monkeypatch.setattr(rounds, "class_sums", round_that_fails_third)
    if cleanup == "fails":
        monkeypatch.setattr(rounds, "forget_logits", failing_cleanup)
    est = VeltorSoftmaxClassifier(solver="sweeps", max_iter=10)
    with contextlib.ExitStack() as stack:
        if cleanup == "client closed":
            cluster = stack.enter_context(
                LocalCluster(
                    n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0"
                )
            )
            # not entered as a context: a Client closed inside its with
            # block stays Dask's scheduler after it
            client = Client(cluster)
            stack.callback(client.close)
        with pytest.raises(RuntimeError, match="the round was cancelled"):
            if call == "estimator":
                est.fit(Xd, yd)
            else:
                labels = on_dask(50, np.searchsorted(LABELS, y))[0]
                distributed.veltor_softmax_fit(Xd, labels, 3, 0, 0.0, 1.0, 0.0, 5.0, 0, 1.0, 10)
    assert len(calls) == 3 and not hasattr(est, "model_")
    monkeypatch.undo()
    left = set(rounds.KEPT_LOGITS) - kept
    assert not left or cleanup == "fails"
    for fit, _ in left:
        rounds.forget_logits(fit)


# ---------------------------------------------------------------------------
# The core's new calls
# ---------------------------------------------------------------------------


def test_partition_statistics_weights_scale_rows():
    """Weight 2 is the row given twice, weight 0 the row removed (to rounding)."""
    rng = np.random.default_rng(10)
    X = rng.normal(size=(40, 3))
    labels = rng.integers(0, 3, size=40).astype(np.int64)
    means = rng.normal(size=(2, 4)) * 0.3
    S = np.eye(4) * 0.5
    w = np.where(np.arange(40) < 10, 2.0, 1.0)
    w[35:] = 0.0

    def sums(X, labels, weights):
        blocked = _core.blocked_rows(np.ascontiguousarray(X))
        return _core.partition_statistics(
            blocked, X.shape[0], labels, _core.PartitionLogits64(), means, 1, 2, S, weights
        )

    weighted = sums(X, labels, w)
    twice = np.r_[0:35, 0:10]
    repeated = sums(X[twice], labels[twice], None)
    for a, b in zip(weighted, repeated):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones(5), "weights have shape"),
        (np.array([1.0, -1.0, 1.0, 1.0]), "non-negative"),
        (np.array([1.0, np.nan, 1.0, 1.0]), "finite"),
    ],
)
def test_partition_statistics_refuses_bad_weights(weights, message):
    X = np.ones((4, 2))
    blocked = _core.blocked_rows(X)
    with pytest.raises(ValueError, match=message):
        _core.partition_statistics(
            blocked, 4, np.zeros(4, dtype=np.int64), _core.PartitionLogits64(), np.zeros((1, 3)),
            0, 0, np.eye(3), weights,
        )


def test_class_step_with_prior_is_the_gaussian_posterior():
    """The step from summed statistics against a NumPy transcription:
    precision P0 + G, mean (P0 + G)^{-1} (P0 m0 + r), damped by alpha."""
    rng = np.random.default_rng(11)
    d = 3
    A = rng.normal(size=(d, d))
    P0 = A @ A.T + np.eye(d)
    m0 = rng.normal(size=d)
    B = rng.normal(size=(20, d))
    G = B.T @ B
    r = rng.normal(size=d)
    mean, S = rng.normal(size=d), np.eye(d) * 0.3
    alpha = 0.6
    got_mean, got_S = _core.class_step_with_prior(
        m0, P0, np.tril(G), r, mean, S, alpha
    )
    cov = np.linalg.inv(P0 + G)
    new_mean = cov @ (P0 @ m0 + r)
    np.testing.assert_allclose(got_mean, (1 - alpha) * mean + alpha * new_mean, rtol=1e-12)
    np.testing.assert_allclose(got_S, (1 - alpha) * S + alpha * cov, rtol=1e-12)
    with pytest.raises(ValueError, match="augmented features"):
        _core.class_step_with_prior(m0[:2], P0, G, r, mean, S, alpha)
    empty, square = np.zeros(0), np.zeros((0, 0))
    with pytest.raises(ValueError, match="at least one coefficient"):
        _core.class_step_with_prior(empty, square, square, empty, empty, square, alpha)


@pytest.mark.parametrize("joint", [True, False])
def test_factors_from_a_summed_hessian(joint):
    """The Hessian's parts over two halves of the rows, added with the prior,
    give the in-memory Laplace factors."""
    from veltor_pysdk.models.veltor_softmax.engine import laplace

    X, y = problem(120, 3, 4, seed=12)
    mean = np.random.default_rng(13).normal(size=(3, 4)) * 0.5
    prec = np.tile(np.diag([1.0, 2.0, 0.5, 0.25]), (3, 1, 1))
    want = laplace.covariance_factors(X, mean, None, prec, joint=joint)
    parts = [
        partition_hessian(X[a:b], None, mean, joint)
        for a, b in [(0, 50), (50, 120)]
    ]
    H = parts[0] + parts[1]
    for i in range(3):
        H[i * 4 : (i + 1) * 4, (slice(i * 4, (i + 1) * 4) if joint else slice(None))] += prec[i]
    got = _core.laplace_factors_from_hessian64(H, 3, 4, joint)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)
    with pytest.raises(ValueError, match="must have shape"):
        _core.laplace_factors_from_hessian64(H[:-1], 3, 4, joint)


# ---------------------------------------------------------------------------
# Bad input
# ---------------------------------------------------------------------------


def test_auto_scale_is_refused():
    X, y = problem(100, 2, 3, seed=14)
    with pytest.raises(ValueError, match="choose a scale"):
        VeltorSoftmaxClassifier(w_scale="auto").fit(*on_dask(50, X, y))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda X, y, w: (np.where(np.arange(100)[:, None] == 70, np.nan, X), y, w), "finite"),
        (lambda X, y, w: (X, y, -w), "Negative"),
        (lambda X, y, w: (X, y, 0 * w), "Sample weights must contain at least one non-zero"),
        (lambda X, y, w: (*unknown_row_counts(X, y), w), "X has unknown chunk sizes"),
        (lambda X, y, w: (X, y, w[:-1]), "sample_weight.shape"),
        (lambda X, y, w: (X, np.full(y.shape, "ant"), w), "at least 2 classes"),
        # labels of mixed types, which cannot be sorted together: as in memory
        (
            lambda X, y, w: (X, np.array([1, "ant", 2.5] * 34, dtype=object)[:100], w),
            "Unknown label type",
        ),
        (lambda X, y, w: (X[:, 0], y, w), "2D"),
    ],
)
def test_bad_input_raises_and_leaves_the_estimator(change, message):
    X, y = problem(100, 2, 3, seed=15)
    w = np.ones(100)
    est = VeltorSoftmaxClassifier(max_iter=3)
    X2, y2, w2 = change(X, y, w)
    with pytest.raises(ValueError, match=message):
        est.fit(*on_dask(30, X2, y2), sample_weight=on_dask(30, w2)[0])
    assert not hasattr(est, "model_")


@pytest.mark.parametrize(
    "weight, message",
    [
        (1e-300, r"no weight that float32 can hold: the largest, 1e-300,"),
        (1e300, r"too large for float32 \(the largest is 1e\+300\)"),
    ],
)
def test_weights_float32_cannot_hold_are_refused_as_in_numpy(weight, message):
    """Positive finite weights that float32 rounds to zero or to infinity are
    refused for what they are, with or without Dask (not as weights all zero
    or non-finite as given)."""
    X, y = problem(100, 2, 3, seed=15)
    w = np.full(100, weight)
    for data in ((X, y, w), (*on_dask(30, X, y), on_dask(30, w)[0])):
        est = VeltorSoftmaxClassifier(dtype="float32")
        with pytest.raises(ValueError, match=message):
            est.fit(*data[:2], sample_weight=data[2])
        assert not hasattr(est, "model_")


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_partial_fit_names_an_unknown_label_and_checks_features_and_weights():
    X, y = problem(100, 2, 3, seed=16)
    est = VeltorSoftmaxClassifier(max_iter=3).partial_fit(*on_dask(40, X, y), classes=LABELS[:3])
    before = est.model_
    y_bad = y.copy()
    y_bad[55] = "eel"
    with pytest.raises(ValueError, match="eel"):
        est.partial_fit(*on_dask(40, X, y_bad))
    with pytest.raises(ValueError, match="3 features"):
        est.partial_fit(*on_dask(40, np.ones((10, 3)), y[:10]))
    with pytest.raises(ValueError, match="at least one non-zero"):
        est.partial_fit(*on_dask(40, X, y), sample_weight=on_dask(40, np.zeros(100))[0])
    assert est.model_ is before
