"""How to choose w_scale from the training rows: cross-validated log-loss
(of the plug-in or of the Monte Carlo predictive, folds fixed or drawn),
the Laplace evidence, or the variational ELBO, judged by the held-out
log-loss of the predictive each choice leads to.

    .venv/bin/python bench/prior_scale/run.py [--splits 3] [--sets iris,wine,...]
        [--mcmc iris,wine,breast_cancer]

For every data set and split (stratified 75/25, seeds 0 .. splits-1,
standardised on the training part; "*_1e-3" sets are the standardised
features times 1e-3), every scale of the grid (factors of sqrt(10)) is
fitted once on the training rows (b_scale 5, the default) and scored on the
held-out rows by the plug-in predictive (posterior means), the Monte Carlo
predictive of the Laplace covariances (200 draws) and, for the sets named
by --mcmc, the posterior="mcmc" draws (1000). Every criterion is computed
on the training rows alone at every scale:

  cv plug-in, drawn folds   5-fold CV log-loss of the plug-in, folds dealt
                            by a seed drawn per fit (today's random_state=None)
  cv plug-in                the same, folds of a fixed seed
  cv MC                     5-fold CV log-loss of the Monte Carlo predictive
                            (Laplace covariances, 200 draws), folds fixed
  evidence                  the Laplace approximation of log p(y | X) at the
                            posterior's mode (engine/evidence.py)
  ELBO                      the variational fit's bound on log p(y | X):
                            E_q log p(y | X, beta) - KL(q || prior), 64
                            draws of q with the same normals at every scale

A criterion's choice is the scale a walk from 1 reaches (up while the
criterion improves, then down from 1 if 1 stayed the best), and its
score is the held-out log-loss at that scale. The "oracle" is the best
held-out log-loss over the grid. Times: the criterion's computation over
the scales its walk visits, with the CPU model and the load. Results go to
bench/prior_scale/results.json and RESULTS.md.
"""

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import time
import warnings

import numpy as np
from sklearn import datasets
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import StratifiedKFold, train_test_split
from sklearn.preprocessing import StandardScaler

import evidence
from veltor_pysdk.models.veltor_softmax.engine import record
from veltor_pysdk.models.veltor_softmax.engine.prior import DiagonalPrior
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

HERE = os.path.dirname(os.path.abspath(__file__))
B_SCALE = 5.0
MC = 200
ELBO_DRAWS = 64
GRIDS = {  # exponents k of 10^(k/2)
    "standardised": range(-4, 5),  # 0.01 .. 100
    "1e-3": range(0, 11),  # 1 .. 1e5
}
SETS = ("iris", "wine", "breast_cancer", "digits", "wine_1e-3", "breast_cancer_1e-3")


def split(name, seed):
    base = name.removesuffix("_1e-3")
    X, y = getattr(datasets, f"load_{base}")(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=seed, stratify=y)
    scaler = StandardScaler().fit(Xtr)
    factor = 1e-3 if name.endswith("_1e-3") else 1.0
    return scaler.transform(Xtr) * factor, scaler.transform(Xte) * factor, ytr, yte


def grid(name):
    kind = "1e-3" if name.endswith("_1e-3") else "standardised"
    return np.array([10 ** (k / 2) for k in GRIDS[kind]])


def log_loss(probs, y_index):
    p = np.clip(probs[np.arange(len(y_index)), y_index], 1e-300, None)
    return float(-np.mean(np.log(p)))


