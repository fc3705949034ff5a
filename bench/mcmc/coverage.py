"""Coverage of a posterior's central intervals on data drawn from the model's
prior, per setting: the share of true coefficients inside the 50/80/90/95%
central intervals of each marginal.

    /work/main/.venv/bin/python bench/mcmc/coverage.py [--sets 50] [--providers laplace vi]
    /work/bench-nuts-venv/bin/python bench/mcmc/coverage.py --providers nuts --sets 10

Settings (n rows, d features, K classes, prior scales): n 200, d 20, K 6;
n 2000, d 10, K 3 (both w_scale 1, b_scale 5, the estimator's default); and a
nearly separable one, n 100, d 8, K 3, w_scale 3, b_scale 5. Each data set
draws its coefficients from the prior and its rows and labels from the model
(tests/prior_draws.py), class 0's logit fixed at 0. The estimator takes the
most frequent class as its reference, so only data sets where that is class
0 and that hold every class are kept: an event of the labels alone, so the
posterior given the data is unchanged and a calibrated posterior still
covers the true coefficients at the nominal rate. Every provider sees the
same data sets (the first N of a fixed seed sequence per setting).

A posterior provider is a callable (X, y, w_scale, b_scale, seed) -> dict
with ref_class, non_ref_classes and either draws (S, K - 1, d + 1; intervals
are the draws' quantiles) or mean and sd (K - 1, d + 1; intervals mean +- z
sd), and optionally r_hat, ess and divergences. Providers here: the
estimator's "laplace" and "vi" Gaussians, its posterior="mcmc" draws when it
has them, and NUTS (NumPyro, 2 chains x 500 warm-up + 500 draws, in the
bench-only environment).

The +- after a rate is its standard error over data sets (the sd of the
per-set rates / sqrt(sets)): the coefficients of one set are not
independent.
"""

import argparse
import time
import warnings

import numpy as np
from problems import machine, reference_class, simulated
from scipy.stats import norm

LEVELS = (0.5, 0.8, 0.9, 0.95)
SETTINGS = {
    "n 200, d 20, K 6": {"n": 200, "d": 20, "K": 6, "w_scale": 1.0, "b_scale": 5.0},
    "n 2000, d 10, K 3": {"n": 2000, "d": 10, "K": 3, "w_scale": 1.0, "b_scale": 5.0},
    "n 100, d 8, K 3, w_scale 3": {"n": 100, "d": 8, "K": 3, "w_scale": 3.0, "b_scale": 5.0},
}


def data_sets(count, n, d, K, w_scale, b_scale):
    """(X, y, beta, seed) of the first `count` prior draws whose most frequent
    class is class 0 and that hold every class."""
    seed, kept = 0, 0
    while kept < count:
        X, y, beta = simulated(n, d, K, seed=seed, w_scale=w_scale, b_scale=b_scale)
        seed += 1
        if reference_class(y, K) == 0 and np.unique(y).shape[0] == K:
            kept += 1
            yield X, y, beta, seed - 1


def covered(posterior, beta):
    """(levels, K - 1, d + 1) booleans: the true coefficient inside the
    posterior's central interval at each of LEVELS."""
    if posterior["ref_class"] != 0 or list(posterior["non_ref_classes"]) != list(
        range(1, beta.shape[0] + 1)
    ):
        raise ValueError("the posterior's reference class is not class 0")
    levels = np.asarray(LEVELS)[:, None, None]
    if "draws" in posterior:
        draws = posterior["draws"]
        lo = np.quantile(draws, (1 - levels[:, 0, 0]) / 2, axis=0)
        hi = np.quantile(draws, (1 + levels[:, 0, 0]) / 2, axis=0)
        return (lo <= beta) & (beta <= hi)
    z = norm.ppf(0.5 + levels / 2)
    return np.abs(beta - posterior["mean"]) <= z * posterior["sd"]


def estimator(**params):
    """Provider: the estimator fitted with `params`."""

    def fit(X, y, w_scale, b_scale, seed):
        from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

        est = VeltorSoftmaxClassifier(
            w_scale=w_scale, b_scale=b_scale, random_state=seed, **params
        ).fit(X, y)
        record = est.model_.params
        out = {"ref_class": int(record["ref_class"]), "non_ref_classes": record["non_ref_classes"]}
        if hasattr(est, "posterior_draws_"):
            out.update(draws=est.posterior_draws_, r_hat=est.rhat_, ess=est.ess_)
        else:
            L = record["beta_cov_chol"]
            out.update(mean=record["beta_mean"], sd=np.sqrt(np.einsum("kij,kij->ki", L, L)))
        return out

    return fit


