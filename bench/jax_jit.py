"""jax.jit wrappers around the JAX transcription in ``jax_reference.py``.

``jax_reference`` mixes host-side preparation (argument checks, label
counting, the prior built with NumPy) with JAX loops and runs without
``jax.jit``, so every call traces and compiles its loops again and a "second
call" costs as much as the first. These wrappers keep the host-side part as
it is written there and put the numerical part of each function (the
``fori_loop`` sweeps with the final factorisation, the Monte Carlo
prediction with its draws) under one ``jax.jit`` with the sizes and counts as
static arguments. The loop bodies call the reference's own kernels
(``_pg_binary_update``, ``_sample_logits``, ``_softmax``,
``_logits_from_beta``), so the arithmetic is the reference's; the first call
of a shape compiles, later calls reuse the executable.

Only what the benchmark needs is covered: ``update`` raises when the batch
would add classes.
"""

import functools

import jax
import jax.numpy as jnp
import numpy as np

import jax_reference as jr


# ---------------------------------------------------------------------------
# Fit
# ---------------------------------------------------------------------------

@functools.partial(jax.jit, static_argnames=("num_steps",))
def _fit_core(X_aug, yj, non_ref_j, m_prior, prec0, S0, alpha, num_steps):
    dtype = X_aug.dtype
    n_rows = X_aug.shape[0]
    n_non_ref = non_ref_j.shape[0]
    one_s = jnp.array(1, dtype=dtype)
    ref0 = jnp.zeros((n_rows, 1), dtype=dtype)
    beta_mean = jnp.tile(m_prior[None, :], (n_non_ref, 1))
    beta_cov = jnp.tile(S0[None, :, :], (n_non_ref, 1, 1))

    def sweep(_, state):
        def update_one(i, st):
            beta_mean, beta_cov = st
            eta = X_aug @ beta_mean.T
            logZ = jax.nn.logsumexp(jnp.concatenate([eta, ref0], axis=1),
                                    axis=1)
            p = jnp.exp(eta[:, i] - logZ)
            eps = jnp.finfo(dtype).eps
            logZ_minus = logZ + jnp.log(jnp.maximum(one_s - p, eps))
            z = (yj == non_ref_j[i]).astype(dtype)
            m_i = beta_mean[i]
            S_i = beta_cov[i]
            m_new, S_new = jr._pg_binary_update(X_aug, z, logZ_minus, m_prior,
                                                prec0, m_i, S_i)
            m_i = (one_s - alpha) * m_i + alpha * m_new
            S_i = (one_s - alpha) * S_i + alpha * S_new
            return beta_mean.at[i].set(m_i), beta_cov.at[i].set(S_i)

        return jax.lax.fori_loop(0, n_non_ref, update_one, state)

    beta_mean, beta_cov = jax.lax.fori_loop(0, num_steps, sweep,
                                            (beta_mean, beta_cov))
    return beta_mean, jnp.linalg.cholesky(beta_cov)


def fit(X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale,
        rng_seed, learning_rate, num_steps):
    """As ``jax_reference.fit`` (same record), with the sweeps jitted."""
    n_classes, num_steps = int(n_classes), int(num_steps)
    Xn = np.asarray(X, dtype=np.float64)
    y0 = np.asarray(y).astype(np.int64) - int(label_base)
    counts = np.bincount(y0, minlength=n_classes).astype(np.int64)
    ref_class = int(np.argmax(counts))
    non_ref = np.array([k for k in range(n_classes) if k != ref_class],
                       dtype=np.int64)
    dtype = jr._jax_dtype_from_numpy(Xn)
    Xj = jnp.asarray(Xn, dtype=dtype)
    X_aug = jnp.concatenate([Xj, jnp.ones((Xj.shape[0], 1), dtype=dtype)],
                            axis=1)
    d = int(Xj.shape[1])
    d_aug = d + 1
    m_prior = jnp.concatenate([jnp.full((d,), float(w_loc), dtype=dtype),
                               jnp.array([float(b_loc)], dtype=dtype)])
    w_prec = 1.0 / (float(w_scale) ** 2)
    b_prec = 1.0 / (float(b_scale) ** 2)
    prec0 = jnp.diag(jnp.concatenate([jnp.full((d,), w_prec, dtype=dtype),
                                      jnp.array([b_prec], dtype=dtype)]))
    L0 = jnp.linalg.cholesky(prec0)
    S0 = jax.scipy.linalg.cho_solve((L0, True), jnp.eye(d_aug, dtype=dtype))
    beta_mean, beta_cov_chol = _fit_core(
        X_aug, jnp.asarray(y0, dtype=jnp.int32),
        jnp.asarray(non_ref, dtype=jnp.int32), m_prior, prec0, S0,
        jnp.array(float(learning_rate), dtype=dtype), num_steps=num_steps)
    return jr.fit_record(n_classes, label_base, ref_class, non_ref, beta_mean,
                         beta_cov_chol, w_loc, w_scale, b_loc, b_scale,
                         rng_seed, learning_rate, num_steps, counts)


