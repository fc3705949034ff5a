"""Fit, update and prediction on Dask arrays against the in-memory functions
on the same rows: Dask's default scheduler and a two-worker LocalCluster,
chunkings down to one row, bad input (the same errors), a worker killed in
the middle of a fit, and the core's partition calls (checks, the GIL)."""

import os
import signal

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import get_task_stream
from gil import python_runs_during
from interrupting import DASK_ROWS, interrupted_call

from veltor_pysdk.models.veltor_softmax import _core, distributed
from veltor_pysdk.models.veltor_softmax.distributed import rounds
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update


def problem(n, d, K, seed, label_base=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = rng.normal(size=(d + 1, K)) * 1.5
    logits = np.concatenate([X, np.ones((n, 1))], axis=1) @ W
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1) + label_base
    return X, y


def chunked(X, y, rows):
    """X and y as Dask arrays with the given row chunks (an int: that many rows each)."""
    if isinstance(rows, tuple):
        assert sum(rows) == X.shape[0]
    return da.from_array(X, chunks=(rows, -1)), da.from_array(y, chunks=(rows,))


FIT = dict(w_loc=0.1, w_scale=1.5, b_loc=-0.2, b_scale=2.0, rng_seed=0, learning_rate=0.8)

# Each precision's tolerance for the in-memory result: the sums are added in
# another order and the offsets computed afresh, so the numbers agree to
# rounding, amplified a little by the sweeps.
TOLERANCE = {"x64": 1e-9, "x32": 2e-4}


def assert_same_model(got, want, precision):
    for key in ("n_classes", "label_base", "ref_class", "non_ref_classes", "class_counts"):
        np.testing.assert_array_equal(got.params[key], want.params[key], err_msg=key)
    for key in ("beta_mean", "beta_cov_chol"):
        a, b = np.asarray(got.params[key]), np.asarray(want.params[key])
        assert a.dtype == b.dtype and a.shape == b.shape
        tol = TOLERANCE[precision]
        np.testing.assert_allclose(a, b, rtol=tol, atol=tol * np.abs(b).max(), err_msg=key)


@pytest.fixture(params=["x64", "x32"])
def precision(request):
    request.getfixturevalue(request.param)
    return request.param


# (rows, features, classes, label base, row chunks)
CHUNKINGS = [
    (300, 3, 4, 0, 300),
    (300, 3, 4, 1, 64),
    (300, 3, 4, 0, (7, 130, 1, 100, 62)),
    (25, 2, 3, 0, 1),
    (700, 5, 5, 0, (512, 188)),
]


@pytest.mark.parametrize("n, d, K, base, rows", CHUNKINGS)
def test_fit_equals_local(client, precision, n, d, K, base, rows):
    X, y = problem(n, d, K, seed=n + d, label_base=base)
    want = veltor_softmax_fit(X, y, K, base, **FIT, num_steps=3)
    got = distributed.veltor_softmax_fit(
        *chunked(X, y, rows), K, base, **FIT, num_steps=3, client=client
    )
    assert_same_model(got, want, precision)


@pytest.mark.parametrize("grow", [False, True])
@pytest.mark.parametrize("rows", [50, (3, 1, 96, 60), 1])
def test_update_equals_local(client, precision, grow, rows):
    X, y = problem(400, 3, 4, seed=1)
    model = veltor_softmax_fit(X, y, 4, 0, **FIT, num_steps=2)
    X_new, y_new = problem(160 if rows != 1 else 30, 3, 4, seed=2)
    if grow:
        y_new[-2:] = [5, 4]  # two classes more, the last row's first
    want = veltor_softmax_update(model, X_new, y_new)
    got = distributed.veltor_softmax_update(model, *chunked(X_new, y_new, rows), client=client)
    assert got.params["n_classes"] == (6 if grow else 4)
    assert_same_model(got, want, precision)


