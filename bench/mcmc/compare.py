"""Posteriors scored against NUTS's on the same training rows, model and prior
(the summaries nuts_digits.py committed; no NumPyro needed):

    /work/main/.venv/bin/python bench/mcmc/compare.py [--problem digits iris]
        [--draws FILE.npz ...]

Per posterior: the median over coefficients of |mean - NUTS mean| / NUTS sd
and of sd / NUTS sd (all, weights, biases), the norm of the weight means (root
mean square over classes of |w_k|), and on the held-out part the predictive's log-loss, ECE (15 bins, as
scores.py), accuracy and reliability table. The posteriors are today's
estimator variants (the posterior-mean plug-in; the Monte Carlo predictive of
the "laplace" and of the "vi" covariance, 200 draws), the estimator's
posterior="mcmc" when it has one, and coefficient draws saved in .npz files
(keys draws (S, K - 1, d + 1) in the record's class order, non_ref_classes,
ref_class, and problem when not digits). From Python, score_draws does the same for an array of draws.
"""

import argparse
import json
import time

import numpy as np
import scores
from problems import load, machine, reference_path

MC_SAMPLES = 200


def reference(name):
    """The NUTS summary of a problem, its arrays as NumPy arrays."""
    with open(reference_path(name)) as f:
        ref = json.load(f)
    ref["coefficients"] = {k: np.asarray(v) for k, v in ref["coefficients"].items()}
    ref["heldout"]["probs"] = np.asarray(ref["heldout"]["probs"])
    return ref


def _check_classes(ref, non_ref_classes, ref_class):
    """Coefficients are differences from the reference class's logit: only
    those of the same reference class and order compare."""
    if int(ref_class) != ref["ref_class"] or list(non_ref_classes) != ref["non_ref_classes"]:
        raise ValueError(
            f"classes {list(non_ref_classes)} against reference {int(ref_class)}, but NUTS's are "
            f"{ref['non_ref_classes']} against {ref['ref_class']}"
        )


def score(ref, mean, sd, probs, y_test):
    """Scores of a posterior given its coefficient means and sds ((K - 1, d + 1)
    in the reference's class order; sd None for a point estimate) and its
    held-out class probabilities."""
    nuts_mean, nuts_sd = ref["coefficients"]["mean"], ref["coefficients"]["sd"]
    shift = np.abs(mean - nuts_mean) / nuts_sd
    out = {
        "shift": np.median(shift),
        "shift_w": np.median(shift[:, :-1]),
        "shift_b": np.median(shift[:, -1]),
        "weight_norm": np.sqrt(np.mean(np.sum(mean[:, :-1] ** 2, axis=1))),
        "log_loss": scores.log_loss(probs, y_test),
        "ece": scores.calibration_error(probs, y_test),
        "accuracy": scores.accuracy(probs, y_test),
        "reliability": scores.reliability(probs, y_test),
    }
    if sd is not None:
        ratio = sd / nuts_sd
        out.update(
            ratio=np.median(ratio),
            ratio_w=np.median(ratio[:, :-1]),
            ratio_b=np.median(ratio[:, -1]),
        )
    return out


def score_draws(draws, non_ref_classes, ref_class, problem="digits"):
    """Scores of coefficient draws (S, K - 1, d + 1) against NUTS on a problem."""
    ref = reference(problem)
    _check_classes(ref, non_ref_classes, ref_class)
    _, X_test, _, y_test, _, _ = load(problem)
    probs = scores.predictive(draws, X_test, np.asarray(non_ref_classes))
    return score(ref, draws.mean(axis=0), draws.std(axis=0, ddof=1), probs, y_test)


def estimator_variants():
    """(label, estimator parameters) of the posteriors the estimator offers."""
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    yield "plug-in (posterior mean)", {"covariance": "laplace", "mc_samples": 1}
    yield f'"laplace", MC {MC_SAMPLES}', {"covariance": "laplace", "mc_samples": MC_SAMPLES}
    yield f'"vi", MC {MC_SAMPLES}', {"covariance": "vi", "mc_samples": MC_SAMPLES}
    if "posterior" in VeltorSoftmaxClassifier().get_params():
        yield 'posterior="mcmc"', {"posterior": "mcmc"}


