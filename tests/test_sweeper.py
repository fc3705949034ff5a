"""The core's sweeper against its plain NumPy transcription
(sweep_reference.py): row weights, a prior per class, the Newton mean step,
offsets of rows whose class is all but certain, several row pieces; weights
against repeated and removed rows; the state after a failed or interrupted
sweep; and bad input."""

import signal
import threading

import numpy as np
import pytest
from learning_helpers import problem
from sweep_reference import NumpySweeper

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import solver
from veltor_pysdk.models.veltor_softmax.engine.sweeper import Sweeper

RTOL = {np.float32: 2e-4, np.float64: 1e-10}


def diagonal_prior(d_aug, m, dtype, w_scale=1.0, b_scale=5.0):
    prec = np.full(d_aug, 1.0 / w_scale**2)
    prec[-1] = 1.0 / b_scale**2
    mean = np.full((m, d_aug), 0.1)
    mean[:, -1] = -0.2
    return mean.astype(dtype), np.tile(np.diag(prec), (m, 1, 1)).astype(dtype)


def class_priors(d_aug, m, dtype, seed):
    """A different full positive definite prior for every class row."""
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(m, d_aug, d_aug)) * 0.3
    prec = A @ A.transpose(0, 2, 1) + np.eye(d_aug) * 0.7
    return rng.normal(size=(m, d_aug)).astype(dtype) * 0.3, prec.astype(dtype)


def arguments(n, d, K, dtype, *, seed=0, weights=None, priors="shared", separation=1.0):
    X, y = problem(n, d, K, seed=seed, separation=separation)
    non_ref = np.arange(1, K, dtype=np.int64)
    m, d_aug = K - 1, d + 1
    if priors == "shared":
        prior_mean, prior_prec = diagonal_prior(d_aug, m, dtype)
    else:
        prior_mean, prior_prec = class_priors(d_aug, m, dtype, seed)
    cov = np.linalg.inv(prior_prec.astype(np.float64)).astype(dtype)
    w = None
    if weights == "random":
        rng = np.random.default_rng(seed + 1)
        w = rng.uniform(0.0, 3.0, size=n)
        w[rng.random(n) < 0.2] = 0.0
    return dict(
        X=X.astype(dtype),
        labels=y.astype(np.int64),
        weights=w,
        non_ref=non_ref,
        prior_mean=prior_mean,
        prior_prec=prior_prec,
        beta_mean=prior_mean.copy(),
        beta_cov=cov,
    )


def run(sweeper_class, args, sweeps, alpha=0.8, newton=False):
    sweeper = sweeper_class(**args, alpha=alpha, newton=newton)
    for _ in range(sweeps):
        sweeper.sweep()
    return sweeper.beta_mean, sweeper.beta_cov


def assert_close(actual, expected, dtype):
    assert actual.dtype == np.dtype(dtype)
    scale = float(np.max(np.abs(expected)))
    np.testing.assert_allclose(actual, expected, rtol=RTOL[dtype], atol=RTOL[dtype] * scale)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "n, d, K, weights, priors, newton, separation",
    [
        (300, 4, 3, None, "shared", False, 1.0),
        (300, 4, 3, "random", "shared", False, 1.0),
        (257, 7, 4, "random", "per class", False, 1.0),
        (400, 5, 4, None, "shared", True, 1.0),
        (333, 6, 5, "random", "per class", True, 1.0),
        (2500, 3, 3, "random", "per class", True, 1.0),  # several row pieces
        (300, 3, 4, None, "shared", False, 12.0),  # rows with p_i near 1
        (80, 0, 2, "random", "shared", True, 1.0),  # the bias alone
    ],
)
def test_the_core_sweeper_follows_the_numpy_transcription(
    dtype, n, d, K, weights, priors, newton, separation
):
    args = arguments(n, d, K, dtype, weights=weights, priors=priors, separation=separation)
    mean, cov = run(Sweeper, args, sweeps=6, newton=newton)
    ref_mean, ref_cov = run(NumpySweeper, args, sweeps=6, newton=newton)
    assert mean.shape == (K - 1, d + 1) and cov.shape == (K - 1, d + 1, d + 1)
    assert_close(mean, ref_mean, dtype)
    assert_close(cov, ref_cov, dtype)