def nuts_provider(X, y, w_scale, b_scale, seed, chains=2, warmup=500, draws=500):
    """Provider: NUTS, its chains one after the other (see nuts_digits.py)."""
    import diagnostics
    from nuts_model import nuts

    K = int(y.max()) + 1
    ref = reference_class(y, K)
    beta, non_ref, diverging, _ = nuts(X, y, ref, K, w_scale, b_scale, seed, warmup, draws, chains)
    return {
        "ref_class": ref,
        "non_ref_classes": non_ref,
        "draws": beta.reshape(-1, *beta.shape[2:]),
        "r_hat": float(diagnostics.rank_r_hat(beta).max()),
        "ess": float(diagnostics.bulk_ess(beta).min()),
        "divergences": int(diverging.sum()),
    }


def providers():
    """The providers by name; "mcmc" only when the estimator has that posterior."""
    out = {"nuts": nuts_provider}
    try:
        from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
    except ImportError:  # NumPyro's environment
        return out
    out.update(laplace=estimator(covariance="laplace"), vi=estimator(covariance="vi"))
    if "posterior" in VeltorSoftmaxClassifier().get_params():
        out["mcmc"] = estimator(posterior="mcmc")
    return out


def study(provider, setting, count):
    """Per-set hits (sets, levels, K - 1, d + 1), the time of all fits, the
    worst R-hat and ESS and the divergences (when given), warnings raised."""
    hits, seconds, r_hat, ess, divergences, warned = [], 0.0, [], [], 0, 0
    for X, y, beta, seed in data_sets(count, **setting):
        start = time.perf_counter()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            posterior = provider(X, y, setting["w_scale"], setting["b_scale"], seed)
        seconds += time.perf_counter() - start
        warned += bool(caught)
        hits.append(covered(posterior, beta))
        r_hat.append(posterior.get("r_hat", np.nan))
        ess.append(posterior.get("ess", np.nan))
        divergences += posterior.get("divergences", 0)
    return np.stack(hits), seconds, max(r_hat), min(ess), divergences, warned


def acceptance(count, n, d, K, w_scale, b_scale):
    """Share of prior draws kept to make `count` data sets."""
    seeds = [seed for *_, seed in data_sets(count, n, d, K, w_scale, b_scale)]
    return count / (seeds[-1] + 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=50, help="data sets per setting")
    parser.add_argument("--providers", nargs="+", default=["laplace", "vi", "mcmc"])
    parser.add_argument("--settings", nargs="+", type=int, help="indices into SETTINGS")
    args = parser.parse_args()
    available = providers()
    chosen = [name for name in args.providers if name in available]
    names = list(SETTINGS)
    names = [names[i] for i in args.settings] if args.settings else names
    print(f"Machine: {machine()}\n")
    print(
        "| setting | posterior | sets (kept share) | "
        + " | ".join(f"{int(100 * a)}%" for a in LEVELS)
        + " | 90%: weights | 90%: biases | worst R-hat, ESS; divergences | sets warned | time (s) |"
    )
    print("|---" * (len(LEVELS) + 8) + "|")
    for name in names:
        setting = SETTINGS[name]
        kept = acceptance(args.sets, **setting)
        for provider in chosen:
            hits, seconds, r_hat, ess, divergences, warned = study(
                available[provider], setting, args.sets
            )
            per_set = hits.mean(axis=(2, 3))  # (sets, levels)
            rates = per_set.mean(axis=0)
            errors = per_set.std(axis=0, ddof=1) / np.sqrt(len(per_set))
            i90 = LEVELS.index(0.9)
            w90, b90 = hits[:, i90, :, :-1].mean(), hits[:, i90, :, -1].mean()
            diagnosed = f"{r_hat:.3f}, {ess:.0f}; {divergences}" if np.isfinite(r_hat) else "—"
            print(
                f"| {name} | {provider} | {args.sets} ({kept:.2f}) | "
                + " | ".join(f"{100 * r:.1f} ± {100 * e:.1f}" for r, e in zip(rates, errors))
                + f" | {100 * w90:.1f} | {100 * b90:.1f} | {diagnosed} | {warned} "
                f"| {seconds:.1f} |",
                flush=True,
            )
    print(f"\nAfter: {machine()}")


if __name__ == "__main__":
    main()
