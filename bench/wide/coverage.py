"""Coverage of the diagonal posterior's 90% intervals, and of its
corrections, on sparse data drawn from the prior:

    .venv/bin/python bench/wide/coverage.py [N_SETS] [--out FILE.json]

Each data set draws the weights of classes 1..K-1 and their biases from the
prior N(0, 1) (class 0's logit fixed at 0, the fits' reference class), then
rows with q non-zeros at uniformly drawn columns, and labels from the
softmax. Three designs of the values: "normal" (N(0, 1): columns nearly
uncorrelated with each other and with the bias), "binary" (1: one-hot-like,
every column correlated with the bias) and "tfidf" (exponential values, rows
scaled to unit length: positive, like text).

Variances compared, each with the diagonal fit's means unless said:
- diagonal: the mean-field fit's own, 1 / A_jj with the Polya-Gamma
  precision A (what diagonal_sweeps.fit_diagonal gives);
- diagonal Laplace: 1 / H_jj, H_i the class's Laplace precision at the
  means, P0 + sum_r p_ri (1 - p_ri) x~_r x~_r^T (one pass over the
  non-zeros);
- Laplace, per class: diag(H_i^{-1}) exactly;
- Laplace, per class, rank k: diag(H_i^{-1}) from H_i's diagonal and its k
  eigenpairs of smallest eigenvalue after scaling by the diagonal (what k
  Lanczos steps find at best): B = D^{-1/2} H D^{-1/2}, B^{-1} ~ I + U (L^{-1} - I) U^T;
- Laplace, per class, probed: diag(H_i^{-1}) ~ diag(D^{-1}) plus the
  Hutchinson estimate of diag(H^{-1} - D^{-1}) from s Rademacher probes
  (s conjugate-gradient solves);
- Laplace, joint: the diagonal of the whole inverse Hessian (all classes);
- Laplace, joint, probed: as the per-class probes, on the whole Hessian;
- full VI: the full-covariance variational fit's own (its means);
- core Laplace, s probes (coloured): the core's estimate of the joint one
  (diagonal_sweeps.laplace_variances: deflated conjugate-gradient solves, matrix
  free), Rademacher or coloured probes; its seconds and Hessian products.

Without a reference class (every class a row, as the estimator fits) the
truth is not identified (a common move of every class's weights leaves the
model), so only the sds of the core's estimate against the exact values it
estimates in that form (K / (K - 1) times the centred class rows' joint
Laplace variances, veltor/diagonal.hpp) are reported ("every class a
row").
"""

from __future__ import annotations

import argparse
import json
import os
import time

import numpy as np
import scipy.sparse

from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps, solver as _solver, sparse

Z90 = 1.6448536269514722
DESIGNS = ("normal", "binary", "tfidf")
PROBLEMS = [  # (n, d, q, K)
    (1000, 100, 5, 3),
    (2000, 200, 10, 4),
    (400, 200, 10, 3),
]
RANKS = (5, 20)
PROBES = (10, 40)
CORE_PROBES = (10, 40)


def draw(n, d, q, K, design, rng):
    cols = np.sort(np.argsort(rng.random((n, d)), axis=1)[:, :q], axis=1)
    if design == "normal":
        values = rng.standard_normal((n, q))
    elif design == "binary":
        values = np.ones((n, q))
    else:
        values = rng.exponential(size=(n, q))
        values /= np.linalg.norm(values, axis=1, keepdims=True)
    X = scipy.sparse.csr_array((values.ravel(), cols.ravel(), np.arange(0, n * q + 1, q)),
                               shape=(n, d))
    truth = rng.standard_normal((K - 1, d + 1))  # weights, then the bias
    logits = np.zeros((n, K))
    logits[:, 1:] = X @ truth[:, :d].T + truth[:, d]
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, y, truth


def fit_diagonal(X, y, K):
    fit = diagonal_sweeps.fit_diagonal(X, y, K, ref_class=0, w_scale=1.0, b_scale=1.0, tol=1e-9,
                                       max_iter=5000, iterations=8)
    return fit.posterior


def fit_full(X, y, K):
    d_aug = X.shape[1] + 1
    m = K - 1
    prec = np.tile(np.eye(d_aug), (m, 1, 1))
    mean = np.zeros((m, d_aug))
    sweeper = sparse.CsrSweeper(X, y, None, np.arange(1, K), mean, prec, mean, prec.copy(), 1.0)
    _solver.solve(sweeper, solver="accelerated", tol=1e-9, max_iter=5000,
                  progress=_solver.Progress(0, 5000, "full"))
    return sweeper.beta_mean, sweeper.beta_cov