@pytest.mark.parametrize("min_piece_rows", [64, 256, 1024])
def test_results_depend_on_the_piece_size_by_rounding_and_never_on_the_threads(min_piece_rows):
    args = arguments(2000, 6, 4, np.float64, weights="random", priors="per class")
    runs = []
    try:
        for threads in (1, 2):
            _core.set_num_threads(threads)
            sweeper = Sweeper(**args, alpha=0.9, newton=True, min_piece_rows=min_piece_rows)
            for _ in range(4):
                sweeper.sweep()
            runs.append((sweeper.beta_mean, sweeper.beta_cov))
    finally:
        _core.set_num_threads(-1)
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    ref_mean, _ = run(NumpySweeper, args, sweeps=4, alpha=0.9, newton=True)
    assert_close(runs[0][0], ref_mean, np.float64)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "n, d, weights, newton",
    [
        (1347, 64, None, True),  # digits' size: the last block of a few rows
        (1347, 64, "random", False),
        (1500, 41, "random", True),  # the last band of tiles narrow
    ],
)
def test_one_piece_of_rows_shared_by_two_threads_gives_the_one_threads_bits(
    dtype, n, d, weights, newton
):
    # One piece of rows (fewer than two pieces of 1024): two threads share
    # its pass by the gram's tiles, with the sums of the piece's own loop on
    # one thread, bit for bit.
    args = arguments(n, d, 4, dtype, weights=weights, priors="per class")
    runs = []
    try:
        for threads in (1, 2, 1):
            _core.set_num_threads(threads)
            runs.append(run(Sweeper, args, sweeps=3, alpha=0.9, newton=newton))
    finally:
        _core.set_num_threads(-1)
    for mean, cov in runs[1:]:
        assert mean.tobytes() == runs[0][0].tobytes() and cov.tobytes() == runs[0][1].tobytes()
    ref_mean, ref_cov = run(NumpySweeper, args, sweeps=3, alpha=0.9, newton=newton)
    assert_close(runs[0][0], ref_mean, dtype)
    assert_close(runs[0][1], ref_cov, dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "accelerated, tol, max_iter", [(True, 1e-6, 60), (False, 1e-4, 300), (True, 0.0, 30)]
)
def test_a_run_in_the_core_is_the_run_driven_sweep_by_sweep(dtype, accelerated, tol, max_iter):
    # the same rule (the core's Convergence) moves a sweeper in one core call
    # and, sweep by sweep, any sweeper the core cannot reach (rows on Dask);
    # the thread count changes nothing
    args = arguments(700, 5, 4, dtype, weights="random", priors="per class", separation=3.0)
    newton = accelerated and tol > 0
    runs = []
    try:
        for threads in (1, 2):
            _core.set_num_threads(threads)
            core = Sweeper(**args, alpha=0.9, newton=newton)
            result = core.solve(accelerated, tol, max_iter, 0.9)
            runs.append((result, core.beta_mean, core.beta_cov))
    finally:
        _core.set_num_threads(-1)
    driven = Sweeper(**args, alpha=0.9, newton=newton)
    rule = _core.Convergence(accelerated and tol > 0, tol, 1.0 - 0.9)
    expected = solver._driven(driven, rule, max_iter, solver.Progress(0, max_iter, ""))
    for result, mean, cov in runs:
        assert tuple(result) == tuple(expected)
        np.testing.assert_array_equal(mean, driven.beta_mean)
        np.testing.assert_array_equal(cov, driven.beta_cov)
    if tol > 0:
        assert expected.converged and expected.n_iter < max_iter
    else:
        assert not expected.converged and expected.n_iter == max_iter


