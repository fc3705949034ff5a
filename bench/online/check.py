"""The prototypes' NumPy fixed point against the package: vi.solve from the
prior against the estimator's fit (tol 1e-10) on the same rows, and
vi.laplace_hessian against the core's (_laplace.hessian)."""

from __future__ import annotations

import warnings

import numpy as np

import carried
import data
import vi


def run() -> dict:
    from veltor_pysdk.models.veltor_softmax import _laplace
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    out = {}
    for name in ("digits", "synthetic"):
        X, _, y, _ = data.load(name)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            clf = VeltorSoftmaxClassifier(tol=1e-10, max_iter=5000).fit(X, y)
        params = clf.model_.params
        M_pkg = np.asarray(params["beta_mean"])
        m, d = M_pkg.shape
        Xa = vi.augment(X)
        P0 = np.tile(carried.prior(d), (m, 1, 1))
        w = np.ones(len(y))
        sol = vi.solve(Xa, vi.one_hot(y, params["non_ref_classes"]), w, vi.block_diag(P0),
                       np.zeros((m, d)), P0, np.zeros((m, d)))
        H = vi.laplace_hessian(Xa, w, sol.M)
        H_core = _laplace.hessian(X, sol.M, None, np.zeros_like(P0))
        out[name] = {
            "means, max |difference| / max |mean|": float(np.abs(sol.M - M_pkg).max() / np.abs(M_pkg).max()),
            "Laplace Hessian, max |difference| / max |entry|": float(np.abs(H - H_core).max() / np.abs(H_core).max()),
        }
    return out
