"""JAX version of the Polya-Gamma softmax model, for benchmarks only.

This is the model written the way an array-library implementation naturally
expresses it: structured loops (``jax.lax.fori_loop``) for the sweeps and the
class steps, closures over the prepared inputs, ``jax.vmap`` for per-sample
softmax and label draws, and JAX's keyed random generator. It is the
baseline the compiled implementation is timed against and a second,
independent transcription to cross-check numbers with.

JAX is not a dependency of the package; install it only to run benchmarks.

Precision follows JAX's 64-bit mode, read at each call: with
``jax.config.update("jax_enable_x64", True)`` the fit and update work in
float64, otherwise in float32. Predictions work in the element type the
stored ``beta_mean`` takes as a JAX array.

Functions take and return the posterior record (a plain dict of NumPy
arrays, fifteen keys) rather than a model container:

    fit(X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale,
        rng_seed, learning_rate, num_steps) -> record
    update(record, X, y) -> new record (shallow copy, six entries replaced)
    predict_proba(record, X, num_posterior_samples, rng_seed) -> (n, K)
    predict(record, X, num_posterior_samples, rng_seed) -> (n,) int64 labels
    predict_samples(record, X, num_posterior_samples, rng_seed) -> (S, n)
"""

import jax
import jax.numpy as jnp
import numpy as np

BACKEND = "pg_softmax_ref"


def _jax_dtype_from_numpy(x):
    """Working precision for a host array: float64 only in 64-bit mode."""
    if x.dtype == np.float64:
        return jnp.float64 if jax.config.jax_enable_x64 else jnp.float32
    if x.dtype == np.float32:
        return jnp.float32
    return jnp.float32


# ---------------------------------------------------------------------------
# Polya-Gamma kernels
# ---------------------------------------------------------------------------

def _pg_expected_omega(c):
    """E[omega], omega ~ PG(1, c): tanh(c/2) / (2c), clamped at eps."""
    dtype = c.dtype
    one = jnp.array(1, dtype=dtype)
    two = one + one
    half = one / two
    eps = jnp.finfo(dtype).eps
    c1 = jnp.maximum(c, eps)
    return (half / c1) * jnp.tanh(half * c1)


def _pg_binary_update(Xa, z, offset, m0, prec0, m, S):
    """Gaussian posterior of one offset binary logistic regression."""
    dtype = Xa.dtype
    one = jnp.array(1, dtype=dtype)
    two = one + one
    half = one / two
    eps = jnp.finfo(dtype).eps
    psi_mean = Xa @ m - offset
    psi_var = jnp.sum((Xa @ S) * Xa, axis=1)
    c = jnp.sqrt(psi_mean * psi_mean + psi_var + eps)
    omega = _pg_expected_omega(c)
    prec = prec0 + Xa.T @ (Xa * omega[:, None])
    kappa = z - half
    b = prec0 @ m0 + Xa.T @ (kappa + omega * offset)
    L = jnp.linalg.cholesky(prec)
    m_new = jax.scipy.linalg.cho_solve((L, True), b)
    eye = jnp.eye(int(prec.shape[0]), dtype=dtype)
    S_new = jax.scipy.linalg.cho_solve((L, True), eye)
    return m_new, S_new


def _build_logits(X_aug, beta_mean, non_ref_classes, ref_class, n_classes):
    """(n, K) logits from the augmented matrix; column ref_class is 0."""
    n = int(X_aug.shape[0])
    logits = jnp.zeros((n, int(n_classes)), dtype=X_aug.dtype)
    eta = X_aug @ beta_mean.T
    logits = logits.at[:, non_ref_classes].set(eta)
    logits = logits.at[:, int(ref_class)].set(
        jnp.zeros((n,), dtype=X_aug.dtype))
    return logits


# ---------------------------------------------------------------------------
# Batch fit
# ---------------------------------------------------------------------------

