"""Threads: results do not depend on the thread count, the GIL is released
while the core computes, several Python threads can call at once, no core
thread outlives a call, a process forked after the core has run can use it
again, a call uses no more threads than its work and the CPUs allow, and
another thread changing a record meanwhile cannot crash it."""

import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from gil import python_runs_during
from learning_helpers import dtype, problem, threads  # noqa: F401  (fixtures)
from posterior_models import model, record

from veltor_pysdk.models.veltor_softmax import (
    _core,
    inference,
    learning,
    num_threads,
    set_num_threads,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update


def _posterior(m):
    return [m.params["beta_mean"], m.params["beta_cov_chol"]]


def _fitted():
    X, y = problem(300, 6, 4, seed=11)
    return veltor_softmax_fit(X, y, 4, 0, 0.0, 1.0, 0.0, 1.0, 0, 0.7, 2)


# Calls over enough rows (or samples) for several pieces of work, each giving
# a list of arrays. X has dozens of row blocks.
_X, _Y = problem(5000, 6, 4, seed=9)
_REC = record(n_classes=5, n_features=6, seed=3)
_XA = np.hstack([_X, np.ones((5000, 1))])
CALLS = {
    "fit": lambda: _posterior(veltor_softmax_fit(_X, _Y, 4, 0, 0.0, 1.0, 0.0, 1.0, 0, 0.7, 3)),
    "update": lambda: _posterior(veltor_softmax_update(_fitted(), _X[:4000], _Y[:4000] + 1)),
    "binary update": lambda: list(
        learning._pg_binary_update(
            _XA, (_Y == 1).astype(float), _Y / 4.0, np.zeros(7), np.eye(7), np.ones(7), np.eye(7)
        )
    ),
    "predict_proba S=1": lambda: [inference.veltor_softmax_predict_proba(model(_REC), _X, 1, 0)],
    "predict_proba S=9": lambda: [inference.veltor_softmax_predict_proba(model(_REC), _X, 9, 4)],
    "predict_samples": lambda: [inference.veltor_softmax_predict_samples(model(_REC), _X, 9, 4)],
    "weight draws": lambda: [
        _core.draw_weights(_REC["beta_mean"], _REC["beta_cov_chol"], _core.random_key(8), 3000)
    ],
}


@pytest.mark.parametrize("call", CALLS)
def test_results_do_not_depend_on_the_thread_count(call, dtype, threads):
    results = []
    for count in (1, 2, 3, 1):
        threads(count)
        results.append(CALLS[call]())
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes()


# Calls that take a while: the main thread must keep running Python meanwhile.
_WIDE_X, _WIDE_Y = problem(20_000, 32, 10, seed=2)
_WIDE_REC = record(n_classes=10, n_features=32)
LONG_CALLS = {
    "fit": lambda: veltor_softmax_fit(_WIDE_X, _WIDE_Y, 10, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3),
    "update": lambda: veltor_softmax_update(
        veltor_softmax_fit(_WIDE_X[:500], _WIDE_Y[:500], 10, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3),
        _WIDE_X,
        _WIDE_Y,
    ),
    "binary update": lambda: learning._pg_binary_update(
        np.hstack([_WIDE_X, np.ones((20_000, 1))]),
        (_WIDE_Y == 1).astype(float),
        np.zeros(20_000),
        np.zeros(33),
        np.eye(33),
        np.zeros(33),
        np.eye(33),
    ),
    "predict_proba": lambda: inference.veltor_softmax_predict_proba(
        model(_WIDE_REC), _WIDE_X, 60, 0
    ),
    "predict_samples": lambda: inference.veltor_softmax_predict_samples(
        model(_WIDE_REC), _WIDE_X, 60, 0
    ),
}


@pytest.mark.parametrize("call", LONG_CALLS)
def test_the_gil_is_released_while_the_core_computes(call):
    assert python_runs_during(LONG_CALLS[call]) > 1000


def test_several_python_threads_call_at_once_and_get_their_own_results(x64):
    # Four threads each run a fit, an update and the predictions on their own
    # data, twice over, all at the same time; each gets what it gets alone.
    def work(seed):
        X, y = problem(2000, 5, 4, seed=seed)
        fitted = veltor_softmax_fit(X, y, 4, 0, 0.0, 1.0, 0.0, 1.0, 0, 0.8, 2)
        updated = veltor_softmax_update(fitted, X[:500], (y[:500] + seed) % 5)
        return (
            _posterior(fitted)
            + _posterior(updated)
            + [
                inference.veltor_softmax_predict_proba(updated, X, 7, seed),
                inference.veltor_softmax_predict_samples(updated, X, 3, seed),
            ]
        )

    alone = {seed: work(seed) for seed in range(4)}
    together = {}
    failures = []

    def run(seed):
        try:
            for _ in range(2):
                together.setdefault(seed, []).append(work(seed))
        except BaseException as error:  # noqa: BLE001  (reported below)
            failures.append(error)

    workers = [threading.Thread(target=run, args=(seed,)) for seed in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures
    for seed, runs in together.items():
        for result in runs:
            for a, b in zip(alone[seed], result):
                assert a.tobytes() == b.tobytes()


def _fit_sum(X, y):
    model = veltor_softmax_fit(X, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)
    return float(model.params["beta_mean"].sum())


def _child(X, y, queue):
    queue.put(_fit_sum(X, y))


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="needs fork")
# Python warns when the process has other threads at the fork: in the suite,
# those a Dask cluster of an earlier test leaves; the core leaves none
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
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


# ---------------------------------------------------------------------------
# The thread setting
# ---------------------------------------------------------------------------


THREADS_RANGE = r"^the thread count must be -1 \(every available CPU\) or from 1 to 65536, got "


@pytest.mark.parametrize("bad", [0, -2, -(2**40), 2**16 + 1, 10**30, 2**64, np.uint64(2**63)])
def test_absurd_thread_counts_are_refused(bad):
    saved = num_threads()
    with pytest.raises(ValueError, match=THREADS_RANGE + f"{int(bad)}$"):
        set_num_threads(bad)
    assert num_threads() == saved


@pytest.mark.parametrize("bad, shown", [(1.5, "1.5"), ("2", "'2'"), (None, "None")])
def test_thread_counts_are_integers(bad, shown):
    saved = num_threads()
    with pytest.raises(TypeError, match=THREADS_RANGE + f"{shown}$"):
        set_num_threads(bad)
    assert num_threads() == saved


def _peak_threads_during(call):
    """The most OS threads of this process seen while `call` runs in another
    thread (the core releases the GIL, so this one keeps looking)."""
    done = threading.Event()
    worker = threading.Thread(target=lambda: (call(), done.set()))
    peak = 0
    worker.start()
    while not done.is_set():
        peak = max(peak, _os_threads())
    worker.join()
    return peak


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_a_call_uses_no_more_threads_than_cpus_and_pieces(threads):
    # A setting far above the CPU count starts no more threads than there are CPUs.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(20_000, 8))
    y = rng.integers(0, 3, 20_000)
    threads(3000)
    baseline = _os_threads() + 1  # and the worker thread, which is one of the call's
    peak = _peak_threads_during(
        lambda: veltor_softmax_fit(X, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 5)
    )
    assert peak <= baseline + _core.available_cpus() - 1


@pytest.mark.parametrize("float64", [True, False])
@pytest.mark.parametrize("d_aug", [3, 65, 1025, 3000, 6000])
def test_the_sweeps_cut_wide_problems_into_several_pieces(d_aug, float64):
    # at least 1024 rows a piece and at most 64 pieces, and at least 8 however wide the gram
    pieces = _core.sweep_pieces(100_000, d_aug, float64)
    assert 8 <= pieces <= 64
    assert _core.sweep_pieces(100, d_aug, float64) == 1


# ---------------------------------------------------------------------------
# CPUs a process may use: its affinity and its cgroup's CPU quota
# ---------------------------------------------------------------------------


def _cgroup_tree(root, cgroup_lines, files):
    (root / "proc" / "self").mkdir(parents=True)
    (root / "proc" / "self" / "cgroup").write_text("\n".join(cgroup_lines) + "\n")
    for path, text in files.items():
        target = root / "sys" / "fs" / "cgroup" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return str(root)


@pytest.mark.parametrize(
    "cgroup_lines, files, limit",
    [
        (["0::/"], {"cpu.max": "max 100000\n"}, 0),
        (["0::/"], {"cpu.max": "150000 100000\n"}, 2),
        (
            ["0::/app/job"],
            {"app/job/cpu.max": "400000 100000\n", "app/cpu.max": "50000 100000\n"},
            1,
        ),
        (["0::/app/job"], {"app/job/cpu.max": "250000 100000\n"}, 3),
        (["0::/app"], {}, 0),
        (
            ["12:memory:/x", "4:cpu,cpuacct:/docker/abc"],
            {
                "cpu,cpuacct/docker/abc/cpu.cfs_quota_us": "200000\n",
                "cpu,cpuacct/docker/abc/cpu.cfs_period_us": "100000\n",
            },
            2,
        ),
        (
            ["4:cpu,cpuacct:/docker/abc"],  # the container's own cgroup mounted as the root
            {
                "cpu,cpuacct/cpu.cfs_quota_us": "50000\n",
                "cpu,cpuacct/cpu.cfs_period_us": "100000\n",
            },
            1,
        ),
        (["4:cpu,cpuacct:/"], {"cpu,cpuacct/cpu.cfs_quota_us": "-1\n"}, 0),
        (["0::/"], {"cpu.max": "garbage\n"}, 0),
    ],
)
def test_cgroup_cpu_quota(tmp_path, cgroup_lines, files, limit):
    assert _core.cgroup_cpu_limit(_cgroup_tree(tmp_path, cgroup_lines, files)) == limit


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="needs an affinity mask")
def test_available_cpus_respect_the_affinity_mask():
    cpus = _core.available_cpus()
    assert 1 <= cpus <= len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------
