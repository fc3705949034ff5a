"""The v terms of the rows seen: rules that revisit them at each fold-in,
against the batch fit, on the streams of streams.py (the batch fit's
reference stated up front).

"vi, jacobian" keeps each batch's part of (1) as its first-order model at
the means after the batch, with the v of that batch's covariances: larger
than the batch fit's, so digits' pure streams end with a held-out log-loss
0.04 above the batch fit's. The candidates here move those v terms (scaled
by rows, with shares; exactly, from the rows, as a bound; from the
per-class moments) or the whole part of the rows seen (relinearised from the
moments, or from the batch's rows standing for them); carried.py describes
each. Four run on some streams only (SOME_STREAMS), for the time they take
on a shared machine: the rows kept (digits' pure streams only), the rows
seen relinearised by their moments (a few seconds of NumPy per Newton step
on digits), and the two that let the batch's rows stand for the rows seen
(on digits, 10 to 20 rows of a class stand for up to 1,200 and the stream
diverges; with 20-row batches and the precision moved it diverges too,
taking minutes).
"""

from __future__ import annotations

import time

import numpy as np

import carried
import compare
import data
import streams as st
import vi

RULES = (
    "vi, jacobian",
    "vi, jacobian, v scaled by rows",
    "vi, jacobian, v scaled by rows, shares by the move",
    "vi, jacobian, v scaled by rows, the first batch's alone",
    "vi, jacobian, v of the rows seen current (rows kept)",
    "vi, jacobian, v of the rows seen moved by their moments",
    "vi, jacobian, rows seen relinearised by their moments",
    "vi, jacobian, rows seen's change from the batch's rows",
    "vi, jacobian, rows seen's change and Jacobian from the batch's rows",
)
# the rules that run on some streams only: (data set, chunks, pure stream only)
SOME_STREAMS = {
    "vi, jacobian, v of the rows seen current (rows kept)": (("synthetic", 10, False),
                                                             ("synthetic", 100, False),
                                                             ("synthetic", 1000, False),
                                                             ("digits", 10, True)),
    "vi, jacobian, rows seen relinearised by their moments": (("synthetic", 10, False),
                                                              ("synthetic", 100, False)),
    "vi, jacobian, rows seen's change from the batch's rows": (("synthetic", 10, False),
                                                               ("synthetic", 100, False)),
    "vi, jacobian, rows seen's change and Jacobian from the batch's rows": (
        ("synthetic", 10, False),),
}


def runs(name: str, n_chunks: int, fit_first: bool, rule: str) -> bool:
    if rule not in SOME_STREAMS:
        return True
    return any(name == n and n_chunks == c and not (pure and fit_first)
               for n, c, pure in SOME_STREAMS[rule])


def run_case(name, n_chunks, shuffled, fit_first, batch) -> dict:
    """{rule: {"laplace": Agreement, "vi": Agreement, "seconds": CPU s}}."""
    X, X_test, y, y_test = data.load(name)
    K = int(y.max()) + 1
    informative = np.r_[X.std(axis=0) > 0, True]
    batches = data.chunks(data.order(len(y), shuffled), n_chunks, fit_first)
    out = {}
    for rname in RULES:
        if not runs(name, n_chunks, fit_first, rname):
            continue
        t0 = time.process_time()
        s = carried.run(carried.RULES[rname], X, y, K, batches, batch["laplace"].ref)
        seconds = time.process_time() - t0
        lap = compare.Posterior(s.ref, s.non_ref, s.M, s.laplace_cov)
        var = compare.Posterior(s.ref, s.non_ref, s.M, vi.block_diag(s.vi_cov))
        out[rname] = {
            "laplace": compare.agreement(lap, batch["laplace"], X_test, y_test,
                                         informative)._asdict(),
            "vi": compare.agreement(var, batch["vi"], X_test, y_test, informative)._asdict(),
            "seconds": seconds,
        }
    return out


def batch_fit(name: str) -> dict:
    X, _, y, _ = data.load(name)
    return st.batch_fit(X, y, int(y.max()) + 1)
