"""The sparse path against its targets:

    .venv/bin/python bench/wide/targets.py corpus [--rounds R]
    .venv/bin/python bench/wide/targets.py synthetic [--rounds R]
    .venv/bin/python bench/wide/targets.py memory corpus|synthetic

corpus: Debian's package descriptions (data.py), 80/20 split. The diagonal
fit as the estimator's covariance="diagonal" runs it (diagonal_sweeps.fit_diagonal
without a reference class, tol 1e-4, prior N(0, 1) per weight as
LogisticRegression's default C = 1 implies, N(0, 10^2) for the bias)
against scikit-learn's LogisticRegression at its defaults with lbfgs and
with saga: wall time, held-out accuracy and log-loss (ours at the posterior
mean and by 100 Monte Carlo draws), in alternating rounds (best and
median).

synthetic: n 200,000 (160,000 to fit), d 100,000, 30 non-zeros per row,
K 20: the same, plus one-row predict_proba against a plug-in (scipy's
sparse row times the means, NumPy's softmax; medians of alternating
calls) and an update of 1,000 new rows (diagonal_sweeps.update_diagonal, tol 1e-4).

memory: the peak memory a fit adds to the process, in a child process
whose allocator returns large blocks at once (as tests/test_memory.py),
with X's own storage beside it, for the diagonal fit and LogisticRegression.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common  # noqa: E402
import data  # noqa: E402

from veltor_pysdk.models.veltor_softmax.engine import diagonal_sweeps  # noqa: E402

W_SCALE, B_SCALE = 1.0, 10.0
SAMPLES = 100


def log_loss(y, probs):
    p = np.clip(probs[np.arange(len(y)), y], 1e-15, 1.0)
    return float(-np.mean(np.log(p)))


def accuracy(y, probs):
    return float(np.mean(np.argmax(probs, axis=1) == y))


def split_synthetic():
    X, y, W = data.synthetic(200_000, 100_000, 30, 20, scale=0.3)
    cut = 160_000
    return X[:cut], y[:cut], X[cut:], y[cut:], W


def problem(name):
    if name == "corpus":
        X_train, y_train, X_test, y_test, _ = data.corpus()
        return X_train, y_train, X_test, y_test
    return split_synthetic()[:4]


def fits(X_train, y_train):
    from sklearn.linear_model import LogisticRegression

    return {
        "diagonal": lambda: diagonal_sweeps.fit_diagonal(X_train, y_train, reference=False,
                                                         w_scale=W_SCALE, b_scale=B_SCALE,
                                                         tol=1e-4),
        "LR lbfgs": lambda: LogisticRegression(solver="lbfgs").fit(X_train, y_train),
        "LR saga": lambda: LogisticRegression(solver="saga").fit(X_train, y_train),
    }


def quality(name, model, X_test, y_test):
    if name == "diagonal":
        post = model.posterior
        mean = diagonal_sweeps.predict_proba_diagonal(post, X_test)
        mc = diagonal_sweeps.predict_proba_diagonal(post, X_test, SAMPLES, seed=0)
        return dict(sweeps=model.n_iter, converged=model.converged,
                    accuracy=accuracy(y_test, mean), log_loss=log_loss(y_test, mean),
                    mc_accuracy=accuracy(y_test, mc), mc_log_loss=log_loss(y_test, mc))
    probs = model.predict_proba(X_test)
    return dict(iterations=int(np.max(model.n_iter_)), accuracy=accuracy(y_test, probs),
                log_loss=log_loss(y_test, probs))


def compare(name, rounds, skip=()):
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    warnings.simplefilter("ignore", ConvergenceWarning)
    X_train, y_train, X_test, y_test = problem(name)
    calls = {k: v for k, v in fits(X_train, y_train).items() if k not in skip}
    results = {}
    times = common.rounds(calls, rounds,
                          lambda k, model: results.setdefault(k, quality(k, model, X_test, y_test)))
    out = dict(machine=common.machine(), n_train=X_train.shape[0], n_test=X_test.shape[0],
               d=X_train.shape[1], nnz=int(X_train.nnz), K=int(y_train.max()) + 1,
               csr_bytes=int(X_train.data.nbytes + X_train.indices.nbytes + X_train.indptr.nbytes),
               fits={k: dict(best=min(t), median=float(np.median(t)), times=t, **results[k])
                     for k, t in times.items()})
    out["machine"]["load_after"] = common.load()
    return out


def one_row_and_update(rounds):
    X_train, y_train, X_test, y_test, _ = split_synthetic()
    post = diagonal_sweeps.fit_diagonal(X_train, y_train, reference=False, w_scale=W_SCALE,
                                        b_scale=B_SCALE, tol=1e-4).posterior
    # the plug-in: the means as a (d, m) array, a CSR row times it, NumPy's softmax
    W_T = np.ascontiguousarray(post.beta_mean[:, :-1].T)
    bias = post.beta_mean[:, -1].copy()
    K, non_ref = post.n_classes, post.non_ref

    def plug_in(x):
        logits = np.zeros(K)
        logits[non_ref] = (x @ W_T)[0] + bias
        p = np.exp(logits - logits.max())
        return p / p.sum()

    rows = [X_test[[i]] for i in range(200)]
    for x in rows[:5]:
        np.testing.assert_allclose(diagonal_sweeps.predict_proba_diagonal(post, x)[0], plug_in(x),
                                   rtol=1e-12, atol=1e-15)
    calls = {
        "diagonal predict_proba": lambda: [diagonal_sweeps.predict_proba_diagonal(post, x)
                                           for x in rows],
        "plug-in": lambda: [plug_in(x) for x in rows],
    }
    times = common.rounds(calls, 10 * rounds)
    one_row = {k: dict(median=float(np.median(t)) / len(rows), best=min(t) / len(rows))
               for k, t in times.items()}
    # an update of 1,000 new rows, each round from the same posterior
    X_new, y_new = X_test[:1000], y_test[:1000]
    updates = []
    for _ in range(5 * rounds):
        start = time.perf_counter()
        fit = diagonal_sweeps.update_diagonal(post, X_new, y_new, tol=1e-4)
        updates.append(dict(seconds=time.perf_counter() - start, sweeps=fit.n_iter,
                            converged=fit.converged))
    seconds = [u["seconds"] for u in updates]
    return dict(machine=common.machine(), one_row=one_row,
                update=dict(rows=1000, median=float(np.median(seconds)), best=min(seconds),
                            sweeps=updates[0]["sweeps"], converged=updates[0]["converged"]))


MEMORY_CHILD = """
import json, sys
sys.path.insert(0, {here!r})
import common, targets
X_train, y_train, X_test, y_test = targets.problem({name!r})
X_train.indices, X_train.indptr  # loaded
call = targets.fits(X_train, y_train)[{fit!r}]
before = common.reset_peak()
call()
print(json.dumps(dict(peak_added=common.peak_since_reset() - before)))
"""


def memory(name):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0",
               OMP_NUM_THREADS="2")
    X_train, y_train, _, _ = problem(name)
    K, d = int(y_train.max()) + 1, X_train.shape[1]
    csr = int(X_train.data.nbytes + X_train.indices.nbytes + X_train.indptr.nbytes)
    out = dict(csr_bytes=csr, state_bytes=4 * K * d * 8, fits={})
    out["target_bytes"] = 2 * (csr + out["state_bytes"])
    for fit in ("diagonal", "LR lbfgs"):
        script = MEMORY_CHILD.format(here=str(HERE), name=name, fit=fit)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                env=env, check=True)
        peak = json.loads(result.stdout.strip().splitlines()[-1])["peak_added"]
        out["fits"][fit] = dict(peak_added=peak, with_X=peak + csr)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["corpus", "synthetic", "memory"])
    parser.add_argument("problem", nargs="?", default="corpus")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    results_path = HERE / "cache" / "targets.json"
    results = json.loads(results_path.read_text()) if results_path.exists() else {}
    if args.what == "memory":
        results[f"memory {args.problem}"] = memory(args.problem)
    elif args.what == "corpus":
        results["corpus"] = compare("corpus", args.rounds)
    else:
        results["synthetic"] = compare("synthetic", args.rounds, skip=("LR saga",))
        results["synthetic one row and update"] = one_row_and_update(args.rounds)
    results_path.parent.mkdir(exist_ok=True)
    results_path.write_text(json.dumps(results, indent=1))
    print(json.dumps({k: v for k, v in results.items() if k.startswith(args.what)
                      or k.endswith(args.problem)}, indent=1))


if __name__ == "__main__":
    main()
