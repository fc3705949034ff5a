"""The softmax model in JAX, under jax.jit: the speed baseline of the
benchmarks, and a second transcription to cross-check numbers with.

It is written the way an array-library version naturally looks: the sweeps
as ``jax.lax.fori_loop`` over sweeps and class steps with the full
log-sum-exp of the logits in each step, ``jax.vmap`` for the per-draw
softmax and label draws, JAX's keyed random generator. The numerical part of
each function is one jitted function with the sizes and counts static, so
the first call of a shape traces and compiles and later calls reuse the
executable. The host-side preparation (labels, reference class, prior, class
growth) is the NumPy reference's (tests/numpy_reference.py).

Precision follows JAX's 64-bit mode for the fit and the update, and the
stored means for predictions. Functions take and return the posterior record
(a dict of NumPy arrays), not a model object.
"""

import functools

import jax
import jax.numpy as jnp
import numpy as np
import numpy_reference as ref


def _dtype():
    return np.float64 if jax.config.jax_enable_x64 else np.float32


def _pg_binary_update(Xa, z, offset, m0, prec0, m, S):
    """The Gaussian posterior of one offset binary logistic regression."""
    dtype = Xa.dtype
    eps = jnp.finfo(dtype).eps
    psi_mean = Xa @ m - offset
    psi_var = jnp.sum((Xa @ S) * Xa, axis=1)
    c = jnp.maximum(jnp.sqrt(psi_mean * psi_mean + psi_var + eps), eps)
    omega = jnp.tanh(c / 2) / (2 * c)
    prec = prec0 + Xa.T @ (Xa * omega[:, None])
    b = prec0 @ m0 + Xa.T @ (z - 0.5 + omega * offset)
    L = jnp.linalg.cholesky(prec)
    eye = jnp.eye(prec.shape[0], dtype=dtype)
    return jax.scipy.linalg.cho_solve((L, True), b), jax.scipy.linalg.cho_solve((L, True), eye)


@functools.partial(jax.jit, static_argnames=("num_steps", "online"))
def _sweeps(X_aug, yj, non_ref, beta_mean, beta_cov, m_prior, prec0, alpha, num_steps, online):
    """num_steps damped sweeps. The fit (online False) keeps covariances and a
    fixed prior; the update keeps Cholesky factors and takes each class's
    current posterior as its prior."""
    dtype = X_aug.dtype
    d_aug = X_aug.shape[1]
    ref0 = jnp.zeros((X_aug.shape[0], 1), dtype=dtype)

    def class_step(i, state):
        beta_mean, beta_cov = state
        eta = X_aug @ beta_mean.T
        logZ = jax.nn.logsumexp(jnp.concatenate([eta, ref0], axis=1), axis=1)
        p = jnp.exp(eta[:, i] - logZ)
        logZ_minus = logZ + jnp.log(jnp.maximum(1 - p, jnp.finfo(dtype).eps))
        z = (yj == non_ref[i]).astype(dtype)
        if online:
            L = beta_cov[i]
            S = L @ L.T
            m0, prec = (
                beta_mean[i],
                jax.scipy.linalg.cho_solve((L, True), jnp.eye(d_aug, dtype=dtype)),
            )
        else:
            S, m0, prec = beta_cov[i], m_prior, prec0
        m_new, S_new = _pg_binary_update(X_aug, z, logZ_minus, m0, prec, beta_mean[i], S)
        m_i = (1 - alpha) * beta_mean[i] + alpha * m_new
        S_i = (1 - alpha) * S + alpha * S_new
        kept = jnp.linalg.cholesky(S_i) if online else S_i
        return beta_mean.at[i].set(m_i), beta_cov.at[i].set(kept)

    def sweep(_, state):
        return jax.lax.fori_loop(0, non_ref.shape[0], class_step, state)

    beta_mean, beta_cov = jax.lax.fori_loop(0, num_steps, sweep, (beta_mean, beta_cov))
    return beta_mean, beta_cov if online else jnp.linalg.cholesky(beta_cov)


