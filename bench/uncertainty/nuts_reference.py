"""Posterior means and standard deviations by NUTS on the estimator's model,
the gold standard the variational and Laplace covariances are compared with:

    .venv/bin/pip install numpyro   # bench only, never a package dependency
    .venv/bin/python bench/uncertainty/nuts_reference.py

The model is the estimator's: softmax likelihood with the reference class's
logit fixed at 0 (the most frequent class of the training part), weights
N(0, w_scale^2), biases N(0, b_scale^2), on the training part of each split.
2 chains x 1000 warm-up + 1000 draws; the summaries (means, sds, split R-hat
per coordinate) go to nuts_summary.json so that compare.py reruns without
NumPyro.
"""

import json
import os
import time

import numpy as np
from data import B_SCALE, W_SCALE, load, reference_class

HERE = os.path.dirname(os.path.abspath(__file__))
PROBLEMS = ("iris", "wine", "breast_cancer", "synthetic")


def nuts(X, y, ref, K, seed=0, warmup=1000, draws=1000, chains=2):
    import jax
    import jax.numpy as jnp
    import numpyro
    import numpyro.distributions as dist
    from numpyro.infer import MCMC, NUTS

    jax.config.update("jax_enable_x64", True)
    n, d = X.shape
    m = K - 1
    non_ref = np.delete(np.arange(K), ref)
    Xa = jnp.asarray(np.c_[X, np.ones(n)])
    prior_sd = jnp.asarray(np.r_[np.full(d, W_SCALE), B_SCALE])

    def model():
        beta = numpyro.sample("beta", dist.Normal(jnp.zeros((m, d + 1)), prior_sd).to_event(2))
        eta = Xa @ beta.T
        logits = jnp.zeros((n, K)).at[:, non_ref].set(eta)
        numpyro.sample("y", dist.Categorical(logits=logits), obs=jnp.asarray(y))

    mcmc = MCMC(
        NUTS(model),
        num_warmup=warmup,
        num_samples=draws,
        num_chains=chains,
        chain_method="sequential",
        progress_bar=False,
    )
    mcmc.run(jax.random.PRNGKey(seed))
    beta = np.asarray(mcmc.get_samples(group_by_chain=True)["beta"])  # (chains, draws, m, d_aug)
    return beta, non_ref


def split_r_hat(draws):
    """Split R-hat per coordinate of (chains, draws, ...) samples."""
    c, n = draws.shape[:2]
    half = n // 2
    parts = np.concatenate([draws[:, :half], draws[:, half : 2 * half]], axis=0)
    within = parts.var(axis=1, ddof=1).mean(axis=0)
    between = half * parts.mean(axis=1).var(axis=0, ddof=1)
    var = (half - 1) / half * within + between / half
    return np.sqrt(var / within)


def main():
    out = {"w_scale": W_SCALE, "b_scale": B_SCALE, "chains": 2, "warmup": 1000, "draws": 1000}
    for name in PROBLEMS:
        X, _, y, _ = load(name)
        K = int(y.max()) + 1
        ref = reference_class(y, K)
        start = time.perf_counter()
        beta, non_ref = nuts(X, y, ref, K)
        flat = beta.reshape(-1, *beta.shape[2:])
        out[name] = {
            "ref_class": ref,
            "non_ref_classes": non_ref.tolist(),
            "mean": flat.mean(axis=0).tolist(),
            "sd": flat.std(axis=0, ddof=1).tolist(),
            "r_hat_max": float(split_r_hat(beta).max()),
            "seconds": time.perf_counter() - start,
        }
        summary = out[name]
        seconds, r_hat = summary["seconds"], summary["r_hat_max"]
        print(f"{name} {seconds:.0f} s, max R-hat {r_hat:.3f}", flush=True)
    with open(os.path.join(HERE, "nuts_summary.json"), "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