@pytest.mark.parametrize("fixed_variance, taken", [(0.5, True), (-0.5, False)])
def test_an_extrapolated_state_whose_variances_are_not_all_positive_is_not_taken(
    fixed_variance, taken
):
    # A map that halves every coordinate's distance to its fixed point:
    # Anderson's first extrapolation lands on the fixed point itself, taken
    # only when its variances are all positive (the plain sweeps' stay so).
    fixed_mean, fixed_var = np.array([[1.0, -2.0, 0.5]]), np.array([[2.0, fixed_variance, 1.0]])
    rule = _core.Convergence(True, 1e-12, 0.0, variances=True)
    mean, var = np.zeros((1, 3)), np.full((1, 3), 4.0)
    verdicts = []
    for _ in range(2):
        new_mean = fixed_mean + 0.5 * (mean - fixed_mean)
        new_var = fixed_var + 0.5 * (var - fixed_var)
        assert (new_var > 0).all()
        verdicts.append(rule.after_sweep(mean, var, new_mean, new_var))
        mean, var = new_mean, new_var
    assert not verdicts[0][4] and verdicts[1][4] == taken
    if taken:
        means, variances = rule.extrapolated()
        np.testing.assert_allclose(means, fixed_mean, rtol=1e-14)
        np.testing.assert_allclose(variances, fixed_var, rtol=1e-14)
    with pytest.raises(ValueError, match="variances"):
        rule.after_sweep(mean, np.ones((1, 3, 3)), mean, np.ones((1, 3, 3)))


def test_a_progress_report_that_raises_ends_the_run_with_its_exception():
    args = arguments(200, 3, 3, np.float64)
    sweeper = Sweeper(**args, alpha=1.0, newton=True)
    reports = []

    def progress(sweep, change, left):
        reports.append((sweep, change, left))
        if sweep == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        sweeper.solve(True, 1e-12, 50, 1.0, progress)
    assert [r[0] for r in reports] == [1, 2, 3]
    assert sweeper.beta_mean.shape == (2, 4) and np.all(np.isfinite(sweeper.beta_mean))


@pytest.mark.parametrize("scale", [1e100, 1e150])
def test_a_newton_mean_whose_objective_overflows_is_not_taken(scale):
    """One feature of scale 1e100 (squares far below the float64 limit): the
    first sweep, from the prior's predictor variances of about scale^2, leaves
    means of order one on it, so the next Newton step, with next to no
    curvature left on that coefficient, jumps to logits near 1e200, where
    psi^2 overflows in the class objective. With an infinite objective scale
    every candidate passed the comparison, and such a mean (5e100, logits
    1e200) was kept on some instruction-set levels and made the next class's
    precision NaN on others. The plain step is taken there instead, on every
    level, as in the NumPy transcription."""
    args = arguments(120, 3, 3, np.float64, seed=7)
    args["X"] = args["X"] * np.array([1.0, 1.0, scale])
    mean, cov = run(Sweeper, args, sweeps=6, alpha=1.0, newton=True)
    with np.errstate(over="ignore"):  # the transcription's own objective overflows alike
        ref_mean, ref_cov = run(NumpySweeper, args, sweeps=6, alpha=1.0, newton=True)
    assert_close(mean, ref_mean, np.float64)
    assert_close(cov, ref_cov, np.float64)
    # every mean and variance against its own size (variances near 1e-200 included)
    np.testing.assert_allclose(mean, ref_mean, rtol=1e-10)
    np.testing.assert_allclose(
        np.diagonal(cov, axis1=1, axis2=2), np.diagonal(ref_cov, axis1=1, axis2=2), rtol=1e-10
    )
    assert np.abs(mean[:, 2]).max() < 1.0  # the plain step's size, not scale's


