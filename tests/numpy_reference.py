"""Plain NumPy reference of the Polya-Gamma softmax model.

This module is the readable, step-by-step version of the model's algorithms
that the compiled implementation is tested and benchmarked against. It is
written for clarity, not speed: every loop is a Python loop, every
intermediate has a name, and operations happen in the same order as in the
production kernels.

Precision: every function takes ``dtype`` (``np.float32`` or ``np.float64``),
the working precision T. Every floating array and every floating constant of a
computation is made in T, so NumPy never promotes silently to float64
(NumPy 2 treats NumPy scalars as strongly typed; this is why constants are
built as T scalars and not left as Python floats or float64 scalars). The only
numeric guard anywhere is the machine epsilon of T. The one exception to "all
in T" is the prior of classes added by an update, which is built in float64
and converted afterwards, as the model does.

Model: classes 0 .. K-1 (caller labels minus ``label_base``); class
``ref_class`` has logit 0; every other class ``non_ref[i]`` has an augmented
weight vector beta_i (features, then bias) with a Gaussian posterior
N(beta_mean[i], L_i L_i^T).

Only NumPy and SciPy are needed. Nothing here checks arguments beyond what the
mathematics needs.
"""

import numpy as np
import scipy.linalg

__all__ = [
    "RECORD_KEYS",
    "BACKEND",
    "pg_expected_omega",
    "pg_binary_update",
    "build_logits",
    "one_vs_rest",
    "logits_from_beta",
    "fit_prepare",
    "batch_sweep",
    "fit",
    "update_prepare",
    "online_sweep",
    "update",
    "softmax",
    "sample_logits",
    "sample_probs",
    "predict_proba",
    "predict",
    "label_draw_probs",
]

# Keys of the posterior record, in insertion order.
RECORD_KEYS = (
    "backend",
    "n_classes",
    "label_base",
    "ref_class",
    "non_ref_classes",
    "beta_mean",
    "beta_cov_chol",
    "w_loc",
    "w_scale",
    "b_loc",
    "b_scale",
    "rng_seed",
    "learning_rate",
    "num_steps",
    "class_counts",
)

BACKEND = "pg_softmax_ref"


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------


def _constants(dtype):
    """one, two, half and eps as scalars of type ``dtype``."""
    one = np.array(1, dtype=dtype)[()]
    two = one + one
    half = one / two
    eps = np.finfo(dtype).eps
    return one, two, half, eps


def _cho_solve_lower(L, B):
    """Solve (L L^T) X = B with L lower triangular (no finiteness check)."""
    return scipy.linalg.cho_solve((L, True), B, check_finite=False)


def _logsumexp_rows(a):
    """log(sum(exp(a), axis=1)) with the row maximum shifted out."""
    amax = np.max(a, axis=1, keepdims=True)
    exp_a = np.exp(a - amax)
    sumexp = np.sum(exp_a, axis=1)
    return np.log(sumexp) + amax[:, 0]


def _augment(X, dtype):
    """[X | 1]: the feature matrix with a trailing ones column, in ``dtype``."""
    X = np.asarray(X, dtype=dtype)
    n = int(X.shape[0])
    ones = np.ones((n, 1), dtype=dtype)
    return np.concatenate([X, ones], axis=1)


def one_vs_rest(X_aug, beta_mean, yj, non_ref, i, dtype):
    """Offset and binary target of class row ``i`` from the current means.

    Returns (logZ_minus, z): logZ_minus[r] is the log normaliser of every class
    other than non_ref[i] on row r, z[r] is 1 where row r is labelled
    non_ref[i], else 0.
    """
    one, _, _, eps = _constants(dtype)
    n = int(X_aug.shape[0])
    ref0 = np.zeros((n, 1), dtype=dtype)
    # eta[r, k] = X_aug[r] . beta_mean[k], every non-reference logit
    eta = X_aug @ beta_mean.T
    # log normaliser over all K classes, the reference logit being 0
    logZ = _logsumexp_rows(np.concatenate([eta, ref0], axis=1))
    eta_i = eta[:, i]
    p = np.exp(eta_i - logZ)
    # log sum_{k != i} exp(logit_k) = logZ + log(1 - p), floored at eps
    logZ_minus = logZ + np.log(np.maximum(one - p, eps))
    z = (yj == non_ref[i]).astype(dtype)
    return logZ_minus, z


