"""Threads: a process forked after the core has run can use it again."""

import multiprocessing

import numpy as np
import pytest

from veltor_pysdk.models.veltor_softmax import num_threads, set_num_threads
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
        set_num_threads(0)
        assert num_threads() == 1
    finally:
        set_num_threads(saved)
