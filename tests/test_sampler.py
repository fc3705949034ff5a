"""MCMC draws from the exact posterior (engine.sampler and the core's sampler):
NUTS on two-coefficient posteriors integrated by quadrature, bitwise
reproducibility across thread counts and chunked runs, the diagnostics on
chains whose effective size is known, and the refusals."""

import math

import numpy as np
import pytest
from scipy import special, stats

from interrupting import interrupted_call
from veltor_pysdk.models import veltor_softmax
from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import diagnostics, sampler as sampling

# ---- Posteriors known by quadrature ---------------------------------------------


def feature_problem():
    """One feature, two classes (reference 0), 25 rows nearly separated: a
    skewed posterior over (w, b); prior sd 3 for w around 0.5, 5 for b."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=25)
    y = (x + 0.3 * rng.normal(size=25) > 0.2).astype(np.int64)
    return dict(
        X=x[:, None], labels=y, non_ref=np.array([1]), ref_class=0, n_classes=2,
        prior_mean=np.array([[0.5, 0.0]]), prior_prec=np.diag([1 / 9, 1 / 25])[None],
    )  # fmt: skip


def bias_problem():
    """No feature, three classes (reference 1, rows in the order 2, 0): the
    posterior of the two biases."""
    y = np.array([0] * 3 + [1] * 9 + [2] * 2, dtype=np.int64)
    return dict(
        X=np.zeros((y.size, 0)), labels=y, non_ref=np.array([2, 0]), ref_class=1, n_classes=3,
        prior_mean=np.array([[0.0], [1.0]]), prior_prec=np.array([[[0.25]], [[0.5]]]),
    )  # fmt: skip


def log_posterior(problem, weights, B):
    """log p at coefficient arrays B (..., m, d_aug), a plain transcription."""
    Xa = np.c_[problem["X"], np.ones(len(problem["labels"]))]
    eta = np.einsum("rj,...ij->...ri", Xa, B)
    K = problem["n_classes"]
    logits = np.zeros(eta.shape[:-1] + (K,))
    logits[..., problem["non_ref"]] = eta
    lse = special.logsumexp(logits, axis=-1)
    picked = np.take_along_axis(
        logits, np.broadcast_to(problem["labels"][:, None], logits.shape[:-1] + (1,)), -1
    )[..., 0]
    w = np.ones(len(problem["labels"])) if weights is None else weights
    diff = B - problem["prior_mean"]
    prior = -0.5 * np.einsum("...ij,ijk,...ik->...", diff, problem["prior_prec"], diff)
    return np.sum(w * (picked - lse), axis=-1) + prior


def quadrature(problem, weights):
    """The posterior of the two coefficients on a 401^2 grid: the grid, its
    normalised weights and the coefficients' means and sds."""
    shape = problem["prior_mean"].shape
    centre = np.zeros(2)
    half = np.array([12.0, 12.0])
    for _ in range(2):  # zoom onto the mass
        a = np.linspace(centre[0] - half[0], centre[0] + half[0], 401)
        b = np.linspace(centre[1] - half[1], centre[1] + half[1], 401)
        A, Bg = np.meshgrid(a, b, indexing="ij")
        grid = np.stack([A, Bg], axis=-1).reshape(-1, *shape)
        logp = log_posterior(problem, weights, grid)
        p = np.exp(logp - logp.max())
        p /= p.sum()
        flat = grid.reshape(-1, 2)
        mean = p @ flat
        sd = np.sqrt(p @ (flat - mean) ** 2)
        centre, half = mean, 7 * sd
    return flat, p, mean, sd


def laplace_start(problem, weights, mean):
    """A start like a fit's: shifted means and halved Laplace sds."""
    grid_sd = quadrature(problem, weights)[3]
    return (
        (mean + 0.8 * grid_sd).reshape(problem["prior_mean"].shape),
        np.stack([np.eye(problem["prior_mean"].shape[1]) * 0.5 * s for s in grid_sd.reshape(problem["prior_mean"].shape)]),
    )  # fmt: skip


CASES = [
    ("feature", "fractional", "joint", "float"),
    ("feature", None, "per-class", "double"),
    ("bias", "whole", "joint", "double"),
    ("bias", None, "per-class", "float"),
]