# ---------------------------------------------------------------------------
# Polya-Gamma kernels
# ---------------------------------------------------------------------------


def pg_expected_omega(c):
    """E[omega] for omega ~ PG(1, c): tanh(c/2) / (2c), elementwise.

    The type of ``c`` sets the precision. Values of c at or below eps
    (including 0 and negatives) are evaluated at eps, giving 0.25.
    """
    c = np.asarray(c)
    dtype = c.dtype
    _, _, half, eps = _constants(dtype)
    c1 = np.maximum(c, eps)
    return (half / c1) * np.tanh(half * c1)


def pg_binary_update(Xa, z, offset, m0, prec0, m, S):
    """Variational Polya-Gamma update of one binary logistic regression.

    Likelihood of z under psi = x . beta - offset, prior N(m0, prec0^-1);
    the current posterior (m, S) only sets the PG parameter c. Returns
    (m_new, S_new), both in the type of ``Xa``.
    """
    dtype = Xa.dtype
    _, _, half, eps = _constants(dtype)
    # mean and variance of each row's shifted predictor
    psi_mean = Xa @ m - offset
    psi_var = np.sum((Xa @ S) * Xa, axis=1)
    # c = sqrt(E[psi^2])
    c = np.sqrt(psi_mean * psi_mean + psi_var + eps)
    omega = pg_expected_omega(c)
    # posterior precision: prec0 + sum_r omega_r x_r x_r^T
    prec = prec0 + Xa.T @ (Xa * omega[:, None])
    kappa = z - half
    # precision-weighted mean
    b = prec0 @ m0 + Xa.T @ (kappa + omega * offset)
    L = np.linalg.cholesky(prec)
    m_new = _cho_solve_lower(L, b)
    eye = np.eye(int(prec.shape[0]), dtype=dtype)
    S_new = _cho_solve_lower(L, eye)
    return m_new, S_new


# ---------------------------------------------------------------------------
# Reference-class logits
# ---------------------------------------------------------------------------


def build_logits(X_aug, beta_mean, non_ref, ref_class, n_classes):
    """(n, K) logits from an augmented design matrix; column ref_class is 0."""
    dtype = X_aug.dtype
    n = int(X_aug.shape[0])
    logits = np.zeros((n, int(n_classes)), dtype=dtype)
    eta = X_aug @ beta_mean.T
    logits[:, np.asarray(non_ref)] = eta
    logits[:, int(ref_class)] = np.zeros((n,), dtype=dtype)
    return logits


def logits_from_beta(X, beta_mean, non_ref, ref_class, n_classes):
    """As build_logits, but from the plain feature matrix (augmented here)."""
    X = np.asarray(X)
    return build_logits(_augment(X, X.dtype), beta_mean, non_ref, ref_class, n_classes)


# ---------------------------------------------------------------------------
# Batch fit
# ---------------------------------------------------------------------------


