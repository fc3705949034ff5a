"""The targets of the online rule, measured with the implemented estimator
(VeltorSoftmaxClassifier.partial_fit), not the prototypes:

- streams against one batch fit: digits in 10 chunks, the synthetic set in
  10 chunks and in 100 chunks of 20 rows; as given and shuffled (seed 1);
  a pure stream and a fit on the first half followed by the rest in chunks;
  covariance "laplace" and "vi"; the reference the first batch's most
  frequent class (the default) and the batch fit's stated up front
  (reference_class=). Targets: means within a median 0.15 batch sd (p90 <=
  0.4), sd ratio 0.9-1.1 (median), held-out log-loss within 0.02;
- above the joint size: digits with the carried precisions kept as
  per-class blocks (laplace.JOINT_MAX lowered for the run), what the blocks
  cost;
- a late class: 3 well-separated clusters (500 rows), then 50 rows of a 4th,
  against one fit on all 550 (mean total variation of the probabilities on
  the 500 and held out; target 0.05), three draws, both covariances;
- forgetting on a drifting stream;
- the time of each partial_fit call of the streams.

The batch fit and the streams run at the estimator's defaults (tol 1e-4)
but for the batch yardstick (tol 1e-10). A stream's posterior is compared
in the batch fit's parametrisation (compare.py): the joint Laplace
covariance of a stream is the inverse of its carried Hessian, of the batch
fit likewise (its carried state), the variational ones per class.

    OPENBLAS_NUM_THREADS=1 ../../.venv/bin/python targets.py streams|blocks|late|drift
"""

from __future__ import annotations

import json
import os
import sys
import time
import warnings

import numpy as np

import compare
import data
import late

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
STREAMS = (("digits", 10), ("synthetic", 10), ("synthetic", 100))


def _estimator(**params):
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    return VeltorSoftmaxClassifier(**params)


def posterior(clf, covariance: str) -> compare.Posterior:
    """The estimator's posterior as compare.py takes it: the joint Laplace
    covariance from the carried Hessian (every class carried), or the
    record's per-class covariances."""
    params = clf.model_.params
    L = np.asarray(params["beta_cov_chol"], dtype=np.float64)
    M = np.asarray(params["beta_mean"], dtype=np.float64)
    m, d_aug = M.shape
    if covariance == "laplace":
        H = clf.carried_state_.hessian
        if H.ndim == 3:
            cov = np.zeros((m * d_aug, m * d_aug))
            for i in range(m):
                cov[i * d_aug:(i + 1) * d_aug, i * d_aug:(i + 1) * d_aug] = np.linalg.inv(H[i])
        else:
            cov = np.linalg.inv(H)
    else:
        cov = np.zeros((m * d_aug, m * d_aug))
        for i in range(m):
            cov[i * d_aug:(i + 1) * d_aug, i * d_aug:(i + 1) * d_aug] = L[i] @ L[i].T
    return compare.Posterior(int(params["ref_class"]), np.asarray(params["non_ref_classes"]), M, cov)


def batch_fit(X, y, covariance: str):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _estimator(tol=1e-10, max_iter=5000, covariance=covariance).fit(X, y)


def stream(X, y, batches, covariance: str, reference=None, **params):
    """The stream of the batches (the first fitted when fit_first), and the
    seconds of each call after the first."""
    clf = _estimator(covariance=covariance, reference_class=reference, **params)
    seconds = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf.partial_fit(X[batches[0]], y[batches[0]])
        for rows in batches[1:]:
            t0 = time.perf_counter()
            clf.partial_fit(X[rows], y[rows])
            seconds.append(time.perf_counter() - t0)
    return clf, seconds


def met(a: dict) -> list[str]:
    missed = []
    if not a["mean_median"] <= 0.15:
        missed.append("mean")
    if not a["mean_p90"] <= 0.4:
        missed.append("p90")
    if not 0.9 <= a["sd_ratio_median"] <= 1.1:
        missed.append("sd")
    if not abs(a["log_loss"] - a["batch_log_loss"]) <= 0.02:
        missed.append("log-loss")
    return missed


def streams() -> dict:
    out = {}
    for name, n_chunks in STREAMS:
        X, X_test, y, y_test = data.load(name)
        informative = np.r_[X.std(axis=0) > 0, True]
        batch = {cov: batch_fit(X, y, cov) for cov in ("laplace", "vi")}
        batch_ref = int(batch["laplace"].model_.params["ref_class"])
        for shuffled in (False, True):
            for fit_first in (False, True):
                batches = data.chunks(data.order(len(y), shuffled), n_chunks, fit_first)
                first_ref = int(np.argmax(np.bincount(y[batches[0]], minlength=int(y.max()) + 1)))
                for reference in ("first batch", "stated"):
                    for cov in ("laplace", "vi"):
                        key = (f"{name}|{n_chunks}|{'shuffled' if shuffled else 'as given'}|"
                               f"{'fit + stream' if fit_first else 'stream'}|{reference}|{cov}")
                        clf, seconds = stream(
                            X, y, batches, cov, batch_ref if reference == "stated" else None)
                        a = compare.agreement(posterior(clf, cov), posterior(batch[cov], cov),
                                              X_test, y_test, informative)._asdict()
                        a["reference"] = first_ref if reference == "first batch" else batch_ref
                        a["batch reference"] = batch_ref
                        a["seconds"] = seconds
                        a["missed"] = met(a)
                        a["load"] = os.getloadavg()
                        out[key] = a
                        print(key, {k: round(v, 4) for k, v in a.items()
                                    if isinstance(v, float)}, a["missed"], flush=True)
    return out