def core_laplace(X, post, s, coloured, seed):
    _, prec = diagonal_sweeps.diagonal_prior(X.shape[1], np.float64, 0.0, 1.0, 0.0, 1.0)
    start = time.perf_counter()
    var, products = diagonal_sweeps.laplace_variances(post, X, prec, probes=s, coloured=coloured,
                                                      seed=seed)
    return var, products, time.perf_counter() - start


def every_class_a_row(X, y, K, seed, truth, contrasts):
    """sd ratios of the core's estimate to the exact values it estimates,
    and the seconds of the fit and of the estimate, every class a row; into
    `contrasts` the hits of the 90% intervals of the differences beta_k -
    beta_0 (the truth's coefficients, class 0's logit 0) with variance
    var_k + var_0, as independent draws of the class rows give them."""
    fit = diagonal_sweeps.fit_diagonal(X, y, K, reference=False, w_scale=1.0, b_scale=1.0, tol=1e-9,
                                       max_iter=5000, iterations=8)
    post = fit.posterior
    d_aug = X.shape[1] + 1
    # H = I + sum_r (diag(p_r) - p_r p_r^T) kron x~_r x~_r^T over all K class rows
    Xa = np.concatenate([X.toarray(), np.ones((X.shape[0], 1))], axis=1)
    logits = Xa @ post.beta_mean.T
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    H = np.eye(K * d_aug)
    for k in range(K):
        for l in range(K):
            c = p[:, k] * (k == l) - p[:, k] * p[:, l]
            H[k * d_aug:(k + 1) * d_aug, l * d_aug:(l + 1) * d_aug] += (Xa * c[:, None]).T @ Xa
    # the centred class rows' variances, times K / (K - 1) (veltor/diagonal.hpp)
    Pi = np.kron(np.eye(K) - 1.0 / K, np.eye(d_aug))
    exact = K / (K - 1) * np.diag(Pi @ np.linalg.inv(H) @ Pi).reshape(K, d_aug)
    out = {}

    def hit(name, var):
        sd = np.sqrt(var[1:] + var[:1])
        diff = post.beta_mean[1:] - post.beta_mean[:1]
        contrasts.setdefault(name, []).append(np.abs(truth - diff) <= Z90 * sd)

    hit("diagonal (own)", post.beta_var)
    hit("exact", exact)
    for s in CORE_PROBES:
        for coloured in (False, True):
            var, products, seconds = core_laplace(X, post, s, coloured, seed)
            hit(f"core Laplace, {s} {'coloured ' if coloured else ''}probes", var)
            out[f"{s} {'coloured ' if coloured else ''}probes"] = (
                np.sqrt(var / exact), products, seconds)
    return out


def laplace_blocks(X, mean, joint):
    m, d_aug = mean.shape
    prec = np.tile(np.eye(d_aug), (m, 1, 1))
    return _core.laplace_hessian(X.toarray(), np.ascontiguousarray(mean), np.empty(0), prec, joint)


def low_rank_diagonal(H, k):
    D = np.diag(H)
    B = H / np.sqrt(np.outer(D, D))
    values, vectors = np.linalg.eigh(B)
    values, vectors = values[:k], vectors[:, :k]
    return (1.0 + (vectors**2) @ (1.0 / values - 1.0)) / D


