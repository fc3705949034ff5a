"""The targets of the online rule, measured with the implemented estimator
(VeltorSoftmaxClassifier.partial_fit), not the prototypes:

- streams against one batch fit: digits in 10 chunks, the synthetic set in
  10 chunks and in 100 chunks of 20 rows; as given and shuffled (seed 1);
  (``one_row``) each set's second half folded in one row per call after a
  fit on the first;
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
- the time of each partial_fit call of the streams, and of one call after a
  fit (a tenth of the rows, one row) against a NumPy plug-in prediction and
  scikit-learn's SGDClassifier.partial_fit (``cost``).

The batch fit and the streams run at the estimator's defaults (tol 1e-4)
but for the batch yardstick (tol 1e-10). A stream's posterior is compared
in the batch fit's parametrisation (compare.py): the joint Laplace
covariance of a stream is the inverse of its carried Hessian, of the batch
fit likewise (its carried state), the variational ones per class.

    OPENBLAS_NUM_THREADS=1 ../../.venv/bin/python targets.py streams|one_row|blocks|late|drift|cost|report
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

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench import cpu_model  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
STREAMS = (("digits", 10), ("synthetic", 10), ("synthetic", 100))
ONE_ROW_STREAMS = (("digits", "rows"), ("synthetic", "rows"))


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


def streams(one_row: bool = False) -> dict:
    """The streams of STREAMS; one_row: each set's rows after a fit on the
    first half folded in one row per call."""
    out = {}
    for name, n_chunks in ONE_ROW_STREAMS if one_row else STREAMS:
        X, X_test, y, y_test = data.load(name)
        informative = np.r_[X.std(axis=0) > 0, True]
        batch = {cov: batch_fit(X, y, cov) for cov in ("laplace", "vi")}
        batch_ref = int(batch["laplace"].model_.params["ref_class"])
        for shuffled in (False, True):
            for fit_first in (True,) if one_row else (False, True):
                if one_row:
                    n_chunks = 2 * (len(y) - len(y) // 2)
                batches = data.chunks(data.order(len(y), shuffled), n_chunks, fit_first)
                first_ref = int(np.argmax(np.bincount(y[batches[0]], minlength=int(y.max()) + 1)))
                for reference in ("first batch", "stated"):
                    for cov in ("laplace", "vi"):
                        chunks = "rows" if one_row else n_chunks
                        key = (f"{name}|{chunks}|{'shuffled' if shuffled else 'as given'}|"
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


def cost() -> dict:
    """The time of one partial_fit call after a fit on the training rows:
    a batch of a tenth of them and a single row, both covariances, against
    a NumPy plug-in of the same prediction for one row (softmax of the
    posterior means' logits, what a user would write instead of asking the
    model) and against scikit-learn's SGDClassifier.partial_fit of one row
    (log-loss). 15 rounds, the calls alternating; best and median ms."""
    from sklearn.linear_model import SGDClassifier

    out = {}
    for name in ("digits", "synthetic"):
        X, _, y, _ = data.load(name)
        rng = np.random.default_rng(0)
        tenth = rng.choice(len(y), len(y) // 10, replace=False)
        classes = np.unique(y)
        fitted = {cov: _estimator(covariance=cov).fit(X, y) for cov in ("laplace", "vi")}
        sgd = SGDClassifier(loss="log_loss").partial_fit(X, y, classes=classes)
        params = fitted["laplace"].model_.params
        M = np.asarray(params["beta_mean"])
        non_ref = np.asarray(params["non_ref_classes"])

        def plug_in(x):
            logits = np.zeros((1, classes.shape[0]))
            logits[:, non_ref] = x @ M[:, :-1].T + M[:, -1]
            p = np.exp(logits - logits.max(axis=1, keepdims=True))
            return p / p.sum(axis=1, keepdims=True)

        import pickle

        calls = {
            "NumPy plug-in prediction, one row": lambda i: plug_in(X[i:i + 1]),
            "SGDClassifier.partial_fit, one row": lambda i: sgd.partial_fit(X[i:i + 1], y[i:i + 1]),
        }
        for cov in ("laplace", "vi"):
            blob = pickle.dumps(fitted[cov])
            calls[f"partial_fit {cov}, one row"] = (
                lambda i, blob=blob: pickle.loads(blob).partial_fit(X[i:i + 1], y[i:i + 1]))
            calls[f"partial_fit {cov}, {tenth.shape[0]} rows"] = (
                lambda i, blob=blob: pickle.loads(blob).partial_fit(X[tenth], y[tenth]))
            calls[f"pickle.loads alone ({cov})"] = lambda i, blob=blob: pickle.loads(blob)
        times = {key: [] for key in calls}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for round_ in range(15):
                for key, call in calls.items():
                    t0 = time.perf_counter()
                    call(round_)
                    times[key].append(time.perf_counter() - t0)
        res = {key: {"best ms": 1e3 * min(t), "median ms": 1e3 * float(np.median(t))}
               for key, t in times.items()}
        res["load"] = os.getloadavg()
        out[name] = res
        print(name, json.dumps(res, indent=1), flush=True)
    return out


def _load(part: str):
    path = os.path.join(RESULTS, f"targets_{part}.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def _loads(value) -> str:
    return "/".join(f"{x:.1f}" for x in value)


def _at_end(part: dict) -> str:
    """The load average at the end of a part's run, and its CPU when recorded."""
    cpu = f", on {part['cpu']}" if "cpu" in part else ""
    return f"Load at the end: {_loads(part['load'])}{cpu}."


