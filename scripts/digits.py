"""The main job: the softmax classifier on handwritten digits, beside
scikit-learn's logistic regression.

Uses scikit-learn's bundled digits data (1797 images of 8 x 8 pixels, ten
classes; shipped inside the package, nothing is downloaded): a stratified
75/25 split, features standardised on the training part. Fits
VeltorSoftmaxClassifier to convergence and LogisticRegression (lbfgs) on the
same rows, prints sweeps and times, then accuracy, log-loss and expected
calibration error of the posterior-mean and Monte Carlo predictions, of the
average over draws from the exact posterior (posterior="mcmc", with its
time, R-hat and effective sample size) and of scikit-learn's, and writes a
reliability diagram of the four (PNG) with the rows in each bin.
"""

import argparse
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

BINS = 10


def log_loss(probs, y):
    """Mean negative log-probability of the true class (probabilities floored at 1e-15)."""
    return float(-np.mean(np.log(np.maximum(probs[np.arange(len(y)), y], 1e-15))))


def reliability(probs, y, bins=BINS):
    """Per equal-width bin of the top probability: (rows, accuracy, mean confidence)."""
    confidence = probs.max(axis=1)
    correct = probs.argmax(axis=1) == y
    which = np.minimum((confidence * bins).astype(int), bins - 1)
    table = []
    for b in range(bins):
        rows = which == b
        if rows.any():
            table.append((int(rows.sum()), correct[rows].mean(), confidence[rows].mean()))
        else:
            table.append((0, np.nan, np.nan))
    return table


def calibration_error(probs, y):
    """Expected calibration error: the row-weighted mean over the bins of
    |accuracy - mean top probability|."""
    n = len(y)
    return float(sum(k / n * abs(a - c) for k, a, c in reliability(probs, y) if k))


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def weight_norm(beta):
    """Root mean square over classes of the norm of a class's weights (bias
    left out), of coefficients (K - 1, d + 1)."""
    return float(np.sqrt(np.mean(np.sum(beta[:, :-1] ** 2, axis=1))))


