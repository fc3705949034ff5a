"""The estimator's posterior="mcmc" on digits with the sampler's log
posterior in float and in double, alternating per random_state:

    .venv/bin/python bench/mcmc/precision.py [--seeds 0 1 2 3 4]

Per run: wall and CPU time of the whole fit (the variational fit, the
Laplace metric and the sampler; the process's CPU time, every thread),
gradients (warm-up), the smallest bulk ESS and largest split R-hat, and
compare.py's scores against the NUTS reference. The load average is printed
with every run.
"""

import argparse
import os
import resource
import time

import numpy as np
from compare import score_draws
from problems import load, machine

from veltor_pysdk.models.veltor_softmax.engine import fitting
from veltor_pysdk.models.veltor_softmax.engine import sampler as sampling
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def fit(precision, random_state, data):
    """The estimator's fit with the sampler's density in `precision`; its row."""
    X_train, _, y_train, _, w_scale, b_scale = data
    runs = []

    def sample(*args, **kwargs):
        runs.append(sampling.sample_posterior(*args, **kwargs, precision=precision))
        return runs[-1]

    fitting.sample_posterior = sample
    try:
        est = VeltorSoftmaxClassifier(w_scale=w_scale, b_scale=b_scale,
                                      random_state=random_state, posterior="mcmc")  # fmt: skip
        load_before, cpu, wall = os.getloadavg()[0], cpu_seconds(), time.perf_counter()
        est.fit(X_train, y_train)
        wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
    finally:
        fitting.sample_posterior = sampling.sample_posterior
    run = runs[-1]
    warmup = int(np.sum(run.warmup_leapfrog_steps))
    record = est.model_.params
    scores = score_draws(est.posterior_draws_, record["non_ref_classes"].tolist(),
                         record["ref_class"])  # fmt: skip
    return (f"| {precision} | {random_state} | {wall:.2f} | {cpu:.2f} | "
            f"{int(np.sum(run.leapfrog_steps)) + warmup:,} ({warmup:,}) | {est.ess_:.0f} | "
            f"{est.rhat_:.4f} | {scores['log_loss']:.4f} | {scores['ece']:.4f} | "
            f"{scores['shift']:.3f} | {scores['ratio']:.2f} | "
            f"{load_before:.1f}-{os.getloadavg()[0]:.1f} |")  # fmt: skip


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2, 3, 4])
    opts = parser.parse_args()
    data = load("digits")
    print(f"Machine: {machine()}")
    print("| precision | random_state | wall s | CPU s | gradients (warm-up) | min bulk ESS | "
          "max R-hat | log-loss | ECE | mean shift | sd ratio | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for k, seed in enumerate(opts.seeds):
        for precision in ("float", "double") if k % 2 == 0 else ("double", "float"):
            print(fit(precision, seed, data), flush=True)
    print(f"After: {machine()}")


if __name__ == "__main__":
    main()