def fit_record(n_classes, label_base, ref_class, non_ref, beta_mean,
               beta_cov_chol, w_loc, w_scale, b_loc, b_scale, rng_seed,
               learning_rate, num_steps, counts):
    """The record a fit returns: scalars as typed 0-d arrays."""
    return {
        "backend": np.array(BACKEND, dtype=object),
        "n_classes": np.array(n_classes, dtype=np.int64),
        "label_base": np.array(int(label_base), dtype=np.int64),
        "ref_class": np.array(ref_class, dtype=np.int64),
        "non_ref_classes": non_ref,
        "beta_mean": np.asarray(beta_mean),
        "beta_cov_chol": np.asarray(beta_cov_chol),
        "w_loc": np.array(float(w_loc), dtype=np.float64),
        "w_scale": np.array(float(w_scale), dtype=np.float64),
        "b_loc": np.array(float(b_loc), dtype=np.float64),
        "b_scale": np.array(float(b_scale), dtype=np.float64),
        "rng_seed": np.array(int(rng_seed), dtype=np.int64),
        "learning_rate": np.array(float(learning_rate), dtype=np.float64),
        "num_steps": np.array(num_steps, dtype=np.int64),
        "class_counts": counts,
    }


def fit(X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale,
        rng_seed, learning_rate, num_steps):
    """Batch fit; returns the posterior record."""
    n_classes = int(n_classes)
    rng_seed = int(rng_seed)
    num_steps = int(num_steps)
    w_loc, w_scale = float(w_loc), float(w_scale)
    b_loc, b_scale = float(b_loc), float(b_scale)
    learning_rate = float(learning_rate)

    Xn = np.asarray(X, dtype=np.float64)
    yn = np.asarray(y)
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if yn.ndim != 1:
        raise ValueError("y must be 1D: (n_trials,)")
    if Xn.shape[0] != yn.shape[0]:
        raise ValueError("X and y must have same number of rows")
    if n_classes < 2:
        raise ValueError("n_classes must be >= 2")
    if not (label_base == 0 or label_base == 1):
        raise ValueError("label_base must be 0 or 1")
    if w_scale <= 0:
        raise ValueError("w_scale must be > 0")
    if b_scale <= 0:
        raise ValueError("b_scale must be > 0")
    if not (0 < learning_rate <= 1):
        raise ValueError("learning_rate must be in (0, 1]")
    if num_steps < 1:
        raise ValueError("num_steps must be >= 1")

    y0 = yn.astype(np.int64) - int(label_base)
    if np.min(y0) < 0 or np.max(y0) >= n_classes:
        raise ValueError("y out of range for n_classes/label_base")

    counts = np.bincount(y0, minlength=n_classes).astype(np.int64)
    ref_class = int(np.argmax(counts))
    non_ref = np.array([k for k in range(n_classes) if k != ref_class],
                       dtype=np.int64)
    non_ref_j = jnp.asarray(non_ref, dtype=jnp.int32)

    dtype = _jax_dtype_from_numpy(Xn)
    Xj = jnp.asarray(Xn, dtype=dtype)
    yj = jnp.asarray(y0, dtype=jnp.int32)
    n_features = int(Xj.shape[1])

    one = jnp.ones((Xj.shape[0], 1), dtype=dtype)
    X_aug = jnp.concatenate([Xj, one], axis=1)
    d_aug = int(X_aug.shape[1])

    m_prior = jnp.concatenate([jnp.full((n_features,), w_loc, dtype=dtype),
                               jnp.array([b_loc], dtype=dtype)])
    w_prec = 1.0 / (w_scale * w_scale)
    b_prec = 1.0 / (b_scale * b_scale)
    prec_diag = jnp.concatenate([jnp.full((n_features,), w_prec, dtype=dtype),
                                 jnp.array([b_prec], dtype=dtype)])
    prec0 = jnp.diag(prec_diag)
    L0 = jnp.linalg.cholesky(prec0)
    S0 = jax.scipy.linalg.cho_solve((L0, True), jnp.eye(d_aug, dtype=dtype))

    beta_mean = jnp.tile(m_prior[None, :], (n_classes - 1, 1))
    beta_cov = jnp.tile(S0[None, :, :], (n_classes - 1, 1, 1))

    alpha = jnp.array(learning_rate, dtype=dtype)
    one_s = jnp.array(1, dtype=dtype)
    ref0 = jnp.zeros((Xj.shape[0], 1), dtype=dtype)

    def sweep(_, state):
        beta_mean, beta_cov = state

        def update_one(i, st):
            beta_mean, beta_cov = st
            eta = X_aug @ beta_mean.T
            logZ = jax.nn.logsumexp(jnp.concatenate([eta, ref0], axis=1),
                                    axis=1)
            eta_i = eta[:, i]
            p = jnp.exp(eta_i - logZ)
            eps = jnp.finfo(Xj.dtype).eps
            logZ_minus = logZ + jnp.log(jnp.maximum(one_s - p, eps))
            z = (yj == non_ref_j[i]).astype(Xj.dtype)
            m_i = beta_mean[i]
            S_i = beta_cov[i]
            m_new, S_new = _pg_binary_update(X_aug, z, logZ_minus, m_prior,
                                             prec0, m_i, S_i)
            m_i = (one_s - alpha) * m_i + alpha * m_new
            S_i = (one_s - alpha) * S_i + alpha * S_new
            beta_mean = beta_mean.at[i].set(m_i)
            beta_cov = beta_cov.at[i].set(S_i)
            return beta_mean, beta_cov

        beta_mean, beta_cov = jax.lax.fori_loop(
            0, int(n_classes - 1), update_one, (beta_mean, beta_cov))
        return beta_mean, beta_cov

    beta_mean, beta_cov = jax.lax.fori_loop(0, num_steps, sweep,
                                            (beta_mean, beta_cov))
    beta_cov_chol = jnp.linalg.cholesky(beta_cov)

    return fit_record(n_classes, label_base, ref_class, non_ref, beta_mean,
                      beta_cov_chol, w_loc, w_scale, b_loc, b_scale, rng_seed,
                      learning_rate, num_steps, counts)


