"""A class that appears late: 3 well-separated clusters (500 rows), then 50
rows of a 4th, against one batch fit on all 550.

Clusters: unit-variance Gaussians in d = 4 around 4 e_k (k = 0 .. 3, the
4th only in the late batch), 500 rows drawn among the first three at random;
held out, 300 rows of each of the four. Every stream starts with a fit on
the 500 rows (3 classes) and folds the 50 in; it is compared with the
estimator's batch fit on the 550 rows (tol 1e-10) by the mean total
variation of the posterior-mean class probabilities.
"""

from __future__ import annotations

import time
import warnings

import numpy as np

import carried
import compare
import vi

D, SEP = 4, 4.0


def clusters(seed: int = 0):
    rng = np.random.default_rng(seed)
    centres = SEP * np.eye(D)
    y_old = rng.integers(0, 3, size=500)
    X_old = centres[y_old] + rng.normal(size=(500, D))
    y_new = np.full(50, 3)
    X_new = centres[y_new] + rng.normal(size=(50, D))
    y_test = np.repeat(np.arange(4), 300)
    X_test = centres[y_test] + rng.normal(size=(1200, D))
    return X_old, y_old, X_new, y_new, X_test, y_test


def _proba_of(post: compare.Posterior, X) -> np.ndarray:
    return compare.class_probabilities(post, X)


def batch_probabilities(X, y):
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf = VeltorSoftmaxClassifier(tol=1e-10, max_iter=5000).fit(X, y)
    return lambda Z: clf.predict_proba(Z)


def tv(P, Q) -> float:
    return float(0.5 * np.abs(P - Q).sum(axis=1).mean())


def design_update(X_old, y_old, X_new, y_new, num_steps):
    """veltor_softmax_fit then veltor_softmax_update, the README's settings."""
    from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba
    from veltor_pysdk.models.veltor_softmax.learning import (
        veltor_softmax_fit,
        veltor_softmax_update,
    )

    K_old = int(y_old.max()) + 1
    model = veltor_softmax_fit(X_old, y_old, K_old, 0, 0.0, 1.0, 0.0, 5.0, 0, 1.0, num_steps)
    model = veltor_softmax_update(model, X_new, y_new)
    return lambda Z: veltor_softmax_predict_proba(model, Z, 1, 0)


def classes_up_front(X_old, y_old, X_new, y_new):
    """The estimator's partial_fit told every class on the first call: the
    first batch's rows count against class 3 as they are fitted."""
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    clf = VeltorSoftmaxClassifier(tol=1e-10, max_iter=5000)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf.partial_fit(X_old, y_old, classes=np.arange(int(max(y_old.max(), y_new.max())) + 1))
        clf.partial_fit(X_new, y_new)
    return lambda Z: clf.predict_proba(Z)


def declared_up_front(X_old, y_old, X_new, y_new):
    """The recommended rule given every class on the first call: the class
    without rows is carried from the first batch as the others are (its
    Gaussian fitted to rows that are all against it)."""
    K = int(max(y_old.max(), y_new.max())) + 1
    s = carried.start(carried.RULES["vi, jacobian"], X_old, y_old, K)
    s = carried.fold_in(s, X_new, y_new)
    post = compare.Posterior(s.ref, s.non_ref, s.M, s.laplace_cov)
    return lambda Z: _proba_of(post, Z)


def stream_rule(rule_name: str, past: str | None):
    """carried.py's rule; past None (the added class learns from the late
    rows alone), "moments" (new_class.past_term, the offset the row's own
    class's logit), with "coupled" and "linearised" (the offset's tangent at
    the class mean) as past_term describes."""

    def run(X_old, y_old, X_new, y_new):
        rule = carried.RULES[rule_name]
        s = carried.start(rule, X_old, y_old, int(y_old.max()) + 1)
        arg = None if past is None else (
            "coupled" in past, "linearised" if "linearised" in past else "own class")
        s = carried.fold_in(s, X_new, y_new, past=arg)
        post = compare.Posterior(s.ref, s.non_ref, s.M, s.laplace_cov)
        return lambda Z: _proba_of(post, Z)

    return run


CANDIDATES = {
    "design update, num_steps 10": lambda *a: design_update(*a, num_steps=10),
    "design update, num_steps 1": lambda *a: design_update(*a, num_steps=1),
    "partial_fit today, every class given on the first call": classes_up_front,
    "vi, jacobian; every class given on the first call, carried from it": declared_up_front,
    "vi, jacobian; the new class from the late rows alone": stream_rule("vi, jacobian", None),
    "vi, jacobian; moments, own class's logit": stream_rule("vi, jacobian", "moments"),
    "vi, jacobian; moments, own class's logit, coupled": stream_rule(
        "vi, jacobian", "moments, coupled"),
    "vi, jacobian; moments, linearised offset, coupled (recommended)": stream_rule(
        "vi, jacobian", "moments, coupled, linearised"),
    "mode, joint; moments, linearised offset, coupled": stream_rule(
        "mode, joint", "moments, coupled, linearised"),
}


def scenarios():
    """(name, X_old, y_old, X_new, y_new, X_test, y_test): the clusters (three
    draws), the clusters with a late batch of mixed labels (the 50 rows of
    the new class and 50 more of the old ones), and two real-data cases
    where the rows are not Gaussian per class: digits whose class 9 arrives
    last (its 134 training rows after the other 1213), and the synthetic set
    (overlapping classes) whose class 3 arrives last."""
    import data

    for seed in (0, 1, 2):
        yield (f"clusters, seed {seed}",) + clusters(seed)
    X_old, y_old, X_new, y_new, X_test, y_test = clusters(3)
    yield ("clusters, mixed late batch", X_old[:450], y_old[:450],
           np.r_[X_new, X_old[450:]], np.r_[y_new, y_old[450:]], X_test, y_test)
    for name, late_class in (("digits", 9), ("synthetic", 3)):
        X, X_test, y, y_test = data.load(name)
        late = y == late_class
        yield (f"{name}, class {late_class} last", X[~late], y[~late], X[late], y[late], X_test, y_test)


def run() -> dict:
    out = {}
    for name, X_old, y_old, X_new, y_new, X_test, y_test in scenarios():
        K_old = int(y_old.max()) + 1
        batch = batch_probabilities(np.r_[X_old, X_new], np.r_[y_old, y_new])
        parts = {"rows before": X_old, "late batch": X_new, "held out": X_test}
        ref = {part: batch(Z) for part, Z in parts.items()}
        case = out[name] = {}
        for cand, make in CANDIDATES.items():
            t0 = time.perf_counter()
            proba = make(X_old, y_old, X_new, y_new)
            seconds = time.perf_counter() - t0
            res = case[cand] = {part: tv(proba(Z), ref[part]) for part, Z in parts.items()}
            res["rows before predicted as the new class"] = int(np.sum(proba(X_old).argmax(1) == K_old))
            res["seconds"] = seconds
    return out


if __name__ == "__main__":
    import json
    print(json.dumps(run(), indent=1))
