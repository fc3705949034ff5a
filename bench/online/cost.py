"""What a batch costs: today's partial_fit (compiled) against the pieces of
the recommended fold-in as prototyped here (NumPy, float64, BLAS on one
thread), on the last batch of a stream, and the size of the carried state.

The pieces, with their multiply-adds for a batch of n rows, m class rows of
d_aug coordinates:
- the variational fixed point of the batch under the carried joint prior
  (vi.solve: joint Newton steps; the core would run its sweeps with the
  Newton class step instead, the class prior being the conditional of the
  carried Gaussian);
- the curvature pass: the Jacobian of (1) and the Laplace Hessian over the
  batch's rows, n m^2 d_aug^2 and n m (m + 1) / 2 d_aug^2;
- the joint inverse of the carried Laplace precision for the reported
  covariances, about (m d_aug)^3 (today's covariance="laplace" does the same);
- the per-class variational covariances, m d_aug^3 / 3 each way;
- the moments of the batch's rows, n d^2 / 2.
Rounds alternate between today's call and the prototype's; best and median
of 5 are reported, with the CPU's peak multiply-add rate on one thread
(bench/peak_fma.cpp) for scale.
"""

from __future__ import annotations

import copy
import os
import subprocess
import tempfile
import time
import warnings

import numpy as np

import carried
import data
import new_class
import vi

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = (("digits", 10), ("synthetic", 100), ("synthetic", 10))


def peak_rate() -> float:
    """float64 multiply-adds per second of one thread (x86-64-v4)."""
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "peak")
        subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++17", "-march=x86-64-v4",
                        "-ffp-contract=fast", "-pthread", os.path.join(HERE, "..", "peak_fma.cpp"),
                        "-o", exe], check=True)
        out = subprocess.run([exe, "1", "0.3"], capture_output=True, text=True, check=True).stdout
    return max(float(line.split()[3]) for line in out.splitlines() if line.startswith("double"))


def _timed(f) -> float:
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def case(name, n_chunks, rounds=5) -> dict:
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    X, _, y, _ = data.load(name)
    K = int(y.max()) + 1
    batches = data.chunks(data.order(len(y), False), n_chunks, False)
    last = batches[-1]
    rule = carried.RULES["vi, jacobian"]
    stream = carried.start(rule, X[batches[0]], y[batches[0]], K)
    for rows in batches[1:-1]:
        stream = carried.fold_in(stream, X[rows], y[rows])
    clf = VeltorSoftmaxClassifier()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf.partial_fit(X[batches[0]], y[batches[0]], classes=np.arange(K))
        for rows in batches[1:-1]:
            clf.partial_fit(X[rows], y[rows])
    Xb, yb = X[last], y[last]
    Xa, w = vi.augment(Xb), np.ones(len(yb))
    z = vi.one_hot(yb, stream.non_ref)
    m, d = stream.M.shape
    n = len(yb)
    sol = vi.solve(Xa, z, w, stream.Pi, stream.M, stream.A, stream.M)
    H = stream.H + vi.laplace_hessian(Xa, w, sol.M)
    moments = new_class.Moments.empty(K, X.shape[1])
    pieces = {
        "today's partial_fit (compiled, tol 1e-4)": lambda: _today(clf, Xb, yb),
        "fixed point (NumPy joint Newton)": lambda: vi.solve(
            Xa, z, w, stream.Pi, stream.M, stream.A, stream.M, tol=1e-4),
        "curvature pass (Jacobian + Hessian)": lambda: (
            vi.vi_jacobian(Xa, w, vi.row_terms(Xa, sol.M, sol.S)), vi.laplace_hessian(Xa, w, sol.M)),
        "joint inverse (Laplace covariances)": lambda: np.linalg.inv(H),
        "variational covariances": lambda: np.linalg.inv(stream.A + sol.gram),
        "moments": lambda: moments.added(Xb, yb),
    }
    madds = {
        "curvature pass (Jacobian + Hessian)": n * (m * m + m * (m + 1) / 2) * d * d,
        "joint inverse (Laplace covariances)": float(m * d) ** 3,
        "variational covariances": m * d**3,
        "moments": n * X.shape[1] ** 2,
    }
    times = {p: [] for p in pieces}
    for r in range(rounds):
        order = list(pieces) if r % 2 == 0 else list(reversed(pieces))
        for p in order:
            times[p].append(_timed(pieces[p]))
    record = clf.model_.params
    state_numbers = {
        "today's record (means and covariance factors)": record["beta_mean"].size
        + record["beta_cov_chol"].size,
        "carried: means": stream.M.size,
        "carried: Jacobian precision (m d_aug)^2": stream.Pi.size,
        "carried: Laplace precision, one triangle": (m * d) * (m * d + 1) // 2,
        "carried: Polya-Gamma precisions, one triangle each": m * d * (d + 1) // 2,
        "carried: moments per class (count, mean, one triangle)": K * (1 + (d - 1) + (d - 1) * d // 2),
    }
    return {
        "rows": n, "class rows": m, "d_aug": d,
        "seconds": {p: {"best": min(t), "median": float(np.median(t))} for p, t in times.items()},
        "multiply-adds": madds,
        "state numbers": state_numbers,
    }


def _today(clf, X, y):
    c = copy.deepcopy(clf)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c.partial_fit(X, y)


def run() -> dict:
    return {"peak float64 multiply-adds per second, one thread": peak_rate(),
            "cases": {f"{name} in {n} chunks": case(name, n) for name, n in CASES}}


if __name__ == "__main__":
    import json
    print(json.dumps(run(), indent=1))