def quiet_fit(est, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return est.fit(X, y)


def held_out(Xtr, ytr, Xte, yte, scale, mcmc):
    """Held-out log-loss of the plug-in, MC and (with `mcmc`) MCMC predictives."""
    y_index = np.searchsorted(np.unique(ytr), yte)
    est = quiet_fit(VeltorSoftmaxClassifier(w_scale=scale, b_scale=B_SCALE, random_state=0), Xtr, ytr)
    out = {"plug-in": log_loss(est.predict_proba(Xte), y_index)}
    out["MC"] = log_loss(est.set_params(mc_samples=MC).predict_proba(Xte), y_index)
    if mcmc:
        sampled = quiet_fit(
            VeltorSoftmaxClassifier(w_scale=scale, b_scale=B_SCALE, posterior="mcmc", random_state=0),
            Xtr, ytr,
        )  # fmt: skip
        out["mcmc"] = log_loss(sampled.predict_proba(Xte), y_index)
    return out


def cv_curve(Xtr, ytr, scales, mc, fold_seed):
    """5-fold CV log-loss at each scale, and the seconds each took."""
    folds = list(StratifiedKFold(5, shuffle=True, random_state=fold_seed).split(Xtr, ytr))
    values, seconds = [], []
    for s in scales:
        start = time.perf_counter()
        losses = []
        for train, test in folds:
            est = VeltorSoftmaxClassifier(
                w_scale=s, b_scale=B_SCALE, tol=1e-2, max_iter=100, random_state=0,
                covariance="laplace" if mc else "vi", mc_samples=MC if mc else 1,
            )  # fmt: skip
            quiet_fit(est, Xtr[train], ytr[train])
            y_index = np.searchsorted(est.classes_, ytr[test])
            losses.append(log_loss(est.predict_proba(Xtr[test]), y_index))
        values.append(float(np.mean(losses)))
        seconds.append(time.perf_counter() - start)
    return values, seconds


def bound_curves(Xtr, ytr, scales):
    """-evidence and -ELBO at each scale (lower is better, as for losses),
    and the seconds each took (the fit included)."""
    y0 = np.searchsorted(np.unique(ytr), ytr)
    K = int(y0.max()) + 1
    rng = np.random.default_rng(0)
    evidences, elbos, t_evidence, t_elbo = [], [], [], []
    normals = None
    for s in scales:
        start = time.perf_counter()
        est = quiet_fit(
            VeltorSoftmaxClassifier(w_scale=s, b_scale=B_SCALE, covariance="vi", random_state=0),
            Xtr, ytr,
        )  # fmt: skip
        fit_seconds = time.perf_counter() - start
        post = record.read_posterior(est.model_.params, np.float64)
        m, d_aug = post.beta_mean.shape
        mean0, prec0 = DiagonalPrior(0.0, s, 0.0, B_SCALE).vectors(d_aug, np.float64)
        prior_mean, prior_prec = np.tile(mean0, (m, 1)), np.tile(prec0, (m, 1))
        start = time.perf_counter()
        log_z = evidence.laplace_evidence(
            Xtr, y0, None, post.non_ref, prior_mean, prior_prec, post.beta_mean
        )
        evidences.append(-log_z / len(y0))
        t_evidence.append(fit_seconds + time.perf_counter() - start)
        start = time.perf_counter()
        if normals is None:
            normals = rng.standard_normal((ELBO_DRAWS, m, d_aug))
        elbos.append(-elbo(Xtr, y0, K, post, prior_mean, prior_prec, normals) / len(y0))
        t_elbo.append(fit_seconds + time.perf_counter() - start)
    return evidences, elbos, t_evidence, t_elbo


def elbo(X, y0, K, post, prior_mean, prior_prec, normals):
    """E_q[log p(y | X, beta)] (Monte Carlo over `normals`) - KL(q || prior)
    for q = N(means, L L^T) per class row, the prior diagonal."""
    Xa = np.c_[X, np.ones(len(X))]
    L = post.beta_cov_chol
    draws = post.beta_mean[None] + np.einsum("kij,skj->ski", L, normals)
    n = len(y0)
    expected = 0.0
    for beta in draws:
        logits = np.zeros((n, K))
        logits[:, post.non_ref] = Xa @ beta.T
        top = logits.max(axis=1)
        log_z = top + np.log(np.exp(logits - top[:, None]).sum(axis=1))
        expected += float(np.sum(logits[np.arange(n), y0] - log_z))
    expected /= len(draws)
    kl = 0.0
    for i in range(L.shape[0]):
        cov_diag = np.sum(L[i] ** 2, axis=1)
        diff = post.beta_mean[i] - prior_mean[i]
        kl += 0.5 * (
            np.sum(prior_prec[i] * cov_diag) + np.sum(prior_prec[i] * diff**2) - len(diff)
            - np.sum(np.log(prior_prec[i])) - 2 * np.sum(np.log(np.diag(L[i])))
        )  # fmt: skip
    return expected - kl


def walk(curve, start):
    """The index a walk from `start` reaches: up while the curve falls, then,
    if start stayed the best, down while it falls; and the indices visited."""
    visited = [start]
    best = start
    for g in range(start + 1, len(curve)):
        visited.append(g)
        if not curve[g] < curve[best]:
            break
        best = g
    if best == start:
        for g in range(start - 1, -1, -1):
            visited.append(g)
            if not curve[g] < curve[best]:
                break
            best = g
    return best, visited


def machine():
    model = platform.processor()
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            model = line.split(":", 1)[1].strip()
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--splits", type=int, default=3)
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--mcmc", default="iris,wine,breast_cancer")
    parser.add_argument("--out", default=os.path.join(HERE, "results.json"))
    opts = parser.parse_args()
    results = {}
    if os.path.exists(opts.out):
        with open(opts.out) as f:
            results = json.load(f)
    results.setdefault("sets", {})
    results["cpu"] = machine()
    mcmc_sets = set(opts.mcmc.split(",")) if opts.mcmc else set()
    for name in opts.sets.split(","):
        scales = grid(name)
        start_index = int(np.argmin(np.abs(np.log(scales))))  # the walk starts at 1
        runs = []
        for seed in range(opts.splits):
            Xtr, Xte, ytr, yte = split(name, seed)
            load = [os.getloadavg()[0]]
            scores = [held_out(Xtr, ytr, Xte, yte, s, name in mcmc_sets) for s in scales]
            curves, times = {}, {}
            curves["cv plug-in"], times["cv plug-in"] = cv_curve(Xtr, ytr, scales, False, 0)
            drawn = [cv_curve(Xtr, ytr, scales, False, 1000 + seed * 10 + r) for r in range(3)]
            curves["cv MC"], times["cv MC"] = cv_curve(Xtr, ytr, scales, True, 0)
            ev, el, t_ev, t_el = bound_curves(Xtr, ytr, scales)
            curves["evidence"], times["evidence"] = ev, t_ev
            curves["ELBO"], times["ELBO"] = el, t_el
            load.append(os.getloadavg()[0])
            choices = {}
            for method, curve in curves.items():
                best, visited = walk(curve, start_index)
                choices[method] = dict(
                    scale=float(scales[best]), seconds=float(sum(times[method][g] for g in visited)),
                    held_out=scores[best],
                )  # fmt: skip
            for r, (curve, t) in enumerate(drawn):
                best, visited = walk(curve, start_index)
                choices[f"cv plug-in, drawn folds {r}"] = dict(
                    scale=float(scales[best]), seconds=float(sum(t[g] for g in visited)),
                    held_out=scores[best],
                )  # fmt: skip
            oracle = {kind: min(s[kind] for s in scores) for kind in scores[0]}
            runs.append(dict(seed=seed, scales=scales.tolist(), held_out=scores, curves=curves,
                             choices=choices, oracle=oracle, load=load))  # fmt: skip
            print(name, seed, json.dumps({m: (c["scale"], c["held_out"]) for m, c in choices.items()}),
                  flush=True)  # fmt: skip
        results["sets"][name] = runs
        with open(opts.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