# ---------------------------------------------------------------------------
# Online update
# ---------------------------------------------------------------------------

def update(record, X, y):
    """Fold new labelled rows into a fitted record; returns a new record."""
    Xn = np.asarray(X, dtype=np.float64)
    yn = np.asarray(y)
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if yn.ndim != 1:
        raise ValueError("y must be 1D: (n_trials,)")
    if Xn.shape[0] != yn.shape[0]:
        raise ValueError("X and y must have same number of rows")

    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    y0 = yn.astype(np.int64) - label_base
    if np.min(y0) < 0:
        raise ValueError("y out of range for label_base")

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
    if not (0 < alpha <= 1):
        raise ValueError("learning_rate must be in (0, 1]")
    if num_steps < 1:
        raise ValueError("num_steps must be >= 1")

    dtype = _jax_dtype_from_numpy(Xn)
    Xj = jnp.asarray(Xn, dtype=dtype)
    yj = jnp.asarray(y0, dtype=jnp.int32)
    n_features = int(Xj.shape[1])
    one = jnp.ones((Xj.shape[0], 1), dtype=Xj.dtype)
    X_aug = jnp.concatenate([Xj, one], axis=1)
    d_aug = int(X_aug.shape[1])

    beta_mean = jnp.asarray(record["beta_mean"], dtype=Xj.dtype)
    beta_cov_chol = jnp.asarray(record["beta_cov_chol"], dtype=Xj.dtype)
    class_counts = np.asarray(record["class_counts"], dtype=np.int64)

    if new_n_classes > old_n_classes:
        present = set(non_ref.tolist())
        add_classes = [k for k in range(new_n_classes)
                       if k != ref_class and k not in present]
        if add_classes:
            non_ref = np.concatenate(
                [non_ref, np.array(add_classes, dtype=np.int64)])
            m_prior = np.concatenate([np.full((n_features,), w_loc),
                                      np.array([b_loc])])
            w_prec = 1.0 / (w_scale * w_scale)
            b_prec = 1.0 / (b_scale * b_scale)
            prec_diag = np.concatenate([np.full((n_features,), w_prec),
                                        np.array([b_prec])])
            prec0_np = np.diag(prec_diag)
            L0 = np.linalg.cholesky(prec0_np)
            eye = np.eye(d_aug, dtype=np.float64)
            S0 = np.linalg.solve(L0.T, np.linalg.solve(L0, eye))
            n_add = len(add_classes)
            beta_mean = jnp.concatenate(
                [beta_mean,
                 jnp.tile(jnp.asarray(m_prior, dtype=Xj.dtype)[None, :],
                          (n_add, 1))], axis=0)
            L_prior = jnp.asarray(np.linalg.cholesky(S0), dtype=Xj.dtype)
            beta_cov_chol = jnp.concatenate(
                [beta_cov_chol, jnp.tile(L_prior[None, :, :], (n_add, 1, 1))],
                axis=0)
        if new_n_classes > class_counts.shape[0]:
            class_counts = np.concatenate(
                [class_counts,
                 np.zeros(new_n_classes - class_counts.shape[0],
                          dtype=np.int64)])

    new_counts = np.bincount(y0, minlength=new_n_classes).astype(np.int64)
    class_counts = class_counts + new_counts

    alpha_j = jnp.array(alpha, dtype=Xj.dtype)
    one_s = jnp.array(1, dtype=Xj.dtype)
    non_ref_j = jnp.asarray(non_ref, dtype=jnp.int32)
    ref0 = jnp.zeros((Xj.shape[0], 1), dtype=Xj.dtype)

    def sweep(_, state):
        beta_mean, beta_cov_chol = state

        def update_one(i, st):
            beta_mean, beta_cov_chol = st
            eta = X_aug @ beta_mean.T
            logZ = jax.nn.logsumexp(jnp.concatenate([eta, ref0], axis=1),
                                    axis=1)
            eta_i = eta[:, i]
            p = jnp.exp(eta_i - logZ)
            eps = jnp.finfo(Xj.dtype).eps
            logZ_minus = logZ + jnp.log(jnp.maximum(one_s - p, eps))
            z = (yj == non_ref_j[i]).astype(Xj.dtype)
            m0 = beta_mean[i]
            Lcov = beta_cov_chol[i]
            S0 = Lcov @ Lcov.T
            prec0 = jax.scipy.linalg.cho_solve(
                (Lcov, True), jnp.eye(d_aug, dtype=Xj.dtype))
            m_i = beta_mean[i]
            m_new, S_new = _pg_binary_update(X_aug, z, logZ_minus, m0, prec0,
                                             m_i, S0)
            m_i = (one_s - alpha_j) * m_i + alpha_j * m_new
            S_i = (one_s - alpha_j) * S0 + alpha_j * S_new
            beta_mean = beta_mean.at[i].set(m_i)
            beta_cov_chol = beta_cov_chol.at[i].set(jnp.linalg.cholesky(S_i))
            return beta_mean, beta_cov_chol

        beta_mean, beta_cov_chol = jax.lax.fori_loop(
            0, int(non_ref.shape[0]), update_one, (beta_mean, beta_cov_chol))
        return beta_mean, beta_cov_chol

    beta_mean_u, beta_cov_u = jax.lax.fori_loop(
        0, int(num_steps), sweep, (beta_mean, beta_cov_chol))

    new_record = dict(record)
    new_record["backend"] = np.array(BACKEND, dtype=object)
    new_record["n_classes"] = np.array(new_n_classes, dtype=np.int64)
    new_record["non_ref_classes"] = non_ref
    new_record["beta_mean"] = np.asarray(beta_mean_u)
    new_record["beta_cov_chol"] = np.asarray(beta_cov_u)
    new_record["class_counts"] = class_counts.astype(np.int64)
    return new_record