@pytest.mark.parametrize("num_samples", [1, 5])
def test_a_row_whose_logits_overflow_gets_nan_probabilities_on_dask(precision, num_samples):
    """A block's rows whose logits overflow get NaN probabilities, as the
    in-memory function gives them, and the other rows their own."""
    X, y = problem(60, 3, 4, seed=4)
    model = veltor_softmax_fit(X, y, 4, 0, **FIT, num_steps=2)
    huge = np.finfo(np.float64 if precision == "x64" else np.float32).max
    X[[5, 31]] = [[huge, -huge, huge], [-huge, huge, 0]]
    got = distributed.veltor_softmax_predict_proba(
        model, chunked(X, y, 20)[0], num_samples, 3
    ).compute()
    want = veltor_softmax_predict_proba(model, X, num_samples, 3)
    nan_rows = np.isnan(got).any(axis=1)
    assert nan_rows[5] and set(np.flatnonzero(nan_rows)) <= {5, 31}  # as the weights' signs say
    assert np.isnan(got[nan_rows]).all()
    np.testing.assert_array_equal(np.isnan(want), np.isnan(got))
    eps = np.finfo(want.dtype).eps
    np.testing.assert_allclose(got[~nan_rows], want[~nan_rows], rtol=16 * eps, atol=16 * eps)


@pytest.mark.parametrize("num_samples, seed", [(1, 0), (20, 7)])
@pytest.mark.parametrize("rows", [40, (1, 99, 20), 1])
def test_predict_proba_equals_local(client, precision, num_samples, seed, rows):
    X, y = problem(120 if rows != 1 else 15, 3, 4, seed=3)
    model = veltor_softmax_fit(X, y, 4, 0, **FIT, num_steps=2)
    Xd = chunked(X, y, rows)[0]
    proba = distributed.veltor_softmax_predict_proba(model, Xd, num_samples, seed)
    assert isinstance(proba, da.Array) and proba.chunks == (Xd.chunks[0], (4,))
    got = proba.compute() if client is None else client.compute(proba).result()
    # each block is the local prediction of its rows, the same draws for every block
    blocks = np.cumsum((0,) + Xd.chunks[0])
    per_block = np.concatenate(
        [
            veltor_softmax_predict_proba(model, X[a:b], num_samples, seed)
            for a, b in zip(blocks, blocks[1:])
        ]
    )
    assert got.dtype == per_block.dtype
    np.testing.assert_array_equal(got, per_block)
    # and to rounding the prediction of all the rows at once (the core's
    # vector loop may round a row differently at another place in its block)
    whole = veltor_softmax_predict_proba(model, X, num_samples, seed)
    eps = np.finfo(whole.dtype).eps
    np.testing.assert_allclose(got, whole, rtol=16 * eps, atol=16 * eps)


@pytest.mark.parametrize("native", [np.float32, np.float64])
def test_byte_swapped_rows_give_the_native_result(client, precision, native):
    X, y = problem(90, 3, 3, seed=12)
    X = X.astype(native)

    def results(X):
        Xd, yd = chunked(X, y, 40)
        fitted = distributed.veltor_softmax_fit(Xd, yd, 3, 0, **FIT, num_steps=2, client=client)
        updated = distributed.veltor_softmax_update(fitted, Xd, yd, client=client)
        proba = distributed.veltor_softmax_predict_proba(fitted, Xd, 5, 3)
        proba = proba.compute() if client is None else client.compute(proba).result()
        return [fitted.params["beta_mean"], updated.params["beta_cov_chol"], proba]

    for got, want in zip(results(X.astype(X.dtype.newbyteorder())), results(X)):
        assert got.dtype == want.dtype and got.dtype.isnative
        np.testing.assert_array_equal(got, want)


def test_the_current_client_runs_the_tasks(cluster):
    X, y = problem(200, 2, 3, seed=4)
    Xd, yd = chunked(X, y, 50)
    with cluster.as_current(), get_task_stream(cluster) as stream:
        distributed.veltor_softmax_fit(Xd, yd, 3, 0, **FIT, num_steps=1)
    assert any("partition_sums" in str(task["key"]) for task in stream.data)


def local_error(call):
    with pytest.raises(Exception) as caught:
        call()
    return type(caught.value), str(caught.value)