def test_rows_near_certainty_have_a_fixed_point():
    """Where a class is all but certain (logit gaps beyond 20: 1 - p_i below
    2e-9, of which logZ + log(1 - p_i) keeps fewer than 8 digits), the
    offset from the other classes' own sum keeps the sweeps smooth: they
    settle, to the reference's fixed point."""
    args = arguments(200, 2, 3, np.float64, separation=25.0)
    prior_mean, prior_prec = diagonal_prior(3, 2, np.float64, w_scale=3.0)
    args.update(prior_mean=prior_mean, prior_prec=prior_prec, beta_mean=prior_mean.copy(),
                beta_cov=np.linalg.inv(prior_prec))  # fmt: skip
    sweeper = Sweeper(**args, alpha=1.0, newton=True)
    for _ in range(100):
        sweeper.sweep()
    mean = sweeper.beta_mean
    logits = np.c_[args["X"], np.ones(200)] @ np.c_[np.zeros(3), mean.T]
    top_two = np.sort(logits, axis=1)[:, -2:]
    assert np.max(top_two[:, 1] - top_two[:, 0]) > 20
    sweeper.sweep()
    assert np.max(np.abs(sweeper.beta_mean - mean)) / np.max(np.abs(mean)) < 1e-8
    ref_mean, _ = run(NumpySweeper, args, sweeps=100, alpha=1.0, newton=True)
    assert_close(mean, ref_mean, np.float64)


def test_weight_two_is_the_row_twice_and_weight_zero_the_row_removed():
    args = arguments(150, 3, 3, np.float64)
    X, y = args["X"], args["labels"]
    rng = np.random.default_rng(5)
    w = rng.integers(0, 3, size=len(y)).astype(np.float64)  # 0, 1 or 2
    weighted = dict(args, weights=w)
    repeated = np.repeat(np.arange(len(y)), w.astype(int))
    expanded = dict(args, X=X[repeated], labels=y[repeated], weights=None)
    for newton in (False, True):
        mean_w, cov_w = run(Sweeper, weighted, sweeps=5, newton=newton)
        mean_e, cov_e = run(Sweeper, expanded, sweeps=5, newton=newton)
        np.testing.assert_allclose(mean_w, mean_e, rtol=1e-9, atol=1e-11)
        np.testing.assert_allclose(cov_w, cov_e, rtol=1e-9, atol=1e-11)


def test_unit_weights_are_no_weights():
    args = arguments(200, 4, 4, np.float64)
    plain = run(Sweeper, args, sweeps=3)
    ones = run(Sweeper, dict(args, weights=np.ones(200)), sweeps=3)
    for a, b in zip(plain, ones):
        np.testing.assert_array_equal(a, b)


def test_the_state_can_be_replaced_between_sweeps():
    """Replacing the state computes its logits afresh: the next sweep is the
    one from that state, to rounding (the log-sum-exp cache's shifts differ)."""
    args = arguments(300, 4, 3, np.float64)
    sweeper = Sweeper(**args, alpha=1.0)
    sweeper.sweep()
    mean, cov = sweeper.beta_mean, sweeper.beta_cov
    sweeper.sweep()
    after_two = sweeper.beta_mean
    sweeper.set_state(mean, cov)
    sweeper.sweep()
    np.testing.assert_allclose(sweeper.beta_mean, after_two, rtol=1e-12, atol=1e-15)


def test_a_failed_sweep_leaves_the_state_as_it_was():
    args = arguments(100, 3, 3, np.float64)
    args["prior_prec"] = args["prior_prec"].copy()
    # class row 1's posterior precision is not positive definite
    args["prior_prec"][1] = -1e6 * np.eye(4)
    sweeper = Sweeper(**args, alpha=1.0)
    before = sweeper.beta_mean, sweeper.beta_cov
    with pytest.raises(np.linalg.LinAlgError, match="class 2, sweep 1"):
        sweeper.sweep()
    np.testing.assert_array_equal(sweeper.beta_mean, before[0])
    np.testing.assert_array_equal(sweeper.beta_cov, before[1])