@pytest.mark.parametrize("case, weighting, metric, precision", CASES)
def test_draws_match_quadrature(case, weighting, metric, precision):
    problem = feature_problem() if case == "feature" else bias_problem()
    n = len(problem["labels"])
    weights = {
        None: None,
        "whole": np.resize([1.0, 2.0, 0.0, 3.0], n),
        "fractional": np.resize([0.5, 1.7, 1.0], n),
    }[weighting]
    flat, p, mean, sd = quadrature(problem, weights)
    start_mean, start_chol = laplace_start(problem, weights, mean)
    result = sampling.sample_posterior(
        problem["X"], problem["labels"], weights, problem["non_ref"], problem["ref_class"],
        problem["n_classes"], problem["prior_mean"], problem["prior_prec"], start_mean,
        start_chol, n_draws=8000, n_chains=4, warmup=300, seed=1, metric=metric,
        precision=precision,
    )  # fmt: skip
    draws = result.draws.reshape(-1, 2)
    assert result.rhat < 1.01 and np.all(result.divergences == 0)
    ess = result.ess
    assert ess > 1000
    # means and sds within Monte Carlo error (4.5 standard errors)
    assert np.all(np.abs(draws.mean(0) - mean) < 4.5 * sd / math.sqrt(ess))
    assert np.all(np.abs(draws.std(0) / sd - 1) < 4.5 / math.sqrt(2 * ess))
    # the draws' distribution at the exact quantiles of each coefficient
    for j in range(2):
        # the marginal distribution function at the grid cells' edges
        values, where = np.unique(flat[:, j], return_inverse=True)
        mass = np.bincount(where.ravel(), weights=p)
        step = values[1] - values[0]
        edges = np.r_[values - step / 2, values[-1] + step / 2]
        cdf = np.r_[0.0, np.cumsum(mass)]
        for level in (0.05, 0.25, 0.5, 0.75, 0.95):
            q = np.interp(level, cdf, edges)
            share = np.mean(draws[:, j] <= q)
            assert abs(share - level) < 4.5 * math.sqrt(level * (1 - level) / ess)


# ---- Reproducibility ----------------------------------------------------------------