def plot(curves, path):
    """Accuracy against mean top probability per bin (each point labelled with
    its rows), and below it the rows in each bin, per prediction."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, counts) = plt.subplots(
        2, 1, figsize=(6, 8), gridspec_kw={"height_ratios": [3, 1.2]}, sharex=True
    )
    ax.plot([0, 1], [0, 1], color="grey", linestyle=":", label="perfect calibration")
    width = 1.0 / BINS / (len(curves) + 1)
    for i, (name, table) in enumerate(curves.items()):
        points = [(c, a, k) for k, a, c in table if k]
        (line,) = ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=name)
        for c, a, k in points:
            ax.annotate(str(k), (c, a), textcoords="offset points", xytext=(4, -10 - 7 * i),
                        fontsize=6, color=line.get_color())  # fmt: skip
        lefts = np.arange(BINS) / BINS + (i + 0.5) * width
        counts.bar(lefts, [k for k, _, _ in table], width=width, color=line.get_color(), label=name)
    ax.set_ylabel("accuracy in bin")
    ax.set_title("Digits, held-out quarter: reliability (labels: rows in the bin)")
    ax.legend(loc="upper left", fontsize=8)
    counts.set_yscale("log")
    counts.set_xlabel("top probability (bins of 0.1)")
    counts.set_ylabel("rows in bin")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=200, help="Monte Carlo weight draws")
    parser.add_argument("--draws", type=int, default=1000, help='posterior="mcmc" draws')
    parser.add_argument("--solver", default="accelerated", choices=["accelerated", "sweeps"])
    parser.add_argument("--tol", type=float, default=1e-4)
    parser.add_argument("--w-scale", type=float, default=1.0, help="prior sd of the weights")
    parser.add_argument("--b-scale", type=float, default=5.0, help="prior sd of the biases")
    parser.add_argument("--dtype", default="float64", choices=["float64", "float32"])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--png", default="digits_reliability.png", help="reliability diagram")
    args = parser.parse_args()

    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, stratify=y, random_state=args.seed
    )
    scaler = StandardScaler().fit(X_train)
    X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)
    print(
        f"digits: {len(y_train)} training and {len(y_test)} test rows, "
        f"{X.shape[1]} features, 10 classes, standardised; {args.dtype}"
    )

    settings = dict(
        w_scale=args.w_scale, b_scale=args.b_scale, solver=args.solver, tol=args.tol,
        dtype=args.dtype, random_state=args.seed,
    )  # fmt: skip
    clf, fit_time = timed(lambda: VeltorSoftmaxClassifier(**settings).fit(X_train, y_train))
    state = "converged" if clf.converged_ else "did not converge"
    print(f"fit: {clf.n_iter_} sweeps ({args.solver}, tol {args.tol:g}, {state}) in {fit_time:.3f} s")
    # the same prior on the weights, penalty |w|^2 / (2 w_scale^2) (scikit-learn
    # leaves the biases free): C = w_scale^2, or alpha = 1 / C where C is deprecated
    penalty = {"alpha": 1 / args.w_scale**2}
    if "alpha" not in LogisticRegression().get_params():
        penalty = {"C": args.w_scale**2}
    lr, lr_time = timed(
        lambda: LogisticRegression(**penalty, max_iter=5000).fit(X_train, y_train)
    )
    print(f"LogisticRegression (lbfgs): {int(lr.n_iter_[0])} iterations in {lr_time:.3f} s")

    mcmc, mcmc_time = timed(
        lambda: VeltorSoftmaxClassifier(**settings, posterior="mcmc", n_draws=args.draws).fit(
            X_train, y_train
        )
    )
    print(
        f'posterior="mcmc": {args.draws} draws (2 chains, after the fit) in {mcmc_time:.3f} s, '
        f"max R-hat {mcmc.rhat_:.3f}, min bulk ESS {mcmc.ess_:.0f}"
    )

    predictions = {
        "posterior mean": lambda: clf.set_params(mc_samples=1).predict_proba(X_test),
        f"Monte Carlo (S = {args.samples})": lambda: clf.set_params(
            mc_samples=args.samples
        ).predict_proba(X_test),
        f'posterior="mcmc" ({args.draws})': lambda: mcmc.predict_proba(X_test),
        "LogisticRegression": lambda: lr.predict_proba(X_test),
    }
    print(f"\n{'prediction':28s} {'accuracy':>9s} {'log-loss':>9s} {'ECE':>7s} {'time (s)':>9s}")
    curves = {}
    for name, call in predictions.items():
        probs, t = timed(call)
        accuracy = float(np.mean(probs.argmax(axis=1) == y_test))
        print(
            f"{name:28s} {accuracy:9.4f} {log_loss(probs, y_test):9.4f} "
            f"{calibration_error(probs, y_test):7.4f} {t:9.4f}"
        )
        curves[name] = reliability(probs, y_test)
    draws, t = timed(lambda: clf.sample(X_test, n_draws=args.samples, random_state=args.seed))
    print(
        f"{'predictive draws':28s} {np.mean(draws == y_test[None, :]):9.4f} {'':9s} {'':7s} "
        f"{t:9.4f}   ({draws.shape[0]} draws per row; share equal to the true label)"
    )
    # why the Monte Carlo row is worse than the plug-in: the Gaussian's means
    # are shrunk and its covariances wide, measured against the exact
    # posterior's draws (both in the record's class order)
    draws_mean = mcmc.posterior_draws_.mean(axis=0)
    draws_sd = mcmc.posterior_draws_.std(axis=0, ddof=1)
    L = clf.model_.params["beta_cov_chol"]
    gaussian_sd = np.sqrt(np.einsum("kij,kij->ki", L, L))
    shrink = weight_norm(clf.model_.params["beta_mean"]) / weight_norm(draws_mean)
    widen = float(np.median(gaussian_sd / draws_sd))
    print(
        "\nThe Monte Carlo row averages the softmax over the Gaussian posterior: the\n"
        f"variational means, shrunk towards the prior (weight norm {shrink:.2f}x the exact\n"
        f"posterior's), with Laplace covariances (median sd {widen:.2f}x the exact posterior's).\n"
        "Averaging over weights that are too small and spread too wide makes its\n"
        "probabilities less confident than the data support: its log-loss and ECE are worse\n"
        "than the plug-in's. The mcmc row averages over draws from the exact posterior,\n"
        "which fixes both."
    )
    print("\nrows per bin of the top probability (bins of 0.1):")
    print(f"{'prediction':28s} " + " ".join(f"{b / BINS:.1f}+".rjust(5) for b in range(BINS)))
    for name, table in curves.items():
        print(f"{name:28s} " + " ".join(f"{k:5d}" for k, _, _ in table))
    plot(curves, args.png)
    print(f"\nreliability diagram: {args.png}")


if __name__ == "__main__":
    main()
