"""The diagonal fit with and without a reference class on the package corpus:

    .venv/bin/python bench/wide/reference.py [--rounds R]

With a reference class (logit 0, K - 1 class rows) and without one (every
class a row, the softmax over K weight vectors): sweeps, wall time (best
and median of alternating rounds), held-out accuracy and log-loss at the
posterior mean. Same prior as targets.py (N(0, 1) per weight, N(0, 10^2)
for the bias), tol 1e-4. Results in cache/reference.json.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common  # noqa: E402
import data  # noqa: E402

try:
    from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps  # noqa: E402
except ImportError:  # before the diagonal sweeps had a module of their own
    try:
        from veltor_pysdk.models.veltor_softmax.engine import sparse as diagonal_sweeps
    except ImportError:  # before the package's engine held them
        from veltor_pysdk.models.veltor_softmax import sparse as diagonal_sweeps

W_SCALE, B_SCALE = 1.0, 10.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    X_train, y_train, X_test, y_test, _ = data.corpus()
    calls = {
        f"reference {flag}": (lambda flag=flag: diagonal_sweeps.fit_diagonal(
            X_train, y_train, reference=flag, w_scale=W_SCALE, b_scale=B_SCALE, tol=1e-4))
        for flag in (True, False)
    }
    results = {}

    def quality(name, fit):
        probs = diagonal_sweeps.predict_proba_diagonal(fit.posterior, X_test)
        p = np.clip(probs[np.arange(len(y_test)), y_test], 1e-15, 1.0)
        results.setdefault(name, dict(
            sweeps=fit.n_iter, converged=bool(fit.converged),
            accuracy=float(np.mean(np.argmax(probs, axis=1) == y_test)),
            log_loss=float(-np.mean(np.log(p)))))

    times = common.rounds(calls, args.rounds, quality)
    out = dict(machine=common.machine(), n_train=X_train.shape[0], d=X_train.shape[1],
               K=int(y_train.max()) + 1,
               fits={k: dict(best=min(t), median=float(np.median(t)), **results[k])
                     for k, t in times.items()})
    out["machine"]["load_after"] = common.load()
    (HERE / "cache").mkdir(exist_ok=True)
    (HERE / "cache" / "reference.json").write_text(json.dumps(out, indent=1))
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
