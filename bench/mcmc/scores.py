"""Scores of a predictive on held-out rows and the predictive of posterior
draws, in NumPy alone (NumPyro's environment and the package's share them).

Log-loss and the reliability table follow the main job (scripts/digits.py):
probabilities floored at 1e-15; equal-width bins of the top probability,
bin = floor(confidence * bins) (1.0 in the last bin); ECE the row-weighted
mean over the bins of |accuracy - mean top probability|. The study uses 15
bins (the main job draws its diagram with 10).
"""

import numpy as np

BINS = 15


def log_loss(probs, y):
    """Mean negative log-probability of the true class (class indices y)."""
    return float(-np.mean(np.log(np.maximum(probs[np.arange(len(y)), y], 1e-15))))


def accuracy(probs, y):
    return float(np.mean(probs.argmax(axis=1) == y))


def reliability(probs, y, bins=BINS):
    """Per equal-width bin of the top probability: (rows, accuracy, mean
    confidence), NaN for an empty bin."""
    confidence = probs.max(axis=1)
    correct = probs.argmax(axis=1) == y
    which = np.minimum((confidence * bins).astype(int), bins - 1)
    table = []
    for b in range(bins):
        rows = which == b
        if rows.any():
            table.append(
                (int(rows.sum()), float(correct[rows].mean()), float(confidence[rows].mean()))
            )
        else:
            table.append((0, np.nan, np.nan))
    return table


def calibration_error(probs, y, bins=BINS):
    """Expected calibration error over `bins` equal-width bins."""
    n = len(y)
    return float(sum(k / n * abs(a - c) for k, a, c in reliability(probs, y, bins) if k))


def predictive(draws, X, non_ref_classes, chunk=100):
    """Draw-averaged class probabilities (rows, K) of coefficient draws
    (S, K - 1, d + 1) (weights, then the bias; row j is class
    non_ref_classes[j]); the reference class's logit is 0."""
    S, m, _ = draws.shape
    K = m + 1
    Xa = np.c_[X, np.ones(len(X))]
    total = np.zeros((len(X), K))
    for start in range(0, S, chunk):
        part = draws[start : start + chunk]
        logits = np.zeros((part.shape[0], len(X), K))
        logits[:, :, non_ref_classes] = np.einsum("nj,skj->snk", Xa, part)
        logits -= logits.max(axis=2, keepdims=True)
        p = np.exp(logits)
        total += (p / p.sum(axis=2, keepdims=True)).sum(axis=0)
    return total / S