def fit_prepare(X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale, dtype):
    """Everything the fit computes before its first sweep.

    Returns a dict with: y0, counts, ref_class, non_ref, X_aug, d_aug,
    m_prior, prec_diag, prec0, L0, S0, beta_mean, beta_cov (the initial
    state: every row at the prior).
    """
    n_classes = int(n_classes)
    label_base = int(label_base)
    Xn = np.asarray(X, dtype=np.float64)
    yn = np.asarray(y)
    # labels -> zero-based classes, counts, reference = most frequent
    y0 = yn.astype(np.int64) - label_base
    counts = np.bincount(y0, minlength=n_classes).astype(np.int64)
    ref_class = int(np.argmax(counts))
    non_ref = np.array([k for k in range(n_classes) if k != ref_class], dtype=np.int64)
    # design matrix in working precision, bias column last
    Xj = Xn.astype(dtype)
    d = int(Xj.shape[1])
    X_aug = _augment(Xj, dtype)
    d_aug = int(X_aug.shape[1])
    # prior: mean (w_loc, ..., w_loc, b_loc), diagonal precision
    m_prior = np.concatenate([np.full((d,), w_loc, dtype=dtype), np.array([b_loc], dtype=dtype)])
    w_prec = 1.0 / (float(w_scale) * float(w_scale))
    b_prec = 1.0 / (float(b_scale) * float(b_scale))
    prec_diag = np.concatenate(
        [np.full((d,), w_prec, dtype=dtype), np.array([b_prec], dtype=dtype)]
    )
    prec0 = np.diag(prec_diag)
    L0 = np.linalg.cholesky(prec0)
    S0 = _cho_solve_lower(L0, np.eye(d_aug, dtype=dtype))
    # initial state: every non-reference class at the prior
    beta_mean = np.tile(m_prior[None, :], (n_classes - 1, 1))
    beta_cov = np.tile(S0[None, :, :], (n_classes - 1, 1, 1))
    return {
        "y0": y0,
        "counts": counts,
        "ref_class": ref_class,
        "non_ref": non_ref,
        "X_aug": X_aug,
        "d_aug": d_aug,
        "m_prior": m_prior,
        "prec_diag": prec_diag,
        "prec0": prec0,
        "L0": L0,
        "S0": S0,
        "beta_mean": beta_mean,
        "beta_cov": beta_cov,
    }


def batch_sweep(beta_mean, beta_cov, X_aug, yj, non_ref, m_prior, prec0, learning_rate, dtype):
    """One damped Gauss-Seidel sweep of the batch fit.

    Class rows are visited in order i = 0 .. K-2; row i sees the means
    already updated earlier in this sweep. Every class uses the fixed prior
    (m_prior, prec0). Returns new (beta_mean, beta_cov); inputs are unchanged.
    """
    one, _, _, _ = _constants(dtype)
    alpha = np.array(learning_rate, dtype=dtype)[()]
    beta_mean = beta_mean.copy()
    beta_cov = beta_cov.copy()
    for i in range(len(non_ref)):
        logZ_minus, z = one_vs_rest(X_aug, beta_mean, yj, non_ref, i, dtype)
        m_i = beta_mean[i]
        S_i = beta_cov[i]
        m_new, S_new = pg_binary_update(X_aug, z, logZ_minus, m_prior, prec0, m_i, S_i)
        # damping: convex combination of old and new
        m_i = (one - alpha) * m_i + alpha * m_new
        S_i = (one - alpha) * S_i + alpha * S_new
        beta_mean[i] = m_i
        beta_cov[i] = S_i
    return beta_mean, beta_cov