# A record changed by another thread during a call
# ---------------------------------------------------------------------------

RACE = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from posterior_models import model, record
    from veltor_pysdk.models.veltor_softmax import inference, learning

    rec = record(n_classes=3, n_features=4)
    m = model(rec)
    X = np.random.default_rng(0).normal(size=(20000, 4))
    y = np.random.default_rng(1).integers(0, 3, 20000)
    non_ref = rec["non_ref_classes"]
    stop = False

    def flip():  # the class list jumps between a valid and an absurd index
        while not stop:
            non_ref[1] = 10**9
            non_ref[1] = 2

    calls = [
        lambda: inference.veltor_softmax_predict_proba(m, X, 1, 0),
        lambda: inference.veltor_softmax_predict_proba(m, X, 3, 0),
        lambda: inference.veltor_softmax_predict(m, X, 1, 0),
        lambda: inference.veltor_softmax_predict_samples(m, X, 2, 0),
        lambda: learning.veltor_softmax_update(m, X[:500], y[:500]),
    ]
    flipper = threading.Thread(target=flip)
    flipper.start()
    refused = 0
    end = time.monotonic() + 2.0
    try:
        while time.monotonic() < end:
            for call in calls:
                try:
                    call()
                except ValueError:
                    refused += 1  # read while absurd: refused, and nothing else
    finally:
        stop = True
        flipper.join()
    print("survived", refused)
    """
)


def test_a_record_changed_during_a_call_cannot_crash_the_core():
    tests = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run(
        [sys.executable, "-c", RACE, tests], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr[-2000:] or f"exit code {child.returncode}"
    assert child.stdout.startswith("survived")