def score_estimator(ref, problem, params):
    """Fit the estimator with `params` on the problem's training part and
    score it; also its fit and predict times."""
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    X_train, X_test, y_train, y_test, w_scale, b_scale = load(problem)
    est = VeltorSoftmaxClassifier(w_scale=w_scale, b_scale=b_scale, random_state=0, **params)
    start = time.perf_counter()
    est.fit(X_train, y_train)
    fit_time = time.perf_counter() - start
    record = est.model_.params
    _check_classes(ref, record["non_ref_classes"].tolist(), record["ref_class"])
    start = time.perf_counter()
    probs = est.predict_proba(X_test)
    predict_time = time.perf_counter() - start
    draws = getattr(est, "posterior_draws_", None)
    if draws is not None:
        mean, sd = draws.mean(axis=0), draws.std(axis=0, ddof=1)
    else:
        L = record["beta_cov_chol"]
        mean = record["beta_mean"]
        sd = np.sqrt(np.einsum("kij,kij->ki", L, L)) if params.get("mc_samples", 1) > 1 else None
    out = score(ref, mean, sd, probs, y_test)
    out.update(fit_time=fit_time, predict_time=predict_time)
    for name in ("rhat_", "ess_"):
        if hasattr(est, name):
            out[name] = float(getattr(est, name))
    return out


def nuts_row(ref):
    """NUTS scored as any posterior: its own summaries."""
    _, _, _, y_test, _, _ = load(ref["problem"])
    c = ref["coefficients"]
    out = score(ref, c["mean"], c["sd"], ref["heldout"]["probs"], y_test)
    run = ref["run"]
    out.update(fit_time=run["seconds"], rhat_=run["rank_r_hat_max"], ess_=run["bulk_ess_min"])
    return out


def _f(value, fmt):
    return "—" if value is None else format(value, fmt)


def print_tables(problem, ref, rows):
    run = ref["run"]
    print(
        f"\n### {problem}: n_train {ref['n_train']}, n_test {ref['n_test']}, d {ref['n_features']},"
        f" K {ref['n_classes']}, w_scale {ref['w_scale']:g}, b_scale {ref['b_scale']:g},"
        f" reference class {ref['ref_class']}\n\nNUTS: {run['chains']} chains x {run['warmup']}"
        f" warm-up + {run['draws']} draws, {run['seconds']:.0f} s, {run['divergences']} divergences,"
        f" rank R-hat <= {run['rank_r_hat_max']:.4f}, min bulk ESS {run['bulk_ess_min']:.0f}\n"
    )
    print(
        "| posterior | log-loss | ECE | accuracy | mean shift / NUTS sd (all, w, b) "
        "| sd ratio (all, w, b) | weight norm | R-hat | ESS | fit (s) |"
    )
    print("|---" * 10 + "|")
    for label, s in rows:
        ratio = f"{s['ratio']:.2f}, {s['ratio_w']:.2f}, {s['ratio_b']:.2f}" if "ratio" in s else "—"
        print(
            f"| {label} | {s['log_loss']:.4f} | {s['ece']:.4f} | {s['accuracy']:.4f} "
            f"| {s['shift']:.3f}, {s['shift_w']:.3f}, {s['shift_b']:.3f} | {ratio} "
            f"| {s['weight_norm']:.2f} | {_f(s.get('rhat_'), '.4f')} | {_f(s.get('ess_'), '.0f')} "
            f"| {_f(s.get('fit_time'), '.2f')} |"
        )
    print(
        "\nReliability (15 equal-width bins of the top probability; per bin: rows,"
        " accuracy, mean top probability; bins no posterior reaches are left out):\n"
    )
    print("| bin | " + " | ".join(label for label, _ in rows) + " |")
    print("|---" * (len(rows) + 1) + "|")
    bins = len(rows[0][1]["reliability"])
    for b in range(bins):
        cells = [s["reliability"][b] for _, s in rows]
        if not any(k for k, _, _ in cells):
            continue
        shown = [f"{k}, {a:.2f}, {c:.2f}" if k else "0" for k, a, c in cells]
        print(f"| {b / bins:.2f}-{(b + 1) / bins:.2f} | " + " | ".join(shown) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--problem", nargs="+", default=["digits", "iris"])
    parser.add_argument("--draws", nargs="*", default=[], help=".npz files of draws")
    args = parser.parse_args()
    print(f"Machine: {machine()}")
    for problem in args.problem:
        ref = reference(problem)
        rows = [("NUTS", nuts_row(ref))]
        for label, params in estimator_variants():
            rows.append((label, score_estimator(ref, problem, params)))
        for path in args.draws:
            with np.load(path) as f:
                if (str(f["problem"]) if "problem" in f else "digits") == problem:
                    scored = score_draws(f["draws"], f["non_ref_classes"], f["ref_class"], problem)
                    rows.append((path, scored))
        print_tables(problem, ref, rows)
    print(f"\nAfter: {machine()}")


if __name__ == "__main__":
    main()
