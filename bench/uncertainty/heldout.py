"""Held-out log-loss, accuracy and ECE of the estimator with its default prior
scales, with w_scale and b_scale "auto", and of scikit-learn's
LogisticRegression with C chosen by LogisticRegressionCV (5 folds, its
default grid), on the same 75/25 splits; and the cost of "auto" against k + 1
independent converged fits, the two alternating round by round:

    .venv/bin/python bench/uncertainty/heldout.py [ROUNDS]
"""

import sys
import time
import warnings

import numpy as np
from data import load  # data.py puts bench/mcmc on the path
from scores import calibration_error
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV
from sklearn.metrics import accuracy_score, log_loss

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

PROBLEMS = ("iris", "wine", "breast_cancer", "digits")
K_FOLDS = 5


def scores(probs, y, classes):
    return (
        log_loss(y, probs, labels=classes),
        accuracy_score(y, classes[probs.argmax(1)]),
        calibration_error(probs, np.searchsorted(classes, y)),
    )


def sklearn_tuned(Xtr, ytr):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cv = LogisticRegressionCV(cv=K_FOLDS, scoring="neg_log_loss", max_iter=5000)
        C = float(np.ravel(cv.fit(Xtr, ytr).C_)[0])
        return LogisticRegression(C=C, max_iter=5000).fit(Xtr, ytr), C


def timed(make, X, y):
    start = time.perf_counter()
    est = make().fit(X, y)
    return est, time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rows, costs = [], []
    for name in PROBLEMS:
        Xtr, Xte, ytr, yte = load(name)
        classes = np.unique(ytr)
        default = VeltorSoftmaxClassifier().fit(Xtr, ytr)
        auto = VeltorSoftmaxClassifier(w_scale="auto", b_scale="auto", random_state=0).fit(Xtr, ytr)
        lr, C = sklearn_tuned(Xtr, ytr)
        for label, est in (("default", default), ("auto", auto), ("LogisticRegressionCV", lr)):
            rows.append((name, label, *scores(est.predict_proba(Xte), yte, classes)))
        rows[-2] = rows[-2] + (f"w_scale {auto.w_scale_:g}, b_scale {auto.b_scale_:g}",)
        rows[-1] = rows[-1] + (f"C {C:.3g}",)
        # cost: one "auto" fit against k + 1 fits at the chosen scales, alternating
        auto_time, plain_time = [], []
        chosen = dict(w_scale=auto.w_scale_, b_scale=auto.b_scale_)
        for _ in range(rounds):
            auto_time.append(timed(
                lambda: VeltorSoftmaxClassifier(w_scale="auto", b_scale="auto", random_state=0),
                Xtr, ytr)[1])
            plain_time.append(sum(
                timed(lambda: VeltorSoftmaxClassifier(**chosen), Xtr, ytr)[1]
                for _ in range(K_FOLDS + 1)
            ))
        costs.append((name, min(auto_time), min(plain_time)))
    print("| data | model | log-loss | accuracy | ECE | chosen |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        extra = row[5] if len(row) > 5 else ""
        print(f"| {row[0]} | {row[1]} | {row[2]:.4f} | {row[3]:.4f} | {row[4]:.4f} | {extra} |")
    print(f"\n| data | auto fit (s) | {K_FOLDS + 1} fits at the chosen scales (s) | ratio |")
    print("|---|---|---|---|")
    for name, a, p in costs:
        print(f"| {name} | {a:.3f} | {p:.3f} | {a / p:.2f} |")


if __name__ == "__main__":
    main()