def small_problem(seed=0, n=300, d=4, K=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = rng.integers(0, K, n)
    m = K - 1
    return dict(
        X=X, labels=y, weights=None, non_ref=np.arange(1, K), ref_class=0, n_classes=K,
        prior_mean=np.zeros((m, d + 1)), prior_prec=np.tile(np.eye(d + 1), (m, 1, 1)),
        mean=np.zeros((m, d + 1)), cov_chol=np.tile(0.1 * np.eye(d + 1), (m, 1, 1)),
    )  # fmt: skip


def run(problem, **settings):
    return sampling.sample_posterior(*problem.values(), **settings)


@pytest.fixture
def threads():
    before = veltor_softmax.num_threads()
    yield veltor_softmax.set_num_threads
    veltor_softmax.set_num_threads(before)


@pytest.mark.parametrize(
    "metric, start, precision", [("joint", "mean", "float"), ("per-class", "draw", "double")]
)
def test_same_draws_for_any_thread_count_and_chunking(threads, metric, start, precision):
    problem = small_problem()
    settings = dict(n_draws=60, n_chains=3, warmup=20, seed=7, metric=metric, start=start,
                    precision=precision)  # fmt: skip
    threads(1)
    one = run(problem, **settings)
    threads(2)
    two = run(problem, **settings)
    chunked = run(problem, verbose=1, **settings)
    np.testing.assert_array_equal(one.draws, two.draws)
    np.testing.assert_array_equal(one.draws, chunked.draws)
    np.testing.assert_array_equal(one.step_size, chunked.step_size)
    other_seed = run(problem, **{**settings, "seed": 8})
    assert not np.array_equal(one.draws, other_seed.draws)


def test_chunks_by_hand_and_progress_lines(capsys, hide_tqdm):
    problem = small_problem()
    whole = run(problem, n_draws=40, n_chains=2, warmup=10, seed=3)
    sampler = _core.PosteriorSampler(
        problem["X"], problem["labels"], None, problem["non_ref"], 0, 3, problem["prior_mean"],
        problem["prior_prec"], problem["mean"], problem["cov_chol"], _core.random_key(3),
        2, 10, 20, True, True, 0.8, 10, False,
    )  # fmt: skip
    left = [sampler.run(k) for k in (3, 0, 11, 100)]
    assert left == [27, 27, 16, 0] and sampler.iterations_done == 30
    np.testing.assert_array_equal(sampler.draws(), whole.draws.reshape(40, -1))
    # without tqdm, plain lines on stderr
    hide_tqdm()
    run(problem, n_draws=40, n_chains=2, warmup=10, seed=3, verbose=1)
    lines = capsys.readouterr().err.splitlines()
    assert lines[-1] == "sampling: 30/30 iterations" and len(lines) == 10


# ---- Diagnostics --------------------------------------------------------------------


def ar1(rho, chains, draws, k, seed):
    rng = np.random.default_rng(seed)
    x = np.empty((chains, draws, k))
    x[:, 0] = rng.normal(size=(chains, k))
    noise = rng.normal(size=(chains, draws, k)) * math.sqrt(1 - rho * rho)
    for t in range(1, draws):
        x[:, t] = rho * x[:, t - 1] + noise[:, t]
    return x


@pytest.mark.parametrize("rho", [0.0, 0.5, 0.9, -0.3])
def test_ess_of_ar1_chains(rho):
    chains, draws, k = 4, 2000, 40
    x = ar1(rho, chains, draws, k, seed=2)
    expected = chains * draws * (1 - rho) / (1 + rho)
    ess = diagnostics.bulk_ess(x)
    assert ess.shape == (k,)
    # each estimate is noisy (about 5-10%); their mean is tight
    assert ess.mean() == pytest.approx(expected, rel=0.06)
    rhat = diagnostics.split_rhat(x)
    # R-hat's noise grows as the effective size falls
    assert rhat.shape == (k,) and np.all(rhat < 1 + 20 / ess.mean()) and np.all(rhat > 0.99)


def test_rhat_sees_chains_that_disagree():
    x = ar1(0.0, 4, 500, 3, seed=4)
    x[0, :, 0] += 1.0  # one chain elsewhere in the first coefficient
    x[:, :, 1] *= np.array([1.0, 1.0, 1.0, 3.0])[:, None]  # one wider in the second
    x[:, 250:, 2] += 1.0  # every chain drifting in the third
    rhat = diagnostics.split_rhat(x)
    assert rhat[0] > 1.1 and rhat[1] > 1.05 and rhat[2] > 1.1


def test_diagnostics_by_hand():
    # two chains of four draws: split into four halves of two
    x = np.array([[1.0, 2.0, 3.0, 4.0], [1.5, 2.5, 3.5, 4.5]])[:, :, None]
    # the first halves of both chains, then their second halves; ranks pooled
    ranks = np.array([[1, 3], [2, 4], [5, 7], [6, 8]])
    z = stats.norm.ppf((ranks - 0.375) / 8.25)
    n = 2
    within = z.var(axis=1, ddof=1).mean()
    var_plus = (n - 1) / n * within + z.mean(axis=1).var(ddof=1)
    bulk = math.sqrt(var_plus / within)
    assert diagnostics.split_rhat(x)[0] >= bulk
    np.testing.assert_allclose(diagnostics._rank_normalised(diagnostics._split(x))[:, :, 0], z)
    ties = np.array([[[1.0], [1.0], [2.0], [2.0]]])
    twice = diagnostics._rank_normalised(ties)[0, :, 0]
    np.testing.assert_allclose(twice, stats.norm.ppf((np.array([1.5, 1.5, 3.5, 3.5]) - 0.375) / 4.25))
    with pytest.raises(ValueError, match="n_draws >= 4"):
        diagnostics.bulk_ess(np.zeros((2, 3)))


# ---- Refusals -------------------------------------------------------------------------


def changed(**entries):
    problem = small_problem(n=40)
    problem.update(entries)
    return problem


BAD = [
    (dict(X=np.zeros(40)), {}, ValueError, "X must be a 2-d array"),
    (dict(labels=np.zeros(39, np.int64)), {}, ValueError, "40 rows but the labels have 39"),
    (dict(labels=np.full(40, 3)), {}, ValueError, r"labels must be in \[0, 3\), row 0 has 3"),
    (dict(labels=np.full(40, -1)), {}, ValueError, "labels must be in"),
    (dict(weights=np.ones(41)), {}, ValueError, "the weights have 41"),
    (dict(weights=np.full(40, -1.0)), {}, ValueError, "finite and non-negative"),
    (dict(weights=np.full(40, np.nan)), {}, ValueError, "finite and non-negative"),
    (dict(non_ref=np.array([0, 2])), {}, ValueError, "is the reference class"),
    (dict(non_ref=np.array([1, 1])), {}, ValueError, "repeats"),
    (dict(non_ref=np.array([1])), {}, ValueError, "expected 2"),
    (dict(prior_mean=np.zeros((2, 4))), {}, ValueError, "prior_mean must have 2 x 5 entries"),
    (dict(prior_prec=np.zeros((2, 5, 4))), {}, ValueError, "prior_prec must have"),
    (dict(prior_prec=-np.tile(np.eye(5), (2, 1, 1))), {}, np.linalg.LinAlgError, "prior precision of class row 0"),
    (dict(mean=np.full((2, 5), np.nan)), {}, ValueError, "beta_mean"),
    (dict(cov_chol=np.tile(np.triu(np.ones((5, 5))), (2, 1, 1))), {}, ValueError, "above the diagonal"),
    (dict(X=np.full((40, 4), np.inf)), {}, ValueError, "finite"),
    ({}, dict(n_draws=61, n_chains=2), ValueError, "multiple of n_chains"),
    ({}, dict(n_chains=0), ValueError, "n_chains must be >= 1"),
    ({}, dict(warmup=-1), ValueError, "warmup must be >= 0"),
    ({}, dict(metric="dense"), ValueError, "metric must be"),
    ({}, dict(start="zero"), ValueError, "start must be"),
    ({}, dict(max_depth=0), ValueError, "max_depth must be in"),
    ({}, dict(target_accept=1.0), ValueError, "target_accept"),
    ({}, dict(precision="half"), ValueError, "precision must be 'float' or 'double'"),
    ({}, dict(n_draws=2**40, n_chains=1), MemoryError, "sampling needs about"),
    ({}, dict(n_draws=2**62, n_chains=2), MemoryError, "sampling needs about"),
]  # fmt: skip


@pytest.mark.parametrize("entries, settings, error, message", BAD)
def test_refusals(entries, settings, error, message):
    with pytest.raises(error, match=message):
        run(changed(**entries), **{"n_draws": 20, "warmup": 5, **settings})


def test_the_core_checks_its_own_arguments():
    p = small_problem(n=40)
    args = [p["X"], p["labels"], None, p["non_ref"], 0, 3, p["prior_mean"], p["prior_prec"],
            p["mean"], p["cov_chol"], _core.random_key(0), 2, 5, 10, True, True, 0.8, 10, True]  # fmt: skip
    bad = [
        (11, 0, ValueError, "n_chains must be in"),
        (12, -1, ValueError, "warmup must be >= 0"),
        (13, 0, ValueError, "draws per chain must be >= 1"),
        (13, 2**40, MemoryError, "more than the machine's"),
        (10, np.zeros(3, np.uint32), ValueError, "2 uint32 words"),
        (16, 0.0, ValueError, "target acceptance"),
        (17, 0, ValueError, "max_depth must be in"),
    ]
    for where, value, error, message in bad:
        changed_args = list(args)
        changed_args[where] = value
        with pytest.raises(error, match=message):
            _core.PosteriorSampler(*changed_args)
    with pytest.raises(TypeError):  # float32 is not converted
        _core.PosteriorSampler(p["X"].astype(np.float32), *args[1:])
    sampler = _core.PosteriorSampler(*args)
    with pytest.raises(ValueError, match="iterations must be >= 0"):
        sampler.run(-1)


LONG_SAMPLING = """
import numpy as np
from veltor_pysdk.models.veltor_softmax.engine import sampler as sampling
rng = np.random.default_rng(0)
n, d, K = 20000, 20, 5
X, y = rng.normal(size=(n, d)), rng.integers(0, K, n)
args = (X, y, None, np.arange(1, K), 0, K, np.zeros((K - 1, d + 1)),
        np.tile(np.eye(d + 1), (K - 1, 1, 1)), np.zeros((K - 1, d + 1)),
        np.tile(0.01 * np.eye(d + 1), (K - 1, 1, 1)))
"""


@pytest.mark.parametrize("metric, progress", [("joint", False), ("per-class", True)])
def test_ctrl_c_stops_sampling(metric, progress):
    words = interrupted_call(
        LONG_SAMPLING,
        f"sampling.sample_posterior(*args, n_draws=200000, warmup=1000, metric={metric!r}, "
        f"verbose={int(progress)})",
        "0",
    )
    assert words[0] == "interrupted", words
    assert float(words[1]) < 1.0