def fit(
    X,
    y,
    n_classes,
    label_base,
    w_loc,
    w_scale,
    b_loc,
    b_scale,
    rng_seed,
    learning_rate,
    num_steps,
    dtype,
):
    """Batch fit. Returns the fifteen-entry posterior record (a dict)."""
    prep = fit_prepare(X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale, dtype)
    beta_mean = prep["beta_mean"]
    beta_cov = prep["beta_cov"]
    for _ in range(int(num_steps)):
        beta_mean, beta_cov = batch_sweep(
            beta_mean,
            beta_cov,
            prep["X_aug"],
            prep["y0"],
            prep["non_ref"],
            prep["m_prior"],
            prep["prec0"],
            learning_rate,
            dtype,
        )
    # lower Cholesky factor of each final covariance
    beta_cov_chol = np.stack([np.linalg.cholesky(S_i) for S_i in beta_cov])
    return {
        "backend": np.array(BACKEND, dtype=object),
        "n_classes": np.array(int(n_classes), dtype=np.int64),
        "label_base": np.array(int(label_base), dtype=np.int64),
        "ref_class": np.array(prep["ref_class"], dtype=np.int64),
        "non_ref_classes": prep["non_ref"],
        "beta_mean": beta_mean,
        "beta_cov_chol": beta_cov_chol,
        "w_loc": np.array(w_loc, dtype=np.float64),
        "w_scale": np.array(w_scale, dtype=np.float64),
        "b_loc": np.array(b_loc, dtype=np.float64),
        "b_scale": np.array(b_scale, dtype=np.float64),
        "rng_seed": np.array(int(rng_seed), dtype=np.int64),
        "learning_rate": np.array(learning_rate, dtype=np.float64),
        "num_steps": np.array(int(num_steps), dtype=np.int64),
        "class_counts": prep["counts"],
    }


# ---------------------------------------------------------------------------
# Online update
# ---------------------------------------------------------------------------


def update_prepare(record, X, y, dtype):
    """Everything the update computes before its first sweep.

    Reads the record, grows the class set for labels above the stored
    classes (added classes start at the prior, built in float64 and then
    converted to ``dtype``) and accumulates the counts. Returns a dict with:
    y0, X_aug, d_aug, n_classes, ref_class, non_ref, add_classes, alpha,
    num_steps, beta_mean, beta_cov_chol, class_counts, new_counts.
    """
    Xn = np.asarray(X, dtype=np.float64)
    yn = np.asarray(y)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    y0 = yn.astype(np.int64) - label_base
    old_n_classes = int(np.asarray(record["n_classes"], dtype=np.int64))
    new_n_classes = max(old_n_classes, int(np.max(y0)) + 1)
    ref_class = int(np.asarray(record["ref_class"], dtype=np.int64))
    non_ref = np.asarray(record["non_ref_classes"], dtype=np.int64)
    w_loc = float(np.asarray(record["w_loc"], dtype=np.float64))
    w_scale = float(np.asarray(record["w_scale"], dtype=np.float64))
    b_loc = float(np.asarray(record["b_loc"], dtype=np.float64))
    b_scale = float(np.asarray(record["b_scale"], dtype=np.float64))
    alpha = float(np.asarray(record["learning_rate"], dtype=np.float64))
    num_steps = int(np.asarray(record["num_steps"], dtype=np.int64))

    Xj = Xn.astype(dtype)
    d = int(Xj.shape[1])
    X_aug = _augment(Xj, dtype)
    d_aug = int(X_aug.shape[1])

    beta_mean = np.asarray(record["beta_mean"]).astype(dtype)
    beta_cov_chol = np.asarray(record["beta_cov_chol"]).astype(dtype)
    class_counts = np.asarray(record["class_counts"], dtype=np.int64)

    add_classes = []
    if new_n_classes > old_n_classes:
        present = set(int(k) for k in non_ref)
        add_classes = [k for k in range(new_n_classes) if k != ref_class and k not in present]
        if add_classes:
            non_ref = np.concatenate([non_ref, np.array(add_classes, dtype=np.int64)])
            # prior of the added classes, in float64
            m_prior = np.concatenate(
                [np.full((d,), w_loc, dtype=np.float64), np.array([b_loc], dtype=np.float64)]
            )
            w_prec = 1.0 / (w_scale * w_scale)
            b_prec = 1.0 / (b_scale * b_scale)
            prec_diag = np.concatenate(
                [np.full((d,), w_prec, dtype=np.float64), np.array([b_prec], dtype=np.float64)]
            )
            prec0_np = np.diag(prec_diag)
            L0 = np.linalg.cholesky(prec0_np)
            eye = np.eye(d_aug, dtype=np.float64)
            Zm = np.linalg.solve(L0, eye)
            S0 = np.linalg.solve(L0.T, Zm)
            n_add = len(add_classes)
            mean_rows = np.tile(m_prior.astype(dtype)[None, :], (n_add, 1))
            beta_mean = np.concatenate([beta_mean, mean_rows], axis=0)
            L_prior = np.linalg.cholesky(S0).astype(dtype)
            chol_rows = np.tile(L_prior[None, :, :], (n_add, 1, 1))
            beta_cov_chol = np.concatenate([beta_cov_chol, chol_rows], axis=0)
        if new_n_classes > class_counts.shape[0]:
            class_counts = np.concatenate(
                [class_counts, np.zeros(new_n_classes - class_counts.shape[0], dtype=np.int64)]
            )

    new_counts = np.bincount(y0, minlength=new_n_classes).astype(np.int64)
    class_counts = class_counts + new_counts
    return {
        "y0": y0,
        "X_aug": X_aug,
        "d_aug": d_aug,
        "n_classes": new_n_classes,
        "ref_class": ref_class,
        "non_ref": non_ref,
        "add_classes": add_classes,
        "alpha": alpha,
        "num_steps": num_steps,
        "beta_mean": beta_mean,
        "beta_cov_chol": beta_cov_chol,
        "class_counts": class_counts,
        "new_counts": new_counts,
    }