def probed_diagonal(H, s, rng):
    D = np.diag(H)
    V = rng.choice([-1.0, 1.0], size=(H.shape[0], s))
    solved = np.linalg.solve(H, V) - V / D[:, None]
    return 1.0 / D + np.mean(V * solved, axis=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sets", nargs="?", type=int, default=30)
    parser.add_argument("--out", default=None)
    parser.add_argument("--designs", default=",".join(DESIGNS))
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    results = []
    for design in args.designs.split(","):
        for n, d, q, K in PROBLEMS:
            m, d_aug = K - 1, d + 1
            hits, ratios, seconds, no_ref, contrasts = {}, {}, {}, {}, {}
            for set_index in range(args.sets):
                X, y, truth = draw(n, d, q, K, design, rng)
                start = time.perf_counter()
                post = fit_diagonal(X, y, K)
                seconds["diagonal fit"] = seconds.get("diagonal fit", 0) + time.perf_counter() - start
                start = time.perf_counter()
                full_mean, full_cov = fit_full(X, y, K)
                seconds["full VI fit"] = seconds.get("full VI fit", 0) + time.perf_counter() - start
                mean = post.beta_mean
                H = laplace_blocks(X, mean, joint=True)
                blocks = [H[i * d_aug:(i + 1) * d_aug, i * d_aug:(i + 1) * d_aug] for i in range(m)]
                joint = np.diag(np.linalg.inv(H)).reshape(m, d_aug)
                variances = {
                    "diagonal": (mean, post.beta_var),
                    "diagonal Laplace": (mean, np.array([1.0 / np.diag(b) for b in blocks])),
                    "Laplace, per class": (mean, np.array([np.diag(np.linalg.inv(b)) for b in blocks])),
                    "Laplace, joint": (mean, joint),
                    "full VI": (full_mean, np.array([np.diag(c) for c in full_cov])),
                }
                for k in RANKS:
                    variances[f"Laplace, per class, rank {k}"] = (
                        mean, np.array([low_rank_diagonal(b, k) for b in blocks]))
                for s in PROBES:
                    variances[f"Laplace, per class, {s} probes"] = (
                        mean, np.array([np.maximum(probed_diagonal(b, s, rng), 1e-12) for b in blocks]))
                    variances[f"Laplace, joint, {s} probes"] = (
                        mean, np.maximum(probed_diagonal(H, s, rng), 1e-12).reshape(m, d_aug))
                for s in CORE_PROBES:
                    for coloured in (False, True):
                        name = f"core Laplace, {s} {'coloured ' if coloured else ''}probes"
                        var, products, spent = core_laplace(X, post, s, coloured, set_index)
                        variances[name] = (mean, var)
                        seconds[name] = seconds.get(name, 0) + spent
                        seconds[name + " (products)"] = (
                            seconds.get(name + " (products)", 0) + products)
                for name, (mu, var) in variances.items():
                    sd = np.sqrt(var)
                    hits.setdefault(name, []).append(np.abs(truth - mu) <= Z90 * sd)
                    ratios.setdefault(name, []).append(sd / np.sqrt(joint))
                no_reference = every_class_a_row(X, y, K, set_index, truth, contrasts)
                for name, (ratio, products, spent) in no_reference.items():
                    no_ref.setdefault(name, []).append(ratio)
                    name = "every class a row, core Laplace, " + name
                    seconds[name] = seconds.get(name, 0) + spent
                    seconds[name + " (products)"] = seconds.get(name + " (products)", 0) + products
            row = dict(design=design, n=n, d=d, q=q, K=K, sets=args.sets, seconds=seconds,
                       load=" ".join(f"{x:.2f}" for x in os.getloadavg()),
                       no_reference_contrast_coverage={
                           k: float(np.mean(v)) for k, v in contrasts.items()},
                       no_reference_sd_ratio={
                           k: [float(np.quantile(np.concatenate([r.ravel() for r in v]), t))
                               for t in (0.1, 0.5, 0.9)] for k, v in no_ref.items()},
                       coverage={k: float(np.mean(v)) for k, v in hits.items()},
                       weights_coverage={k: float(np.mean(np.array(v)[:, :, :-1])) for k, v in hits.items()},
                       sd_ratio_median={k: float(np.median(v)) for k, v in ratios.items()},
                       sd_ratio_p10={k: float(np.quantile(v, 0.1)) for k, v in ratios.items()})
            results.append(row)
            print(f"\n{design}, n {n}, d {d}, q {q}, K {K}, {args.sets} sets")
            print("| variances | 90% coverage | weights | sd / joint Laplace sd: median | 10th pct |")
            print("|---|---:|---:|---:|---:|")
            for k in row["coverage"]:
                print(f"| {k} | {100 * row['coverage'][k]:.1f} | "
                      f"{100 * row['weights_coverage'][k]:.1f} | "
                      f"{row['sd_ratio_median'][k]:.2f} | {row['sd_ratio_p10'][k]:.2f} |")
            print("every class a row: 90% coverage of beta_k - beta_0:",
                  {k: round(100 * v, 1) for k, v in row["no_reference_contrast_coverage"].items()})
            print("every class a row: sd / exact sd, 10th, 50th, 90th pct:")
            for k, v in row["no_reference_sd_ratio"].items():
                print(f"  {k}: " + ", ".join(f"{x:.3f}" for x in v))
            print("seconds:", {k: round(v, 3) for k, v in seconds.items()}, "load", row["load"])
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