def bad_fit_inputs():
    X, y = problem(60, 2, 3, seed=5)
    X_nan = X.copy()
    X_nan[41, 1] = np.nan
    y_float = y.astype(float)
    y_float[3] = np.inf
    return {
        "nan in X": (X_nan, y, 3),
        "infinite label": (X, y_float, 3),
        "label above n_classes": (X, y, 2),
        "negative label": (X, y - 1, 3),
        "one class": (X, y, 1),
        "rows differ": (X, y[:-1], 3),
        "y 2-d": (X, y[:, None], 3),
        "no rows": (X[:0], y[:0], 3),
        "complex X": (X.astype(complex), y, 3),
    }


@pytest.mark.parametrize("case", list(bad_fit_inputs()))
def test_fit_refuses_what_the_local_fit_refuses(client, case):
    X, y, K = bad_fit_inputs()[case]
    want = local_error(lambda: veltor_softmax_fit(X, y, K, 0, **FIT, num_steps=1))
    rows = 20 if y.ndim == 1 and y.shape[0] == X.shape[0] and X.shape[0] else -1
    Xd = da.from_array(X, chunks=(rows, -1))
    yd = da.from_array(y, chunks=(rows,) + (-1,) * (y.ndim - 1))
    got = local_error(
        lambda: distributed.veltor_softmax_fit(Xd, yd, K, 0, **FIT, num_steps=1, client=client)
    )
    assert got == want


def test_update_refuses_what_the_local_update_refuses(client):
    X, y = problem(60, 2, 3, seed=6)
    model = veltor_softmax_fit(X, y, 3, 0, **FIT, num_steps=1)
    for X_bad, y_bad in [(X[:, :1], y), (X, y - 1), (np.where(X > 2, np.inf, X), y)]:
        want = local_error(lambda: veltor_softmax_update(model, X_bad, y_bad))
        got = local_error(
            lambda: distributed.veltor_softmax_update(
                model, *chunked(X_bad, y_bad, 25), client=client
            )
        )
        assert got == want


def test_unknown_chunk_sizes_and_unlike_chunks_are_refused():
    X, y = problem(60, 2, 3, seed=7)
    Xd, yd = chunked(X, y, 20)
    keep = da.from_array(np.arange(60) % 3 != 0, chunks=20)
    with pytest.raises(ValueError, match="unknown chunk sizes"):
        distributed.veltor_softmax_fit(Xd[keep], yd[keep], 3, 0, **FIT, num_steps=1)
    with pytest.raises(ValueError, match="chunked alike along the rows"):
        distributed.veltor_softmax_fit(Xd, yd.rechunk(30), 3, 0, **FIT, num_steps=1)
    model = veltor_softmax_fit(X, y, 3, 0, **FIT, num_steps=1)
    with pytest.raises(ValueError, match="unknown chunk sizes"):
        distributed.veltor_softmax_predict_proba(model, Xd[keep], 1, 0)


@pytest.mark.parametrize(
    "x_shape, y_rows",
    [((19, 2), 20), ((20, 3), 20), ((20, 2), 19)],
    ids=["X block short of a row", "X block with a column more", "y block short of a label"],
)
def test_blocks_that_compute_other_shapes_than_declared_are_refused(x_shape, y_rows):
    # a block built from a delayed value is trusted to have its declared
    # shape; one that does not must not have its rows paired with other labels
    X, y = problem(60, 2, 3, seed=7)
    make = dask.delayed(lambda a: a, pure=True)
    block = np.c_[X[20:40], X[20:40]][: x_shape[0], : x_shape[1]]
    odd_x = da.from_delayed(make(block), (20, 2), X.dtype)
    odd_y = da.from_delayed(make(y[20 : 20 + y_rows]), (20,), y.dtype)
    Xd = da.concatenate([da.from_array(X[:20]), odd_x, da.from_array(X[40:])])
    yd = da.concatenate([da.from_array(y[:20]), odd_y, da.from_array(y[40:])])
    with pytest.raises(ValueError, match=r"a partition holds X of shape \(.*declared"):
        distributed.veltor_softmax_fit(Xd, yd, 3, 0, **FIT, num_steps=1)