# ---------------------------------------------------------------------------
# Update
# ---------------------------------------------------------------------------

@functools.partial(jax.jit, static_argnames=("num_steps",))
def _update_core(X_aug, yj, non_ref_j, beta_mean, beta_cov_chol, alpha,
                 num_steps):
    dtype = X_aug.dtype
    n_rows, d_aug = X_aug.shape
    one_s = jnp.array(1, dtype=dtype)
    ref0 = jnp.zeros((n_rows, 1), dtype=dtype)

    def sweep(_, state):
        def update_one(i, st):
            beta_mean, beta_cov_chol = st
            eta = X_aug @ beta_mean.T
            logZ = jax.nn.logsumexp(jnp.concatenate([eta, ref0], axis=1),
                                    axis=1)
            p = jnp.exp(eta[:, i] - logZ)
            eps = jnp.finfo(dtype).eps
            logZ_minus = logZ + jnp.log(jnp.maximum(one_s - p, eps))
            z = (yj == non_ref_j[i]).astype(dtype)
            m0 = beta_mean[i]
            Lcov = beta_cov_chol[i]
            S0 = Lcov @ Lcov.T
            prec0 = jax.scipy.linalg.cho_solve(
                (Lcov, True), jnp.eye(d_aug, dtype=dtype))
            m_new, S_new = jr._pg_binary_update(X_aug, z, logZ_minus, m0,
                                                prec0, m0, S0)
            m_i = (one_s - alpha) * m0 + alpha * m_new
            S_i = (one_s - alpha) * S0 + alpha * S_new
            return (beta_mean.at[i].set(m_i),
                    beta_cov_chol.at[i].set(jnp.linalg.cholesky(S_i)))

        return jax.lax.fori_loop(0, beta_mean.shape[0], update_one, state)

    return jax.lax.fori_loop(0, num_steps, sweep, (beta_mean, beta_cov_chol))


def update(record, X, y):
    """As ``jax_reference.update`` for batches that add no class, jitted."""
    Xn = np.asarray(X, dtype=np.float64)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    y0 = np.asarray(y).astype(np.int64) - label_base
    n_classes = int(np.asarray(record["n_classes"], dtype=np.int64))
    if int(np.max(y0)) + 1 > n_classes:
        raise NotImplementedError("bench wrapper: batch adds classes")
    non_ref = np.asarray(record["non_ref_classes"], dtype=np.int64)
    alpha = float(np.asarray(record["learning_rate"], dtype=np.float64))
    num_steps = int(np.asarray(record["num_steps"], dtype=np.int64))
    dtype = jr._jax_dtype_from_numpy(Xn)
    Xj = jnp.asarray(Xn, dtype=dtype)
    X_aug = jnp.concatenate([Xj, jnp.ones((Xj.shape[0], 1), dtype=dtype)],
                            axis=1)
    beta_mean, beta_cov_chol = _update_core(
        X_aug, jnp.asarray(y0, dtype=jnp.int32),
        jnp.asarray(non_ref, dtype=jnp.int32),
        jnp.asarray(record["beta_mean"], dtype=dtype),
        jnp.asarray(record["beta_cov_chol"], dtype=dtype),
        jnp.array(alpha, dtype=dtype), num_steps=num_steps)
    counts = np.asarray(record["class_counts"], dtype=np.int64)
    new_record = dict(record)
    new_record["backend"] = np.array(jr.BACKEND, dtype=object)
    new_record["beta_mean"] = np.asarray(beta_mean)
    new_record["beta_cov_chol"] = np.asarray(beta_cov_chol)
    new_record["class_counts"] = counts + np.bincount(
        y0, minlength=n_classes).astype(np.int64)
    return new_record


