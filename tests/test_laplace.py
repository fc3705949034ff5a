"""Laplace covariances: the Hessian of the negative log posterior against a
NumPy transcription and against finite differences of the log posterior, the
covariance factors against NumPy's inverse, the per-class form's relation to
the joint one, bad input, the GIL, and the estimator's records."""

import numpy as np
import pytest
from gil import python_runs_during
from learning_helpers import problem

from veltor_pysdk.models.veltor_softmax.engine import laplace

# ---------------------------------------------------------------------------
# Plain NumPy transcriptions
# ---------------------------------------------------------------------------


def augmented(X):
    return np.concatenate([X, np.ones((X.shape[0], 1))], axis=1)


def class_probs(X, beta):
    """(n, m) probabilities of the non-reference classes, the reference's logit 0."""
    logits = np.concatenate([augmented(X) @ beta.T, np.zeros((X.shape[0], 1))], axis=1)
    logits -= logits.max(axis=1, keepdims=True)
    p = np.exp(logits)
    return (p / p.sum(axis=1, keepdims=True))[:, :-1]


def numpy_hessian(X, beta, weights, prior_prec, joint=True):
    """sum_r w_r (diag(p_r) - p_r p_r^T) kron x_r x_r^T + blockdiag(P0), a
    block (i, j) at a time."""
    m, d_aug = beta.shape
    Xa, p = augmented(X), class_probs(X, beta)
    w = np.ones(X.shape[0]) if weights is None else weights
    H = np.zeros((m * d_aug, m * d_aug))
    for i in range(m):
        for j in range(m):
            if i != j and not joint:
                continue
            c = w * (p[:, i] * (i == j) - p[:, i] * p[:, j])
            H[i * d_aug : (i + 1) * d_aug, j * d_aug : (j + 1) * d_aug] = Xa.T @ (c[:, None] * Xa)
        H[i * d_aug : (i + 1) * d_aug, i * d_aug : (i + 1) * d_aug] += prior_prec[i]
    return H


def negative_log_posterior(X, y, beta, weights, prior_mean, prior_prec):
    """-sum_r w_r log p(y_r | x_r, beta) + sum_i (b_i - m0)^T P0_i (b_i - m0) / 2
    (up to a constant), classes 0 .. m-1 the non-reference ones, m the reference."""
    logits = np.concatenate([augmented(X) @ beta.T, np.zeros((X.shape[0], 1))], axis=1)
    top = logits.max(axis=1)
    log_z = top + np.log(np.exp(logits - top[:, None]).sum(axis=1))
    w = np.ones(X.shape[0]) if weights is None else weights
    nll = -np.sum(w * (logits[np.arange(X.shape[0]), y] - log_z))
    step = beta - prior_mean
    return nll + 0.5 * np.einsum("ki,kij,kj->", step, prior_prec, step)


def finite_difference_hessian(f, beta, h=1e-3):
    """Central second differences of f over the flattened coordinates of beta."""
    x0 = beta.ravel()
    size = x0.shape[0]
    H = np.zeros((size, size))

    def at(x):
        return f(x.reshape(beta.shape))

    for a in range(size):
        for b in range(a, size):
            ea, eb = np.eye(size)[a] * h, np.eye(size)[b] * h
            H[a, b] = H[b, a] = (
                at(x0 + ea + eb) - at(x0 + ea - eb) - at(x0 - ea + eb) + at(x0 - ea - eb)
            ) / (4 * h * h)
    return H


def blocks(M, m, d_aug):
    return np.stack([M[i * d_aug : (i + 1) * d_aug, i * d_aug : (i + 1) * d_aug] for i in range(m)])


# ---------------------------------------------------------------------------
# Problems
# ---------------------------------------------------------------------------


def laplace_problem(n, d, K, weighted, seed=0, dtype=np.float64):
    """Rows, means spread enough that the probabilities are far from uniform,
    optional weights (some 0), and a full (not diagonal) prior precision per
    class, so that a transposed block or a dropped prior term shows."""
    rng = np.random.default_rng(seed)
    X, y = problem(n, d, K, seed=seed)
    m, d_aug = K - 1, d + 1
    beta = rng.normal(scale=0.8, size=(m, d_aug))
    weights = rng.choice([0.0, 0.5, 1.0, 3.0], size=n) if weighted else None
    A = rng.normal(size=(m, d_aug, d_aug))
    prior_prec = A @ A.transpose(0, 2, 1) / d_aug + np.eye(d_aug)
    cast = (lambda a: None if a is None else a.astype(dtype))
    return cast(X), y, cast(beta), cast(weights), cast(prior_prec)


