"""The estimator's posterior against NUTS's (nuts_summary.json, made by
nuts_reference.py) on the same training data, model and prior:

    .venv/bin/python bench/uncertainty/compare_nuts.py

Per problem and covariance: the median over coordinates of sd / NUTS sd, for
the weights and the biases apart, and the median |mean - NUTS mean| in NUTS
sds. No NumPyro needed.
"""

import json
import os

import numpy as np
from data import B_SCALE, W_SCALE, load

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    with open(os.path.join(HERE, "nuts_summary.json")) as f:
        nuts = json.load(f)
    print("| problem | covariance | sd ratio, weights (median, [min, max]) "
          "| sd ratio, biases (median, [min, max]) | median abs(mean diff) / NUTS sd |")
    print("|---|---|---|---|---|")
    for name in ("iris", "wine", "breast_cancer", "synthetic"):
        if name not in nuts:
            continue
        ref = nuts[name]
        X, _, y, _ = load(name)
        nuts_mean, nuts_sd = np.array(ref["mean"]), np.array(ref["sd"])
        for covariance in ("vi", "laplace"):
            est = VeltorSoftmaxClassifier(
                w_scale=W_SCALE, b_scale=B_SCALE, covariance=covariance
            ).fit(X, y)
            params = est.model_.params
            assert int(params["ref_class"]) == ref["ref_class"]
            assert params["non_ref_classes"].tolist() == ref["non_ref_classes"]
            L = params["beta_cov_chol"]
            ratio = np.sqrt(np.einsum("kij,kij->ki", L, L)) / nuts_sd
            shift = np.abs(params["beta_mean"] - nuts_mean) / nuts_sd
            w, b = ratio[:, :-1], ratio[:, -1]
            print(
                f"| {name} | {covariance} | {np.median(w):.2f} [{w.min():.2f}, {w.max():.2f}] "
                f"| {np.median(b):.2f} [{b.min():.2f}, {b.max():.2f}] | {np.median(shift):.3f} |"
            )


if __name__ == "__main__":
    main()