def online_sweep(beta_mean, beta_cov_chol, X_aug, yj, non_ref, learning_rate, dtype):
    """One damped Gauss-Seidel sweep of the online update.

    Like batch_sweep, but the state carries Cholesky factors and each class
    step takes its prior from the current state: m0 = beta_mean[i],
    prec0 = (L L^T)^-1 solved from the stored factor, S0 = L L^T. The factor
    of the damped covariance is stored back. Returns new
    (beta_mean, beta_cov_chol); inputs are unchanged.
    """
    one, _, _, _ = _constants(dtype)
    alpha = np.array(learning_rate, dtype=dtype)[()]
    d_aug = int(X_aug.shape[1])
    beta_mean = beta_mean.copy()
    beta_cov_chol = beta_cov_chol.copy()
    for i in range(len(non_ref)):
        logZ_minus, z = one_vs_rest(X_aug, beta_mean, yj, non_ref, i, dtype)
        m0 = beta_mean[i]
        Lcov = beta_cov_chol[i]
        S0 = Lcov @ Lcov.T
        prec0 = _cho_solve_lower(Lcov, np.eye(d_aug, dtype=dtype))
        m_i = beta_mean[i]
        m_new, S_new = pg_binary_update(X_aug, z, logZ_minus, m0, prec0, m_i, S0)
        m_i = (one - alpha) * m_i + alpha * m_new
        S_i = (one - alpha) * S0 + alpha * S_new
        beta_mean[i] = m_i
        beta_cov_chol[i] = np.linalg.cholesky(S_i)
    return beta_mean, beta_cov_chol


def update(record, X, y, dtype):
    """Online update. Returns a new record: a shallow copy of ``record`` with
    backend, n_classes, non_ref_classes, beta_mean, beta_cov_chol and
    class_counts replaced. ``record`` itself is not changed."""
    prep = update_prepare(record, X, y, dtype)
    beta_mean = prep["beta_mean"]
    beta_cov_chol = prep["beta_cov_chol"]
    for _ in range(prep["num_steps"]):
        beta_mean, beta_cov_chol = online_sweep(
            beta_mean,
            beta_cov_chol,
            prep["X_aug"],
            prep["y0"],
            prep["non_ref"],
            prep["alpha"],
            dtype,
        )
    new_record = dict(record)
    new_record["backend"] = np.array(BACKEND, dtype=object)
    new_record["n_classes"] = np.array(prep["n_classes"], dtype=np.int64)
    new_record["non_ref_classes"] = prep["non_ref"]
    new_record["beta_mean"] = beta_mean
    new_record["beta_cov_chol"] = beta_cov_chol
    new_record["class_counts"] = prep["class_counts"].astype(np.int64)
    return new_record


