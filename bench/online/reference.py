"""What the reference class costs.

The batch fit takes the most frequent class as the reference; a stream takes
the most frequent class of its first batch. The variational fit is not
invariant to the choice (each class row's one-vs-rest bound has the
reference among its "rest"), so two fits on the same rows with different
references are different posteriors, not one posterior written two ways.
For each stream whose first batch names another class, this compares

- the batch fit with the stream's reference against the batch fit (the
  cost of the choice itself, with every row seen at once);
- the stream (carried.py's recommended rule) against the batch fit with the
  same reference as the stream (what the stream adds).
"""

from __future__ import annotations

import numpy as np

import carried
import compare
import data
import vi

RULE = "vi, jacobian"


def batch_with_reference(X, y, K, ref) -> dict:
    """The batch fit with a given reference class (vi.solve, the estimator's
    fixed point to 1e-9): Posterior objects with the joint Laplace and the
    variational covariances."""
    non_ref = np.delete(np.arange(K), ref)
    Xa = vi.augment(X)
    m, d = K - 1, Xa.shape[1]
    P0 = carried.prior(d)
    blocks = np.tile(P0, (m, 1, 1))
    w = np.ones(len(y))
    sol = vi.solve(Xa, vi.one_hot(y, non_ref), w, vi.block_diag(blocks), np.zeros((m, d)), blocks,
                   np.zeros((m, d)))
    H = vi.laplace_hessian(Xa, w, sol.M) + vi.block_diag(blocks)
    return {
        "laplace": compare.Posterior(ref, non_ref, sol.M, np.linalg.inv(H)),
        "vi": compare.Posterior(ref, non_ref, sol.M, vi.block_diag(sol.S)),
    }


def run() -> dict:
    out = {}
    for name, n_chunks in (("digits", 10), ("synthetic", 10), ("synthetic", 100)):
        X, X_test, y, y_test = data.load(name)
        K = int(y.max()) + 1
        informative = np.r_[X.std(axis=0) > 0, True]
        most = int(np.argmax(np.bincount(y)))
        batches_of = {}
        for shuffled in (False, True):
            for fit_first in (False, True):
                b = data.chunks(data.order(len(y), shuffled), n_chunks, fit_first)
                ref = int(np.argmax(np.bincount(y[b[0]], minlength=K)))
                if ref != most:
                    batches_of[(shuffled, fit_first)] = (ref, b)
        if not batches_of:
            continue
        batch = batch_with_reference(X, y, K, most)
        same = {}
        for (shuffled, fit_first), (ref, b) in batches_of.items():
            if ref not in same:
                same[ref] = batch_with_reference(X, y, K, ref)
                out[f"{name}: batch fit with reference {ref} against reference {most}"] = {
                    cov: compare.agreement(same[ref][cov], batch[cov], X_test, y_test,
                                           informative)._asdict() for cov in ("laplace", "vi")}
            s = carried.run(carried.RULES[RULE], X, y, K, b)
            lap = compare.Posterior(s.ref, s.non_ref, s.M, s.laplace_cov)
            var = compare.Posterior(s.ref, s.non_ref, s.M, vi.block_diag(s.vi_cov))
            key = (f"{name} in {n_chunks} chunks, {'shuffled' if shuffled else 'as given'}, "
                   f"{'fit + stream' if fit_first else 'stream'} (reference {ref}): "
                   f"stream against the batch fit with reference {ref}")
            out[key] = {
                "laplace": compare.agreement(lap, same[ref]["laplace"], X_test, y_test, informative)._asdict(),
                "vi": compare.agreement(var, same[ref]["vi"], X_test, y_test, informative)._asdict(),
            }
    return out


if __name__ == "__main__":
    import json
    print(json.dumps(run(), indent=1))
