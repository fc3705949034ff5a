"""Posterior means and standard deviations by NUTS on the estimator's model,
the gold standard the variational and Laplace covariances are compared with:

    /work/bench-nuts-venv/bin/python bench/uncertainty/nuts_reference.py

in the bench-only NumPyro environment (bench/README.md), never a package
dependency.

The model is the estimator's (bench/mcmc/nuts_model.py): softmax likelihood
with the reference class's logit fixed at 0 (the most frequent class of the
training part), weights N(0, w_scale^2), biases N(0, b_scale^2), on the
training part of each split.
2 chains x 1000 warm-up + 1000 draws; the summaries (means, sds, split R-hat
per coordinate) go to nuts_summary.json so that compare.py reruns without
NumPyro.
"""

import json
import os
import time

from data import B_SCALE, W_SCALE, load, reference_class  # data.py puts bench/mcmc on the path
from diagnostics import split_r_hat
from nuts_model import nuts

HERE = os.path.dirname(os.path.abspath(__file__))
PROBLEMS = ("iris", "wine", "breast_cancer", "synthetic")


def main():
    out = {"w_scale": W_SCALE, "b_scale": B_SCALE, "chains": 2, "warmup": 1000, "draws": 1000}
    for name in PROBLEMS:
        X, _, y, _ = load(name)
        K = int(y.max()) + 1
        ref = reference_class(y, K)
        start = time.perf_counter()
        beta, non_ref, _, _ = nuts(X, y, ref, K, W_SCALE, B_SCALE)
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