# ---------------------------------------------------------------------------
# Prediction
# ---------------------------------------------------------------------------

def _softmax(logits):
    """Row softmax of an (n, K) matrix, row maximum subtracted."""
    shifted = logits - jnp.max(logits, axis=-1, keepdims=True)
    e = jnp.exp(shifted)
    return e / jnp.sum(e, axis=-1, keepdims=True)


def _logits_from_beta(X, beta_mean, non_ref_classes, ref_class, n_classes):
    """(n, K) logits from a plain feature matrix (augmented here)."""
    n = int(X.shape[0])
    ones = jnp.ones((n, 1), dtype=X.dtype)
    X_aug = jnp.concatenate([X, ones], axis=1)
    logits = jnp.zeros((n, int(n_classes)), dtype=X.dtype)
    eta = X_aug @ beta_mean.T
    logits = logits.at[:, non_ref_classes].set(eta)
    return logits.at[:, int(ref_class)].set(jnp.zeros((n,), dtype=X.dtype))


def _prepare(record, X, num_posterior_samples):
    Xn = np.asarray(X, dtype=np.float64)
    if Xn.ndim != 2:
        raise ValueError("X must be 2D: (n_trials, n_features)")
    if num_posterior_samples < 1:
        raise ValueError("num_posterior_samples must be >= 1")
    n_classes = int(np.asarray(record["n_classes"], dtype=np.int64))
    ref_class = int(np.asarray(record["ref_class"], dtype=np.int64))
    non_ref = np.asarray(record["non_ref_classes"], dtype=np.int64)
    beta_mean = jnp.asarray(record["beta_mean"])
    beta_cov_chol = jnp.asarray(record["beta_cov_chol"],
                                dtype=beta_mean.dtype)
    Xj = jnp.asarray(Xn, dtype=beta_mean.dtype)
    return n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, Xj