# ---------------------------------------------------------------------------
# Prediction
# ---------------------------------------------------------------------------


def softmax(logits):
    """Row softmax over the last axis, with the row maximum subtracted."""
    shifted = logits - np.max(logits, axis=-1, keepdims=True)
    e = np.exp(shifted)
    return e / np.sum(e, axis=-1, keepdims=True)


def _read_posterior(record, dtype):
    n_classes = int(np.asarray(record["n_classes"], dtype=np.int64))
    ref_class = int(np.asarray(record["ref_class"], dtype=np.int64))
    non_ref = np.asarray(record["non_ref_classes"], dtype=np.int64)
    beta_mean = np.asarray(record["beta_mean"]).astype(dtype)
    beta_cov_chol = np.asarray(record["beta_cov_chol"]).astype(dtype)
    return n_classes, ref_class, non_ref, beta_mean, beta_cov_chol


def sample_logits(record, X, eps_draws, dtype):
    """(S, n, K) logits for weights drawn as beta_s = mean + L eps.

    ``eps_draws`` has shape (S, K-1, d_aug): the standard normal draws,
    supplied by the caller.
    """
    n_classes, ref_class, non_ref, beta_mean, beta_cov_chol = _read_posterior(record, dtype)
    Xj = np.asarray(X, dtype=np.float64).astype(dtype)
    eps = np.asarray(eps_draws).astype(dtype)
    S = int(eps.shape[0])
    n = int(Xj.shape[0])
    # beta_s[s, k, i] = beta_mean[k, i] + sum_j L[k, i, j] eps[s, k, j]
    beta_s = beta_mean[None, :, :] + np.einsum("kij,skj->ski", beta_cov_chol, eps)
    X_aug = _augment(Xj, dtype)
    # eta[s, k, r] = X_aug[r] . beta_s[s, k]
    eta = np.einsum("nd,skd->skn", X_aug, beta_s)
    logits_s = np.zeros((S, n, n_classes), dtype=dtype)
    logits_s[:, :, non_ref] = np.transpose(eta, (0, 2, 1))
    logits_s[:, :, ref_class] = np.zeros((S, n), dtype=dtype)
    return logits_s


def sample_probs(record, X, eps_draws, dtype):
    """(S, n, K) class probabilities, one softmax per weight draw."""
    logits_s = sample_logits(record, X, eps_draws, dtype)
    # softmax of every row of every sample's (n, K) matrix
    return softmax(logits_s)


def predict_proba(record, X, eps_draws, dtype):
    """(n, K) predictive class probabilities.

    ``eps_draws=None``: the posterior mean's logits, no draw. Otherwise the
    mean over the draws of the per-draw softmax probabilities.
    """
    if eps_draws is None:
        n_classes, ref_class, non_ref, beta_mean, _ = _read_posterior(record, dtype)
        Xj = np.asarray(X, dtype=np.float64).astype(dtype)
        logits = logits_from_beta(Xj, beta_mean, non_ref, ref_class, n_classes)
        return softmax(logits)
    probs_s = sample_probs(record, X, eps_draws, dtype)
    return np.mean(probs_s, axis=0)


def predict(record, X, eps_draws, dtype):
    """Most likely label of each row (class index plus label_base), int64."""
    probs = predict_proba(record, X, eps_draws, dtype)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    return np.argmax(probs, axis=1).astype(np.int64) + label_base


def label_draw_probs(probs, dtype):
    """Categorical distribution the label sampler draws from.

    The sampler draws class c with probability proportional to
    exp(log(probs + eps)) = probs + eps, eps the machine epsilon of ``dtype``.
    ``probs`` may have any leading shape; the last axis is the class axis.
    """
    eps = np.finfo(dtype).eps
    p = np.asarray(probs).astype(dtype) + eps
    return p / np.sum(p, axis=-1, keepdims=True)