@pytest.mark.usefixtures("default_sigint")
def test_an_interrupted_sweep_leaves_the_state_of_the_last_sweep_completed():
    """SIGINT while sweeps run in the core without the GIL: KeyboardInterrupt,
    and the state that a fresh sweeper reaches in as many sweeps. (100
    sweeps take 10 s or more, so the signal comes during them, and less than
    a minute on a busy machine, should it be lost.)"""
    args = arguments(60000, 40, 8, np.float64)
    sweeper = Sweeper(**args, alpha=1.0, newton=True)
    timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sweeper._sweeper.sweep(100)
    finally:
        timer.cancel()
    done = sweeper._sweeper.sweeps
    mean, cov = sweeper._sweeper.state()
    fresh = Sweeper(**args, alpha=1.0, newton=True)
    fresh._sweeper.sweep(done)
    fresh_mean, fresh_cov = fresh._sweeper.state()
    np.testing.assert_array_equal(mean, fresh_mean)
    np.testing.assert_array_equal(cov, fresh_cov)


@pytest.mark.parametrize(
    "change, error, match",
    [
        (dict(labels=np.zeros(5, np.int64)), ValueError, "labels"),
        (dict(weights=-np.ones(100)), ValueError, "non-negative"),
        (dict(weights=np.full(100, np.nan)), ValueError, "non-negative"),
        (dict(weights=np.ones(7)), ValueError, "weights"),
        (dict(prior_mean=np.zeros((2, 3))), ValueError, "prior means"),
        (dict(prior_prec=np.zeros((1, 4, 4))), ValueError, "prior precisions"),
        (dict(beta_mean=np.zeros((3, 4))), ValueError, "beta_mean"),
        (dict(beta_cov=np.zeros((2, 4, 3))), ValueError, "covariances"),
        (dict(X=np.full((100, 3), np.inf)), ValueError, "finite"),
        (dict(X=np.zeros((100, 3), np.int64)), TypeError, "float32 or float64"),
        (dict(min_piece_rows=0), ValueError, "min_piece_rows"),
    ],
)
def test_bad_input_raises(change, error, match):
    args = dict(arguments(100, 3, 3, np.float64), **change)
    with pytest.raises(error, match=match):
        Sweeper(**args, alpha=1.0)


@pytest.mark.parametrize("n, K", [(0, 3), (40, 1)])
def test_no_rows_or_no_class_rows(n, K):
    """No rows leave each class at its prior's posterior; no class rows
    (one class) leave nothing to move."""
    args = arguments(max(n, 1), 3, K, np.float64)
    if n == 0:
        args.update(X=args["X"][:0], labels=args["labels"][:0])
    sweeper = Sweeper(**args, alpha=1.0)
    sweeper.sweep()
    assert sweeper.beta_mean.shape == (K - 1, 4)
    np.testing.assert_allclose(sweeper.beta_mean, args["prior_mean"], rtol=1e-12, atol=1e-12)


def test_a_learning_rate_outside_the_unit_interval_raises():
    with pytest.raises(ValueError, match="learning_rate"):
        Sweeper(**arguments(50, 2, 3, np.float64), alpha=1.5)


def test_set_state_checks_shapes():
    sweeper = Sweeper(**arguments(50, 2, 3, np.float64), alpha=1.0)
    with pytest.raises(ValueError, match="beta_mean"):
        sweeper.set_state(np.zeros((2, 2)), sweeper.beta_cov)


def test_a_sweeper_used_from_two_threads_refuses_the_second_call():
    args = arguments(40000, 30, 6, np.float64)
    sweeper = Sweeper(**args, alpha=1.0)
    started = threading.Event()
    errors = []

    def long_sweeps():
        started.set()
        sweeper._sweeper.sweep(40)

    worker = threading.Thread(target=long_sweeps)
    worker.start()
    started.wait()
    try:
        for _ in range(200):
            try:
                sweeper._sweeper.state()
            except RuntimeError as error:
                errors.append(str(error))
                break
            threading.Event().wait(0.005)
    finally:
        worker.join()
    assert errors and "in use by another thread" in errors[0]