def test_a_killed_worker_changes_nothing(cluster, monkeypatch, x64):
    X, y = problem(2000, 4, 4, seed=8)
    Xd, yd = chunked(X, y, 250)
    undisturbed = distributed.veltor_softmax_fit(Xd, yd, 4, 0, **FIT, num_steps=3, client=cluster)

    calls = []
    class_sums = rounds.class_sums
    before = set(cluster.run(os.getpid).values())

    def kill_at_third_round(*args):
        calls.append(None)
        if len(calls) == 3:
            os.kill(min(before), signal.SIGKILL)
        return class_sums(*args)

    monkeypatch.setattr(rounds, "class_sums", kill_at_third_round)
    disturbed = distributed.veltor_softmax_fit(Xd, yd, 4, 0, **FIT, num_steps=3, client=cluster)
    assert len(calls) == 9
    for key in ("beta_mean", "beta_cov_chol", "class_counts"):
        np.testing.assert_array_equal(disturbed.params[key], undisturbed.params[key])
    cluster.wait_for_workers(2, timeout=60)
    assert min(before) not in set(cluster.run(os.getpid).values())  # a new worker took its place


def core_case(**change):
    """Arguments of _core.partition_statistics for 300 rows of 3 features, with `change`."""
    X, y = problem(300, 3, 4, seed=10)
    args = dict(
        blocked=_core.blocked_rows(X),
        n=300,
        labels=y.astype(np.int64),
        logits=_core.PartitionLogits64(),
        beta_mean=np.zeros((3, 4)),
        i=0,
        target=1,
        S=np.eye(4),
    )
    args.update(change)
    return args


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(n=321, labels=np.zeros(321, np.int64)), ValueError, "values cannot hold"),
        (dict(n=-1), ValueError, "the labels have shape"),
        (dict(labels=np.zeros(299, np.int64)), ValueError, "the labels have shape"),
        (dict(i=3), IndexError, "class row 3 is out of range"),
        (dict(i=-1), IndexError, "class row -1 is out of range"),
        (dict(S=np.eye(3)), ValueError, "the covariance has shape"),
        (dict(beta_mean=np.zeros((3, 0))), ValueError, "at least one column"),
        (dict(beta_mean=np.zeros((3, 5)), S=np.eye(5)), ValueError, "values cannot hold"),
    ],
)
def test_the_core_refuses_a_partition_that_does_not_fit(change, error, message):
    with pytest.raises(error, match=message):
        _core.partition_statistics(**core_case(**change))


def test_the_sweeps_refuse_statistics_that_do_not_fit():
    sweeps = _core.PartitionedSweeps64.fit(4, np.array([1, 2], np.int64), 0, 1, 0, 1, 1.0)
    with pytest.raises(IndexError, match="out of range"):
        sweeps.covariance(2)
    with pytest.raises(ValueError, match="statistics of shapes"):
        sweeps.step(0, 1, np.zeros((3, 3)), np.zeros(3))
    with pytest.raises(ValueError, match="learning_rate"):
        _core.PartitionedSweeps64.fit(4, np.array([1], np.int64), 0, 1, 0, 1, 2.0)
    gram = np.zeros((4, 4))
    gram[0, 0] = -10.0  # a precision that is not positive definite
    with pytest.raises(np.linalg.LinAlgError, match="class 1, sweep 3"):
        sweeps.step(0, 3, gram, np.zeros(4))


def test_a_partition_s_statistics_release_the_gil():
    X, y = problem(200_000, 32, 10, seed=11)
    blocked, kept = _core.blocked_rows(X), _core.PartitionLogits64()

    def rounds():
        for k in range(4):  # a class moved between rounds
            means = np.zeros((9, 33))
            means[k] = 0.1
            _core.partition_statistics(blocked, 200_000, y, kept, means, k, k + 1, np.eye(33))

    assert python_runs_during(rounds) > 1000


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_a_fit_on_the_default_scheduler():
    # 500 sweeps would take minutes; Ctrl-C after a second stops the rounds
    # within one, and the partitions' kept logits are dropped.
    word, latency, kept = interrupted_call(
        "from veltor_pysdk.models.veltor_softmax import distributed\n"
        "from veltor_pysdk.models.veltor_softmax.distributed import rounds" + DASK_ROWS,
        "distributed.veltor_softmax_fit(Xd, yd, 10, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 500)",
        "len(rounds.KEPT_LOGITS)",
    )
    assert word == "interrupted" and float(latency) < 2.0 and kept == "0"
