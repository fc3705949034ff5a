"""Threads: none outlives a call, and a process forked after the core has run
can use it again."""

import multiprocessing
import os

import numpy as np
import pytest

from veltor_pysdk.models.veltor_softmax import _core, num_threads, set_num_threads
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit


def _fit_sum(X, y):
    model = veltor_softmax_fit(X, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)
    return float(model.params["beta_mean"].sum())


def _child(X, y, queue):
    queue.put(_fit_sum(X, y))


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="needs fork")
def test_a_forked_child_can_fit_after_the_parent_did():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(5000, 6))
    y = rng.integers(0, 3, 5000)
    parent = _fit_sum(X, y)  # runs the parallel loops in the parent first
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_child, args=(X, y, queue))
    child.start()
    child.join(60)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child hung in the core")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == parent


def test_thread_count_setting_round_trips():
    saved = num_threads()
    try:
        set_num_threads(3)
        assert num_threads() == 3
        set_num_threads(np.int64(1))
        assert num_threads() == 1
        set_num_threads(-1)  # every CPU available, as joblib counts
        assert num_threads() == _core.available_cpus()
    finally:
        set_num_threads(saved)


def _os_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_no_core_thread_outlives_a_fit_even_a_failing_one(x64):
    # Several pieces of rows, so that the sweeps run on a team of threads; the
    # scaled X overflows x x^T in the first class step, which then fails.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(4096, 4))
    y = rng.integers(0, 3, 4096)
    saved = num_threads()
    try:
        set_num_threads(2)
        before = _os_threads()
        first = _fit_sum(X, y)
        assert _os_threads() == before
        with pytest.raises(np.linalg.LinAlgError):
            _fit_sum(X * 1e160, y)
        assert _os_threads() == before
        assert _fit_sum(X, y) == first
    finally:
        set_num_threads(saved)