def blocks() -> dict:
    """Digits with Pi and H kept as per-class blocks (the layout above the
    joint size), against the batch fit: what dropping the coupling costs."""
    from veltor_pysdk.models.veltor_softmax.engine import laplace

    X, X_test, y, y_test = data.load("digits")
    informative = np.r_[X.std(axis=0) > 0, True]
    out = {}
    for cov in ("laplace", "vi"):
        batch = batch_fit(X, y, cov)
        batch_ref = int(batch.model_.params["ref_class"])
        for shuffled in (False, True):
            for fit_first in (False, True):
                batches = data.chunks(data.order(len(y), shuffled), 10, fit_first)
                saved = laplace.JOINT_MAX
                laplace.JOINT_MAX = 0
                try:
                    clf, seconds = stream(X, y, batches, cov, batch_ref)
                finally:
                    laplace.JOINT_MAX = saved
                assert clf.carried_state_.precision.ndim == 3
                a = compare.agreement(posterior(clf, cov), posterior(batch, cov), X_test, y_test,
                                      informative)._asdict()
                a["seconds"] = seconds
                a["missed"] = met(a)
                a["load"] = os.getloadavg()
                key = (f"digits|10|{'shuffled' if shuffled else 'as given'}|"
                       f"{'fit + stream' if fit_first else 'stream'}|stated|{cov}|blocks")
                out[key] = a
                print(key, {k: round(v, 4) for k, v in a.items() if isinstance(v, float)},
                      a["missed"], flush=True)
    return out


def late_class() -> dict:
    out = {}
    for seed in (0, 1, 2):
        X_old, y_old, X_new, y_new, X_test, y_test = late.clusters(seed)
        X_all, y_all = np.r_[X_old, X_new], np.r_[y_old, y_new]
        for cov in ("laplace", "vi"):
            batch = batch_fit(X_all, y_all, cov)
            for start in ("stream", "fit"):
                clf = _estimator(covariance=cov)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    (clf.fit if start == "fit" else clf.partial_fit)(X_old, y_old)
                    t0 = time.perf_counter()
                    clf.partial_fit(X_new, y_new)
                    seconds = time.perf_counter() - t0
                res = {
                    "tv rows before": late.tv(clf.predict_proba(X_old), batch.predict_proba(X_old)),
                    "tv late batch": late.tv(clf.predict_proba(X_new), batch.predict_proba(X_new)),
                    "tv held out": late.tv(clf.predict_proba(X_test), batch.predict_proba(X_test)),
                    "rows before predicted new": int(np.sum(clf.predict(X_old) == 3)),
                    "seconds": seconds,
                    "load": os.getloadavg(),
                }
                key = f"clusters seed {seed}|{cov}|{start}"
                out[key] = res
                print(key, res, flush=True)
        # the model functions' update on the same rows, for comparison
        predict = late.design_update(X_old, y_old, X_new, y_new, 10)
        batch = batch_fit(X_all, y_all, "laplace")
        out[f"clusters seed {seed}|design update"] = {
            "tv rows before": late.tv(predict(X_old), batch.predict_proba(X_old)),
            "tv held out": late.tv(predict(X_test), batch.predict_proba(X_test)),
            "rows before predicted new": int(np.sum(predict(X_old).argmax(1) == 3)),
        }
    return out


def drift() -> dict:
    """A boundary that flips every 30 batches of 40 rows (120 batches), with
    forgetting 1 (none), 0.9 and 0.5: accuracy on the current regime after
    each flip's 30 batches, and the accuracy on the last regime at the end."""
    rng = np.random.default_rng(1)
    batches = []
    for t in range(120):
        Xb = rng.normal(size=(40, 2))
        sign = 1 if (t // 30) % 2 == 0 else -1
        batches.append((Xb, (sign * Xb[:, 0] > 0).astype(int), sign))
    X_test = rng.normal(size=(2000, 2))
    out = {}
    for gamma in (1.0, 0.9, 0.5):
        clf = _estimator(forgetting=gamma)
        accuracy = []
        for t, (Xb, yb, sign) in enumerate(batches):
            clf.partial_fit(Xb, yb)
            if t % 30 in (4, 29):
                accuracy.append(float(clf.score(X_test, (sign * X_test[:, 0] > 0).astype(int))))
        out[f"forgetting {gamma}"] = {"accuracy 5 and 30 batches after each flip": accuracy}
        print(gamma, accuracy, flush=True)
    return out


def save(part: str, value) -> None:
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, f"targets_{part}.json")
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=1)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    part = sys.argv[1]
    result = {"streams": streams, "blocks": blocks, "late": late_class, "drift": drift}[part]()
    save(part, {"results": result, "load": os.getloadavg()})
