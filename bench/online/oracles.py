"""Where the reported means come from, and the floor of a stream that keeps
each row's v from its own batch (rows kept, so not a rule; a bound).

- the batch mode (v = 0 in (1)) against the batch fit's means;
- the sequential Laplace at the mode ("mode, joint") against the batch mode
  (how well a Gaussian summary follows the mode);
- every row kept, each batch's fixed point solved over all rows seen from the
  prior, with the v of the rows of earlier batches held at their value after
  their own batch: exact in the means, stale only in v.

Distances: median and p90 of |m - m_batch| / sd over the informative
coefficients, with the batch fit's Laplace and variational sds, the batch
fit's reference throughout.
"""

from __future__ import annotations

import numpy as np

import carried
import data
import vi


def _distances(M, M_ref, sd_l, sd_v, informative) -> dict:
    zl = (np.abs(M - M_ref)[:, informative] / sd_l).ravel()
    zv = (np.abs(M - M_ref)[:, informative] / sd_v).ravel()
    return {"Laplace sds, median": float(np.median(zl)), "Laplace sds, p90": float(np.quantile(zl, 0.9)),
            "variational sds, median": float(np.median(zv)),
            "variational sds, p90": float(np.quantile(zv, 0.9))}


def run() -> dict:
    out = {}
    for name, n_chunks in (("digits", 10), ("synthetic", 100)):
        X, _, y, _ = data.load(name)
        K = int(y.max()) + 1
        informative = np.r_[X.std(axis=0) > 0, True]
        ref = int(np.argmax(np.bincount(y)))
        non_ref = np.delete(np.arange(K), ref)
        Xa, w, z = vi.augment(X), np.ones(len(y)), vi.one_hot(y, non_ref)
        m, d = K - 1, Xa.shape[1]
        P0 = np.tile(carried.prior(d), (m, 1, 1))
        Pi0, zero = vi.block_diag(P0), np.zeros((m, d))
        batch = vi.solve(Xa, z, w, Pi0, zero, P0, zero)
        mode = vi.solve(Xa, z, w, Pi0, zero, P0, batch.M, mode=True)
        H = vi.laplace_hessian(Xa, w, batch.M) + Pi0
        sd_l = np.sqrt(np.diagonal(np.linalg.inv(H))).reshape(m, d)[:, informative]
        sd_v = np.sqrt(np.einsum("ijj->ij", batch.S))[:, informative]
        case = out[f"{name} in {n_chunks} chunks"] = {}
        case["batch mode against the batch fit"] = _distances(mode.M, batch.M, sd_l, sd_v, informative)
        batches = data.chunks(data.order(len(y), False), n_chunks, False)
        s = carried.run(carried.RULES["mode, joint"], X, y, K, batches, ref)
        case["mode, joint stream against the batch mode"] = _distances(s.M, mode.M, sd_l, sd_v, informative)
        held = np.full((len(y), m), np.nan)
        seen = np.zeros(len(y), dtype=bool)
        M = zero
        for rows in batches:
            seen[rows] = True
            idx = np.nonzero(seen)[0]
            sol = vi.solve(Xa[idx], z[idx], w[idx], Pi0, zero, P0, M, v_held=held[idx])
            M = sol.M
            held[rows] = vi.row_terms(Xa[rows], M, sol.S).v
        case["rows kept, v held from their batch, against the batch fit"] = _distances(
            M, batch.M, sd_l, sd_v, informative)
    return out


if __name__ == "__main__":
    import json
    print(json.dumps(run(), indent=1))