SHAPES = [(40, 3, 2), (60, 3, 4), (50, 0, 3), (300, 7, 5)]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("n, d, K", SHAPES)
@pytest.mark.parametrize("joint", [True, False])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_hessian_is_the_numpy_transcription(n, d, K, weighted, joint, dtype):
    X, _, beta, weights, prior_prec = laplace_problem(n, d, K, weighted, dtype=dtype)
    H = laplace.hessian(X, beta, weights, prior_prec, joint=joint)
    # the core computes in float64 from the inputs as given
    f64 = (lambda a: None if a is None else a.astype(np.float64))
    expected = numpy_hessian(f64(X), f64(beta), f64(weights), f64(prior_prec), joint)
    assert H.dtype == np.float64
    np.testing.assert_allclose(H, expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("K", [2, 3])
def test_hessian_is_the_curvature_of_the_log_posterior(K, weighted):
    X, y, beta, weights, prior_prec = laplace_problem(30, 2, K, weighted, seed=3)
    prior_mean = np.full_like(beta, 0.3)
    H_fd = finite_difference_hessian(
        lambda b: negative_log_posterior(X, y, b, weights, prior_mean, prior_prec), beta
    )
    H = laplace.hessian(X, beta, weights, prior_prec)
    np.testing.assert_allclose(H, H_fd, rtol=1e-6, atol=1e-6 * np.abs(H_fd).max())


def test_weight_two_is_the_row_given_twice():
    X, _, beta, _, prior_prec = laplace_problem(25, 3, 3, False, seed=5)
    weights = np.ones(25)
    weights[:5] = 2.0
    doubled = np.concatenate([X, X[:5]])
    np.testing.assert_allclose(
        laplace.hessian(X, beta, weights, prior_prec),
        laplace.hessian(doubled, beta, None, prior_prec),
        rtol=1e-12,
        atol=1e-12,
    )


@pytest.mark.parametrize("n, d, K", SHAPES)
@pytest.mark.parametrize("joint", [True, False])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_covariance_factors_are_those_of_the_inverse_hessian(n, d, K, joint, dtype):
    X, _, beta, weights, prior_prec = laplace_problem(n, d, K, True, seed=1, dtype=dtype)
    L = laplace.covariance_factors(X, beta, weights, prior_prec, joint=joint)
    m, d_aug = beta.shape
    f64 = (lambda a: a.astype(np.float64))
    H = numpy_hessian(f64(X), f64(beta), f64(weights), f64(prior_prec), joint=True)
    if joint:
        covs = blocks(np.linalg.inv(H), m, d_aug)
    else:
        covs = np.linalg.inv(blocks(H, m, d_aug))
    assert L.dtype == dtype and L.shape == (m, d_aug, d_aug)
    assert np.all(np.triu(L, 1) == 0)
    tol = 1e-10 if dtype is np.float64 else 1e-5
    np.testing.assert_allclose(np.linalg.cholesky(covs), L, rtol=tol, atol=tol * np.abs(L).max())


def test_per_class_variances_are_never_larger_than_the_joint_ones():
    # the per-class form drops the coupling between classes: (H_ii)^-1 <= (H^-1)_ii
    X, _, beta, weights, prior_prec = laplace_problem(200, 4, 5, False, seed=2)
    variances = {}
    for joint in (True, False):
        L = laplace.covariance_factors(X, beta, weights, prior_prec, joint=joint)
        variances[joint] = np.einsum("kij,kij->ki", L, L)
    assert np.all(variances[False] <= variances[True] * (1 + 1e-12))
    assert np.max(variances[True] / variances[False]) > 1.2  # the coupling matters here


def test_the_joint_form_is_chosen_up_to_its_size():
    assert laplace.is_joint(4, laplace.JOINT_MAX // 4)
    assert not laplace.is_joint(4, laplace.JOINT_MAX // 4 + 1)


# ---------------------------------------------------------------------------
# Bad input and the GIL
# ---------------------------------------------------------------------------


def _call(X, beta, weights, prior_prec):
    return laplace.covariance_factors(X, beta, weights, prior_prec)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda a: a.update(X=a["X"][:, :-1].copy()), "X has 2 features"),
        (lambda a: a.update(weights=np.ones(7)), "sample_weight has 7 entries"),
        (lambda a: a.update(prior_prec=a["prior_prec"][:1].copy()), "prior_prec must have shape"),
        (lambda a: a.update(weights=-a["weights"]), "non-negative"),
        (lambda a: a["X"].__setitem__((0, 0), np.nan), "finite"),
        (lambda a: a["prior_prec"].__setitem__((0, 0, 0), np.inf), "finite"),
    ],
)
def test_bad_input_is_a_value_error(change, message):
    X, _, beta, _, prior_prec = laplace_problem(20, 3, 3, False)
    args = {"X": X, "beta": beta, "weights": np.ones(20), "prior_prec": prior_prec}
    change(args)
    with pytest.raises(ValueError, match=message):
        _call(args["X"], args["beta"], args["weights"], args["prior_prec"])


def test_a_prior_that_is_not_positive_definite_is_a_lin_alg_error():
    X, _, beta, _, prior_prec = laplace_problem(20, 3, 3, False)
    with pytest.raises(np.linalg.LinAlgError, match="not positive definite"):
        _call(X, beta, None, -10 * prior_prec)


def test_the_gil_is_released():
    X, _, beta, _, _ = laplace_problem(20000, 60, 8, False)
    prior_prec = np.tile(np.eye(61), (7, 1, 1))
    assert python_runs_during(lambda: _call(X, beta, None, prior_prec)) > 1000
