"""NUTS (NumPyro) on the estimator's model, the reference posterior of the
bench. NumPyro and JAX live in a bench-only environment, never in the
package's dependencies:

    python3.13 -m venv /work/bench-nuts-venv
    /work/bench-nuts-venv/bin/pip install numpyro jax scikit-learn scipy

The model: softmax likelihood with the reference class's logit fixed at 0,
every non-reference class's weights N(0, w_scale^2) and bias N(0, b_scale^2),
independent; float64 on the CPU.
"""

import numpy as np


def nuts(X, y, ref, K, w_scale, b_scale, seed=0, warmup=1000, draws=1000, chains=2, parallel=1):
    """Run NUTS; returns (beta, non_ref, diverging, steps): beta (chains, draws,
    K - 1, d + 1) with rows in class order without the reference, bias last;
    diverging and steps (leapfrog steps per draw) shaped (chains, draws).

    parallel = 1 runs the chains one after the other in one NumPyro run;
    parallel = p > 1 runs them p at a time, one per XLA host device (the
    caller sets the device count before JAX starts, with
    numpyro.set_host_device_count), in runs of p chains seeded seed, seed + 1, ...
    """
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
    prior_sd = jnp.asarray(np.r_[np.full(d, w_scale), b_scale])
    labels = jnp.asarray(y)

    def model():
        beta = numpyro.sample("beta", dist.Normal(jnp.zeros((m, d + 1)), prior_sd).to_event(2))
        eta = Xa @ beta.T
        logits = jnp.zeros((n, K)).at[:, non_ref].set(eta)
        numpyro.sample("y", dist.Categorical(logits=logits), obs=labels)

    per_run = parallel if parallel > 1 else chains
    if chains % per_run:
        raise ValueError(f"{chains} chains do not split into runs of {parallel}")
    mcmc = MCMC(
        NUTS(model),
        num_warmup=warmup,
        num_samples=draws,
        num_chains=per_run,
        chain_method="parallel" if parallel > 1 else "sequential",
        progress_bar=False,
    )
    beta, diverging, steps = [], [], []
    for run in range(chains // per_run):
        mcmc.run(jax.random.PRNGKey(seed + run), extra_fields=("diverging", "num_steps"))
        beta.append(np.asarray(mcmc.get_samples(group_by_chain=True)["beta"]))
        extra = mcmc.get_extra_fields(group_by_chain=True)
        diverging.append(np.asarray(extra["diverging"]))
        steps.append(np.asarray(extra["num_steps"]))
    return (np.concatenate(beta), non_ref, np.concatenate(diverging), np.concatenate(steps))
