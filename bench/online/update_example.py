"""The README's first example, and what veltor_softmax_update makes of a
batch.

The example fits 500 rows of X ~ N(0, I_4) labelled y = [x0 > 0] + [x1 > 1]
(classes 0, 1, 2) with num_steps 10, then updates with 50 new rows. Each
sweep of the update takes the current posterior as its prior, so every one
of its num_steps sweeps counts the new rows again, and a class the update
adds is learnt from the update's rows alone. Batches compared:

- "all class 3" (the README's update today): 50 rows of N(0, I) all labelled 3;
- "mixed, 10 of a new cluster": 40 rows drawn and labelled as before plus 10
  rows of a new cluster (x2 shifted by +3) labelled 3;
- "mixed, 25 of a new cluster": 25 and 25;
- "mixed, old classes only": 50 rows drawn and labelled as before.

For each: the accuracy on the 500 rows and on held-out rows drawn the same
way (1000 of the old kind, and for the new cluster 200 of it), the rows of
the 500 predicted as class 3, and the mean total variation from a batch fit
on all 550 rows (the design's fit, num_steps 10).
"""

from __future__ import annotations

import warnings

import numpy as np

import carried
import compare


def rule(X):
    return (X[:, 0] > 0).astype(int) + (X[:, 1] > 1)


def batches():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(500, 4))
    y = rule(X)
    X_new = rng.normal(size=(50, 4))
    held = rng.normal(size=(1000, 4))
    cluster = rng.normal(size=(200, 4)) + np.array([0, 0, 3, 0])
    new_cluster = rng.normal(size=(25, 4)) + np.array([0, 0, 3, 0])
    out = {
        "all class 3": (X_new, np.full(50, 3)),
        "mixed, 10 of a new cluster": (
            np.r_[X_new[:40], new_cluster[:10]], np.r_[rule(X_new[:40]), np.full(10, 3)]),
        "mixed, 25 of a new cluster": (
            np.r_[X_new[:25], new_cluster], np.r_[rule(X_new[:25]), np.full(25, 3)]),
        "mixed, old classes only": (X_new, rule(X_new)),
    }
    return X, y, out, (held, rule(held)), (cluster, np.full(200, 3))


def run() -> dict:
    from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba
    from veltor_pysdk.models.veltor_softmax.learning import (
        veltor_softmax_fit,
        veltor_softmax_update,
    )

    X, y, updates, (X_held, y_held), (X_cl, y_cl) = batches()
    results = {}
    for num_steps in (10, 1):
        model = veltor_softmax_fit(X, y, 3, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, num_steps)
        before = veltor_softmax_predict_proba(model, X, 1, 0)
        results[f"fit, num_steps {num_steps}"] = {
            "accuracy on the 500": float(np.mean(before.argmax(1) == y)),
            "held-out accuracy": float(np.mean(veltor_softmax_predict_proba(model, X_held, 1, 0).argmax(1) == y_held)),
        }
        for name, (X_new, y_new) in updates.items():
            if num_steps == 1 and name != "all class 3":
                continue
            K = int(max(y.max(), y_new.max())) + 1
            batch = veltor_softmax_fit(np.r_[X, X_new], np.r_[y, y_new], K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 10)
            updated = veltor_softmax_update(model, X_new, y_new)
            res = results[f"update with {name}, num_steps {num_steps}"] = _scores(
                lambda Z, mdl=updated: veltor_softmax_predict_proba(mdl, Z, 1, 0),
                lambda Z, mdl=batch: veltor_softmax_predict_proba(mdl, Z, 1, 0),
                X, y, X_held, y_held, X_cl, y_cl, "cluster" in name)
            results[f"design fit on all 550 rows ({name}), num_steps 10"] = _scores(
                lambda Z, mdl=batch: veltor_softmax_predict_proba(mdl, Z, 1, 0),
                lambda Z, mdl=batch: veltor_softmax_predict_proba(mdl, Z, 1, 0),
                X, y, X_held, y_held, X_cl, y_cl, "cluster" in name)
            if num_steps == 10:
                s = carried.start(carried.RULES["vi, jacobian"], X, y, 3, b_scale=1.0)
                s = carried.fold_in(s, X_new, y_new, past=(True, "linearised"))
                post = compare.Posterior(s.ref, s.non_ref, s.M, s.laplace_cov)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
                    est = VeltorSoftmaxClassifier(tol=1e-10, b_scale=1.0).fit(np.r_[X, X_new], np.r_[y, y_new])
                results[f"recommended partial_fit with {name}"] = _scores(
                    lambda Z, p=post: compare.class_probabilities(p, Z), est.predict_proba,
                    X, y, X_held, y_held, X_cl, y_cl, "cluster" in name)
    return results


def _scores(proba, batch_proba, X, y, X_held, y_held, X_cl, y_cl, new_cluster) -> dict:
    P, Ph = proba(X), proba(X_held)
    B, Bh = batch_proba(X), batch_proba(X_held)
    if B.shape[1] < P.shape[1]:  # the batch has no class 3 (no such rows)
        B = np.c_[B, np.zeros(len(B))]
        Bh = np.c_[Bh, np.zeros(len(Bh))]
    out = {
        "accuracy on the 500": float(np.mean(P.argmax(1) == y)),
        "the 500 predicted as class 3": int(np.sum(P.argmax(1) == 3)),
        "held-out accuracy": float(np.mean(Ph.argmax(1) == y_held)),
        "TV from the batch fit, the 500": float(0.5 * np.abs(P - B).sum(1).mean()),
        "TV from the batch fit, held out": float(0.5 * np.abs(Ph - Bh).sum(1).mean()),
    }
    if new_cluster and P.shape[1] > 3:
        Pc = proba(X_cl)
        out["new-cluster accuracy"] = float(np.mean(Pc.argmax(1) == y_cl))
    return out


if __name__ == "__main__":
    import json
    print(json.dumps(run(), indent=1))
