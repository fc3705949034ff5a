"""The main job: fit and evaluate the softmax model on handwritten digits.

Uses scikit-learn's bundled digits data (1797 images of 8 x 8 pixels, ten
classes; shipped inside the package, nothing is downloaded): a stratified
train/test split, a fit, then predictions at the posterior mean (S = 1) and by
Monte Carlo over posterior weight draws, and labels drawn from the posterior
predictive distribution. Prints accuracy, log-loss and expected calibration
error of each prediction, and the fit and predict times.
"""

import argparse
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit


def log_loss(probs, y):
    """Mean negative log-probability of the true class (probabilities floored at 1e-15)."""
    return float(-np.mean(np.log(np.maximum(probs[np.arange(len(y)), y], 1e-15))))


def calibration_error(probs, y, bins=10):
    """Expected calibration error: the row-weighted mean, over equal-width bins of
    the top probability, of |accuracy - mean top probability| in the bin."""
    confidence = probs.max(axis=1)
    correct = probs.argmax(axis=1) == y
    which = np.minimum((confidence * bins).astype(int), bins - 1)
    error = 0.0
    for b in range(bins):
        rows = which == b
        if rows.any():
            error += rows.mean() * abs(correct[rows].mean() - confidence[rows].mean())
    return float(error)


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=200, help="Monte Carlo weight draws")
    parser.add_argument("--steps", type=int, default=50, help="coordinate sweeps of the fit")
    parser.add_argument("--learning-rate", type=float, default=1.0)
    parser.add_argument(
        "--w-scale", type=float, default=3.0, help="prior sd of the feature weights"
    )
    parser.add_argument("--b-scale", type=float, default=5.0, help="prior sd of the biases")
    parser.add_argument("--x64", action="store_true", help="compute in float64")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    config.update("jax_enable_x64", args.x64)

    digits = load_digits()
    X = digits.data / 16.0  # pixel intensities 0 .. 16 scaled to [0, 1]
    y = digits.target
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, stratify=y, random_state=args.seed
    )
    K = int(y.max()) + 1
    print(
        f"digits: {len(y_train)} training and {len(y_test)} test rows, "
        f"{X.shape[1]} features, {K} classes; {'float64' if args.x64 else 'float32'}"
    )

    model, fit_time = timed(
        lambda: veltor_softmax_fit(
            X_train,
            y_train,
            K,
            0,
            0.0,
            args.w_scale,
            0.0,
            args.b_scale,
            args.seed,
            args.learning_rate,
            args.steps,
        )
    )
    print(f"fit: {args.steps} sweeps in {fit_time:.3f} s")

    print(f"\n{'prediction':28s} {'accuracy':>9s} {'log-loss':>9s} {'ECE':>7s} {'time (s)':>9s}")
    for S in (1, args.samples):
        probs, t = timed(lambda: veltor_softmax_predict_proba(model, X_test, S, args.seed))
        name = "posterior mean (S = 1)" if S == 1 else f"Monte Carlo (S = {S})"
        accuracy = float(np.mean(probs.argmax(axis=1) == y_test))
        print(
            f"{name:28s} {accuracy:9.4f} {log_loss(probs, y_test):9.4f} "
            f"{calibration_error(probs, y_test):7.4f} {t:9.4f}"
        )
    labels, t = timed(lambda: veltor_softmax_predict(model, X_test, args.samples, args.seed))
    print(f"{'labels (predict)':28s} {np.mean(labels == y_test):9.4f} {'':9s} {'':7s} {t:9.4f}")
    draws, t = timed(lambda: veltor_softmax_predict_samples(model, X_test, args.samples, args.seed))
    print(
        f"{'predictive draws':28s} {np.mean(draws == y_test[None, :]):9.4f} {'':9s} {'':7s} {t:9.4f}"
        f"   ({draws.shape[0]} draws per row; share equal to the true label)"
    )


if __name__ == "__main__":
    main()
