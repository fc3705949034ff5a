"""What the snapshot of a record costs: a prediction copies the means it
computes with (and the factors when it draws from them), and save copies
the whole record, before checking and using the copy, so that another
thread writing into the record meanwhile changes nothing in the call.

Each call is timed as the package runs it and with the copies left out
(record.StoredPosterior.snapshot and model_file._record_value patched to
use the stored arrays as they are, the code before the snapshot rule),
in alternating rounds; the figures are the best and the median of the
rounds, with the copies' bytes beside them. Prints a Markdown table with the
CPU model and the load average.

    .venv/bin/python bench/bench_snapshot.py [--rounds R]
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import save
from veltor_pysdk.models.veltor_softmax.engine import record
from veltor_pysdk.models.veltor_softmax.files import model_file
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit
from bench import cpu_model


def fitted(n, d, K, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = rng.integers(0, K, n)
    model = veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 2)
    return model, rng.normal(size=(n, d))


class NoCopies:
    """The calls without the snapshot's copies, while active."""

    def __enter__(self):
        self.snapshot = record.StoredPosterior.snapshot
        self.value = model_file._record_value

        def snapshot(stored, factors):
            beta_mean, chol = record.working_factors(
                stored.beta_mean, stored.beta_cov_chol, stored.dtype, stored.hint
            )
            record.check_posterior(
                stored.n_classes, stored.ref_class, stored.non_ref, beta_mean, chol,
                every_class=True,
            )
            return record.Posterior(
                stored.n_classes, stored.ref_class, stored.non_ref, beta_mean, chol
            )

        def value(key, value):
            if key in ("beta_mean", "beta_cov_chol"):
                return np.asarray(value)
            return self.value(key, value)

        record.StoredPosterior.snapshot = snapshot
        model_file._record_value = value
        return self

    def __exit__(self, *exc):
        record.StoredPosterior.snapshot = self.snapshot
        model_file._record_value = self.value


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    config.update("jax_enable_x64", True)
    folder = tempfile.mkdtemp()
    small, X_small = fitted(20_000, 32, 10)
    large, X_large = fitted(1_000, 500, 100)
    cases = [
        ("predict_proba S=1, n=20000 d=32 K=10", small, lambda m: veltor_softmax_predict_proba(m, X_small, 1, 0)),
        ("predict_proba S=100, n=20000 d=32 K=10", small, lambda m: veltor_softmax_predict_proba(m, X_small, 100, 0)),
        ("predict_proba S=1, n=1000 d=500 K=100", large, lambda m: veltor_softmax_predict_proba(m, X_large, 1, 0)),
        ("predict_proba S=10, n=1000 d=500 K=100", large, lambda m: veltor_softmax_predict_proba(m, X_large, 10, 0)),
        ("predict_samples S=10, n=1000 d=500 K=100", large, lambda m: veltor_softmax_predict_samples(m, X_large, 10, 0)),
        ("save, d=500 K=100", large, lambda m: save(m, os.path.join(folder, "m.veltor"))),
    ]
    print(f"CPU: {cpu_model()}; load average before: {os.getloadavg()}; float64; "
          f"{rounds} alternating rounds (best, median)\n")
    print("| call | copies (MB) | with snapshot (ms) | without (ms) | cost |")
    print("|---|---:|---:|---:|---:|")
    for name, model, call in cases:
        params = model.params
        if name.startswith("save"):
            copied = params["beta_mean"].nbytes + params["beta_cov_chol"].nbytes
        else:
            draws = "S=1," not in name
            copied = params["beta_mean"].nbytes + draws * params["beta_cov_chol"].nbytes
        call(model)  # warm up
        with NoCopies():
            call(model)
        with_copies, without = [], []
        for _ in range(rounds):
            with_copies.append(timed(lambda: call(model)))
            with NoCopies():
                without.append(timed(lambda: call(model)))
        best_w, best_o = min(with_copies), min(without)
        med_w, med_o = statistics.median(with_copies), statistics.median(without)
        print(f"| {name} | {copied / 1e6:.2f} | {1e3 * best_w:.2f} / {1e3 * med_w:.2f} | "
              f"{1e3 * best_o:.2f} / {1e3 * med_o:.2f} | {100 * (best_w / best_o - 1):+.1f}% |")
    print(f"\nload average after: {os.getloadavg()}")
    config.update("jax_enable_x64", None)


if __name__ == "__main__":
    main()