def fit(
    X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale, rng_seed, learning_rate, num_steps
):
    dtype = _dtype()
    prep = ref.fit_prepare(X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale, dtype)
    beta_mean, beta_cov_chol = _sweeps(
        prep["X_aug"],
        prep["y0"].astype(np.int32),
        prep["non_ref"].astype(np.int32),
        prep["beta_mean"],
        prep["beta_cov"],
        prep["m_prior"],
        prep["prec0"],
        dtype(learning_rate),
        num_steps=int(num_steps),
        online=False,
    )
    return {
        "beta_mean": np.asarray(beta_mean),
        "beta_cov_chol": np.asarray(beta_cov_chol),
        "ref_class": prep["ref_class"],
        "non_ref_classes": prep["non_ref"],
    }


def update(record, X, y):
    dtype = _dtype()
    prep = ref.update_prepare(record, X, y, dtype)
    d_aug = prep["d_aug"]
    beta_mean, beta_cov_chol = _sweeps(
        prep["X_aug"],
        prep["y0"].astype(np.int32),
        prep["non_ref"].astype(np.int32),
        prep["beta_mean"],
        prep["beta_cov_chol"],
        np.zeros(d_aug, dtype),
        np.zeros((d_aug, d_aug), dtype),
        dtype(prep["alpha"]),
        num_steps=prep["num_steps"],
        online=True,
    )
    return dict(
        record,
        beta_mean=np.asarray(beta_mean),
        beta_cov_chol=np.asarray(beta_cov_chol),
        non_ref_classes=prep["non_ref"],
        class_counts=prep["class_counts"],
    )


def _softmax(logits):
    e = jnp.exp(logits - jnp.max(logits, axis=-1, keepdims=True))
    return e / jnp.sum(e, axis=-1, keepdims=True)


def _logits(X, weights, non_ref, ref_class, n_classes):
    """(..., n, K) logits of weights (..., K-1, d_aug) on X (n, d)."""
    eta = jnp.einsum("nd,...kd->...nk", X, weights[..., :-1]) + weights[..., None, :, -1]
    logits = jnp.zeros(eta.shape[:-1] + (n_classes,), dtype=X.dtype)
    return logits.at[..., np.array(non_ref)].set(eta).at[..., ref_class].set(0)


@functools.partial(jax.jit, static_argnames=("num_samples", "layout", "labels"))
def _predict(X, beta_mean, beta_cov_chol, key, num_samples, layout, labels):
    if num_samples == 1 and not labels:
        return _softmax(_logits(X, beta_mean, *layout))
    key_eps, key_cat = jax.random.split(key, 2) if labels else (key, None)
    eps = jax.random.normal(key_eps, (num_samples,) + beta_mean.shape, dtype=beta_mean.dtype)
    weights = beta_mean + jnp.einsum("kij,skj->ski", beta_cov_chol, eps)
    probs = jax.vmap(_softmax)(_logits(X, weights, *layout))
    if not labels:
        return jnp.mean(probs, axis=0)
    logp = jnp.log(probs + jnp.finfo(X.dtype).eps)
    keys = jax.random.split(key_cat, num_samples)
    return jax.vmap(lambda k, lp: jax.random.categorical(k, lp, axis=-1))(keys, logp)


def _call_predict(record, X, num_samples, rng_seed, labels):
    beta_mean = jnp.asarray(record["beta_mean"])
    layout = (
        tuple(int(k) for k in record["non_ref_classes"]),
        int(record["ref_class"]),
        int(record["n_classes"]),
    )
    return np.asarray(
        _predict(
            jnp.asarray(np.asarray(X, dtype=np.float64), dtype=beta_mean.dtype),
            beta_mean,
            jnp.asarray(record["beta_cov_chol"], dtype=beta_mean.dtype),
            jax.random.PRNGKey(int(rng_seed)),
            num_samples=int(num_samples),
            layout=layout,
            labels=labels,
        )
    )


def predict_proba(record, X, num_samples, rng_seed):
    return _call_predict(record, X, num_samples, rng_seed, labels=False)


def predict_samples(record, X, num_samples, rng_seed):
    return _call_predict(record, X, num_samples, rng_seed, labels=True) + int(record["label_base"])