# ---------------------------------------------------------------------------
# Prediction
# ---------------------------------------------------------------------------

@functools.partial(jax.jit, static_argnames=("non_ref", "ref_class",
                                             "n_classes"))
def _proba_mean(Xj, beta_mean, non_ref, ref_class, n_classes):
    logits = jr._logits_from_beta(Xj, beta_mean, np.array(non_ref),
                                  ref_class, n_classes)
    return jr._softmax(logits)


@functools.partial(jax.jit, static_argnames=("num_samples", "non_ref",
                                             "ref_class", "n_classes"))
def _proba_mc(Xj, beta_mean, beta_cov_chol, key, num_samples, non_ref,
              ref_class, n_classes):
    d_aug = beta_mean.shape[1]
    eps = jax.random.normal(key, shape=(num_samples, n_classes - 1, d_aug),
                            dtype=beta_mean.dtype)
    logits_s = jr._sample_logits(Xj, beta_mean, beta_cov_chol, eps,
                                 np.array(non_ref), ref_class, n_classes)
    return jnp.mean(jax.vmap(jr._softmax)(logits_s), axis=0)


@functools.partial(jax.jit, static_argnames=("num_samples", "non_ref",
                                             "ref_class", "n_classes"))
def _samples(Xj, beta_mean, beta_cov_chol, key, num_samples, non_ref,
             ref_class, n_classes):
    d_aug = beta_mean.shape[1]
    key_eps, key_cat = jax.random.split(key, 2)
    eps = jax.random.normal(key_eps,
                            shape=(num_samples, n_classes - 1, d_aug),
                            dtype=beta_mean.dtype)
    logits_s = jr._sample_logits(Xj, beta_mean, beta_cov_chol, eps,
                                 np.array(non_ref), ref_class, n_classes)
    probs = jax.vmap(jr._softmax)(logits_s)
    logp = jnp.log(probs + jnp.finfo(Xj.dtype).eps)
    keys = jax.random.split(key_cat, num_samples)
    return jax.vmap(lambda kk, lp: jax.random.categorical(kk, lp, axis=-1))(
        keys, logp)


def _static_record(record):
    return (int(np.asarray(record["n_classes"], dtype=np.int64)),
            int(np.asarray(record["ref_class"], dtype=np.int64)),
            tuple(int(k) for k in np.asarray(record["non_ref_classes"])))


def predict_proba(record, X, num_posterior_samples, rng_seed):
    """As ``jax_reference.predict_proba``, jitted."""
    S = int(num_posterior_samples)
    n_classes, ref_class, non_ref = _static_record(record)
    beta_mean = jnp.asarray(record["beta_mean"])
    Xj = jnp.asarray(np.asarray(X, dtype=np.float64), dtype=beta_mean.dtype)
    if S == 1:
        out = _proba_mean(Xj, beta_mean, non_ref=non_ref,
                          ref_class=ref_class, n_classes=n_classes)
    else:
        beta_cov_chol = jnp.asarray(record["beta_cov_chol"],
                                    dtype=beta_mean.dtype)
        out = _proba_mc(Xj, beta_mean, beta_cov_chol,
                        jax.random.PRNGKey(int(rng_seed)), num_samples=S,
                        non_ref=non_ref, ref_class=ref_class,
                        n_classes=n_classes)
    return np.asarray(out)


def predict_samples(record, X, num_posterior_samples, rng_seed):
    """As ``jax_reference.predict_samples``, jitted."""
    S = int(num_posterior_samples)
    n_classes, ref_class, non_ref = _static_record(record)
    beta_mean = jnp.asarray(record["beta_mean"])
    beta_cov_chol = jnp.asarray(record["beta_cov_chol"],
                                dtype=beta_mean.dtype)
    Xj = jnp.asarray(np.asarray(X, dtype=np.float64), dtype=beta_mean.dtype)
    y0 = _samples(Xj, beta_mean, beta_cov_chol,
                  jax.random.PRNGKey(int(rng_seed)), num_samples=S,
                  non_ref=non_ref, ref_class=ref_class, n_classes=n_classes)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    return np.asarray(y0).astype(np.int64) + label_base