def _before_after(part: str, title: str) -> list[str]:
    """The streams of results/targets_{part}.json against the same streams
    of results/targets_{part}_plain.json, measured with the plain carried
    Jacobian before the start's v part was scaled; nothing when either is
    missing."""
    after, before = _load(part), _load(f"{part}_plain")
    if not after or not before:
        return []
    lines = [
        f"## {title}: the plain Jacobian (before) and the start's v part scaled (after)",
        "",
        "The same streams as above, each figure before → after: the estimator with the carried "
        "Jacobian alone (results/targets_" + part + "_plain.json), and with the start's v part "
        "(the first batch's, or the fit's) scaled as N_1 / N (engine/carried.py, `start_v`).",
        "",
        "| stream | order | start | reference | covariance | mean median | mean p90 | "
        "sd ratio | Δ log-loss | targets met |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]

    def met_(a):
        return "yes" if not a["missed"] else "no: " + ", ".join(a["missed"])

    for key, a in after["results"].items():
        b = before["results"].get(key)
        if b is None:
            continue
        name, chunks, order, start, reference, cov = key.split("|")[:6]
        chunks = "one row per call" if chunks == "rows" else f"{chunks} chunks"
        lines.append(
            f"| {name}, {chunks} | {order} | {start} | {reference} | {cov} | "
            f"{b['mean_median']:.3f} → {a['mean_median']:.3f} | "
            f"{b['mean_p90']:.3f} → {a['mean_p90']:.3f} | "
            f"{b['sd_ratio_median']:.3f} → {a['sd_ratio_median']:.3f} | "
            f"{b['log_loss'] - b['batch_log_loss']:+.4f} → "
            f"{a['log_loss'] - a['batch_log_loss']:+.4f} | {met_(b)} → {met_(a)} |"
        )
    lines.append("")
    for reference in ("stated", "first batch"):
        for cov in ("laplace", "vi"):
            keys = [k for k in after["results"] if k in before["results"]
                    and k.split("|")[4:6] == [reference, cov]]
            if not keys:
                continue
            count_b = sum(not before["results"][k]["missed"] for k in keys)
            count_a = sum(not after["results"][k]["missed"] for k in keys)
            lines.append(f"- reference {reference}, {cov}: every target met on {count_b} of "
                         f"{len(keys)} streams before, {count_a} after.")
    lines += ["", f"Load at the end: before {_loads(before['load'])}, after "
              f"{_loads(after['load'])}.", ""]
    return lines


def report() -> str:
    """TARGETS.md from results/targets_*.json."""
    import platform

    lines = [
        "# Targets of the online rule, measured with the implemented estimator",
        "",
        "Written by `targets.py report` from `results/targets_*.json` (`targets.py streams | "
        "blocks | late | drift | cost` measure). The estimator's `partial_fit` "
        "(`VeltorSoftmaxClassifier`, the carried Jacobian of the variational equations with the "
        "start's v part scaled as N_1 / N, late classes from the per-class moments), at its defaults (tol 1e-4), against its batch fit "
        "on all training rows (tol 1e-10). The study that chose the rule, with the NumPy "
        "prototypes' numbers, is RESULTS.md and README.md beside this file.",
        "",
        f"Machine: AMD EPYC (Zen 4), 2 CPUs, AVX-512, shared with other work ({platform.machine()}), "
        "where a part does not name its CPU. "
        "Load averages (1/5/15 min) are given with each part; timings are noisy, "
        "accuracy figures do not depend on the load.",
        "",
    ]
    streams_ = _load("streams")
    if streams_:
        lines += [
            "## Streams against one batch fit",
            "",
            "Mean: |m - m_batch| / sd_batch over the coefficients of features that vary and the "
            "biases, median and 90th percentile (targets 0.15 and 0.4), in the batch fit's "
            "parametrisation; sd ratio: sd / sd_batch, median (0.9-1.1); Δ log-loss: held-out, "
            "at the posterior mean, stream minus batch (within 0.02); TV: mean total variation "
            "of the held-out probabilities. \"laplace\"/\"vi\": the covariances reported (the "
            "batch fit's with the same setting are the yardstick: \"vi\" measures the means in "
            "the much smaller variational sds). Reference: \"first batch\" is partial_fit's "
            "default (the first batch's most frequent class), \"stated\" the batch fit's given "
            "with `reference_class=`. ms: median time of a partial_fit call after the first.",
            "",
            "| stream | order | start | reference | covariance | mean median | mean p90 | "
            "sd ratio | Δ log-loss | TV | ms per call | targets met |",
            "|---|---|---|---|---|---:|---:|---:|---:|---:|---:|---|",
        ]
        for key, a in streams_["results"].items():
            name, chunks, order, start, reference, cov = key.split("|")
            ref = f"{reference} ({a['reference']})"
            missed = "yes" if not a["missed"] else "no: " + ", ".join(a["missed"])
            lines.append(
                f"| {name}, {chunks} chunks | {order} | {start} | {ref} | {cov} | "
                f"{a['mean_median']:.3f} | {a['mean_p90']:.3f} | {a['sd_ratio_median']:.3f} | "
                f"{a['log_loss'] - a['batch_log_loss']:+.4f} | {a['tv']:.4f} | "
                f"{1e3 * float(np.median(a['seconds'])):.1f} | {missed} |"
            )
        met_ = [k for k, a in streams_["results"].items() if not a["missed"]]
        lines += ["", f"Met every target: {len(met_)} of {len(streams_['results'])} streams. "
                  + _at_end(streams_), ""]
    lines += _before_after("streams", "Streams")
    lines += _before_after("one_row", "One row per call after a fit")
    blocks_ = _load("blocks")
    if blocks_:
        lines += [
            "## Above the joint size: per-class blocks",
            "",
            "Digits (9 class rows of 65 coordinates, 585 <= 2048, so normally joint) with the "
            "carried precisions Pi and H kept as their per-class diagonal blocks, as the "
            "estimator keeps them above (n_classes - 1) (n_features + 1) = 2048 coordinates; the "
            "reference stated. Against the joint rows of the table above, this is what dropping "
            "the coupling between the classes costs.",
            "",
            "| stream | order | start | covariance | mean median | mean p90 | sd ratio | "
            "Δ log-loss | TV | targets met |",
            "|---|---|---|---|---:|---:|---:|---:|---:|---|",
        ]
        for key, a in blocks_["results"].items():
            name, chunks, order, start, reference, cov, _ = key.split("|")
            missed = "yes" if not a["missed"] else "no: " + ", ".join(a["missed"])
            lines.append(
                f"| {name}, {chunks} chunks | {order} | {start} | {cov} | "
                f"{a['mean_median']:.3f} | {a['mean_p90']:.3f} | {a['sd_ratio_median']:.3f} | "
                f"{a['log_loss'] - a['batch_log_loss']:+.4f} | {a['tv']:.4f} | {missed} |"
            )
        lines += ["", _at_end(blocks_), ""]
    lines += _before_after("blocks", "Per-class blocks")
    late_ = _load("late")
    if late_:
        lines += [
            "## A class that appears late",
            "",
            "3 well-separated clusters (500 rows) by `partial_fit` or `fit`, then `partial_fit` "
            "of 50 rows of a 4th cluster (a label not seen before: the class is added and learnt "
            "against the rows seen through their moments), against one batch fit on all 550: "
            "mean total variation of the probabilities (target 0.05 on the rows before and held "
            "out), and the rows before predicted as the new class. The model functions' update "
            "(num_steps 10) on the same rows for comparison.",
            "",
            "| clusters | method | TV, rows before | TV, late batch | TV, held out | "
            "rows before predicted new | ms |",
            "|---|---|---:|---:|---:|---:|---:|",
        ]
        for key, r in late_["results"].items():
            parts = key.split("|")
            method = " ".join(parts[1:])
            late_tv = f"{r['tv late batch']:.4f}" if "tv late batch" in r else ""
            ms = f"{1e3 * r['seconds']:.1f}" if "seconds" in r else ""
            lines.append(
                f"| {parts[0]} | {method} | {r['tv rows before']:.4f} | {late_tv} | "
                f"{r['tv held out']:.4f} | {r['rows before predicted new']} | {ms} |"
            )
        lines += ["", _at_end(late_), ""]
    drift_ = _load("drift")
    if drift_:
        lines += [
            "## Forgetting on a drifting stream",
            "",
            "2 features, the boundary x0 = 0 flipping every 30 batches of 40 rows (120 batches): "
            "accuracy on the current regime 5 and 30 batches after the start of each regime.",
            "",
            "| forgetting | regime 1: 5, 30 | regime 2: 5, 30 | regime 3: 5, 30 | regime 4: 5, 30 |",
            "|---|---|---|---|---|",
        ]
        for key, r in drift_["results"].items():
            acc = r["accuracy 5 and 30 batches after each flip"]
            cells = [f"{acc[i]:.3f}, {acc[i + 1]:.3f}" for i in range(0, len(acc), 2)]
            lines.append(f"| {key.split()[-1]} | " + " | ".join(cells) + " |")
        lines += ["", _at_end(drift_), ""]
    cost_ = _load("cost")
    if cost_:
        lines += [
            "## Cost of a call",
            "",
            "One `partial_fit` call after a fit on all training rows (a fresh copy of the fitted "
            "estimator each time, `pickle.loads`, timed alone too), against a NumPy plug-in "
            "prediction of one row and scikit-learn's `SGDClassifier.partial_fit` of one row; "
            "15 rounds alternating, OPENBLAS_NUM_THREADS=1.",
            "",
            "| data | call | best ms | median ms |",
            "|---|---|---:|---:|",
        ]
        for name, res in cost_["results"].items():
            for key, r in res.items():
                if key == "load":
                    continue
                lines.append(f"| {name} | {key} | {r['best ms']:.2f} | {r['median ms']:.2f} |")
        lines += ["", _at_end(cost_), ""]
    return "\n".join(lines)


def save(part: str, value) -> None:
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, f"targets_{part}.json")
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=1)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    part = sys.argv[1]
    if part == "report":
        with open(os.path.join(HERE, "TARGETS.md"), "w") as f:
            f.write(report())
        sys.exit(0)
    result = {"streams": streams, "one_row": lambda: streams(one_row=True), "blocks": blocks,
              "late": late_class, "drift": drift, "cost": cost}[part]()
    save(part, {"results": result, "load": os.getloadavg(), "cpu": cpu_model()})
