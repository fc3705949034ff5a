"""Coverage of the posterior's marginal intervals on data simulated from the
model's prior (n = 300, d = 5, K = 4, w_scale 1, b_scale 5, the estimator's
default prior):

    .venv/bin/python bench/uncertainty/coverage.py [N_SETS]

Each data set draws the weights and biases of classes 1..3 from the prior,
class 0's logit fixed at 0, then the rows and their labels. The estimator
takes the most frequent class as its reference, so only data sets where that
is class 0 are kept: the event is a function of the labels alone, so the
posterior given the data (and the event) is unchanged and a calibrated
posterior still covers the true weights at the nominal rate. For each data
set and covariance, the mean +- z sd intervals of the 18 coefficients.
"""

import sys
import time

import numpy as np
from data import B_SCALE, W_SCALE  # data.py puts tests/ on the path
from prior_draws import LEVELS, covered, data_sets

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

COVARIANCES = ("vi", "laplace")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    hits = {c: [] for c in COVARIANCES}
    seconds = {c: 0.0 for c in COVARIANCES}
    for X, y, beta in data_sets(count):
        for covariance in COVARIANCES:
            start = time.perf_counter()
            est = VeltorSoftmaxClassifier(w_scale=W_SCALE, b_scale=B_SCALE, covariance=covariance)
            est.fit(X, y)
            seconds[covariance] += time.perf_counter() - start
            assert est.model_.params["ref_class"] == 0
            hits[covariance].append(covered(est, beta))
    print(f"{count} data sets (n 300, d 5, K 4), {count * 18} coefficients per level\n")
    print("| covariance | " + " | ".join(f"{int(100 * a)}%" for a in LEVELS)
          + " | 90%: weights | 90%: biases | fit time (s, all sets) |")
    print("|---" * (len(LEVELS) + 4) + "|")
    for covariance in COVARIANCES:
        h = np.stack(hits[covariance])  # (sets, levels, m, d_aug)
        rates = h.mean(axis=(0, 2, 3))
        w90 = h[:, 2, :, :-1].mean()
        b90 = h[:, 2, :, -1].mean()
        print(f"| {covariance} | " + " | ".join(f"{100 * r:.1f}" for r in rates)
              + f" | {100 * w90:.1f} | {100 * b90:.1f} | {seconds[covariance]:.2f} |")


if __name__ == "__main__":
    main()