def _sample_logits(Xj, beta_mean, beta_cov_chol, eps, non_ref, ref_class,
                   n_classes):
    S = int(eps.shape[0])
    n = int(Xj.shape[0])
    beta_s = beta_mean[None, :, :] + jnp.einsum("kij,skj->ski",
                                                beta_cov_chol, eps)
    ones = jnp.ones((n, 1), dtype=Xj.dtype)
    X_aug = jnp.concatenate([Xj, ones], axis=1)
    eta = jnp.einsum("nd,skd->skn", X_aug, beta_s)
    logits_s = jnp.zeros((S, n, n_classes), dtype=Xj.dtype)
    logits_s = logits_s.at[:, :, non_ref].set(jnp.transpose(eta, (0, 2, 1)))
    return logits_s.at[:, :, ref_class].set(
        jnp.zeros((S, n), dtype=Xj.dtype))


def predict_proba(record, X, num_posterior_samples, rng_seed):
    """(n, K) predictive probabilities; S = 1 uses the posterior mean."""
    num_posterior_samples = int(num_posterior_samples)
    rng_seed = int(rng_seed)
    n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, Xj = \
        _prepare(record, X, num_posterior_samples)
    if num_posterior_samples == 1:
        logits = _logits_from_beta(Xj, beta_mean, non_ref, ref_class,
                                   n_classes)
        return np.asarray(_softmax(logits))
    d_aug = int(beta_mean.shape[1])
    rng_key = jax.random.PRNGKey(rng_seed)
    eps = jax.random.normal(
        rng_key, shape=(num_posterior_samples, n_classes - 1, d_aug),
        dtype=beta_mean.dtype)
    logits_s = _sample_logits(Xj, beta_mean, beta_cov_chol, eps, non_ref,
                              ref_class, n_classes)
    probs_s = jax.vmap(_softmax)(logits_s)
    return np.asarray(jnp.mean(probs_s, axis=0))


def predict(record, X, num_posterior_samples, rng_seed):
    """Most likely label of each row, in the caller's labels."""
    probs = predict_proba(record, X, num_posterior_samples, rng_seed)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    return np.argmax(probs, axis=1).astype(np.int64) + label_base


def predict_samples(record, X, num_posterior_samples, rng_seed):
    """(S, n) labels drawn from the posterior predictive distribution."""
    num_posterior_samples = int(num_posterior_samples)
    rng_seed = int(rng_seed)
    n_classes, ref_class, non_ref, beta_mean, beta_cov_chol, Xj = \
        _prepare(record, X, num_posterior_samples)
    d_aug = int(beta_mean.shape[1])
    rng_key = jax.random.PRNGKey(rng_seed)
    key_eps, key_cat = jax.random.split(rng_key, 2)
    eps = jax.random.normal(
        key_eps, shape=(num_posterior_samples, n_classes - 1, d_aug),
        dtype=beta_mean.dtype)
    logits_s = _sample_logits(Xj, beta_mean, beta_cov_chol, eps, non_ref,
                              ref_class, n_classes)
    probs = jax.vmap(_softmax)(logits_s)
    logp = jnp.log(probs + jnp.finfo(Xj.dtype).eps)
    keys = jax.random.split(key_cat, num_posterior_samples)
    y0 = jax.vmap(lambda kk, lp: jax.random.categorical(kk, lp, axis=-1))(
        keys, logp)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    return np.asarray(y0).astype(np.int64) + label_base
