"""Streams against one batch fit: the targets of the carried posterior.

For every data set and stream (digits in 10 chunks; synthetic in 10 chunks
and in 100 chunks of 20 rows), row order (as given, shuffled), start (a pure
stream, or a fit on half the rows followed by the rest in chunks), and
reference class (the first batch's most frequent class, as partial_fit takes
it, or the batch fit's, given up front), every candidate rule is run and
compared with the batch fit (the estimator's fit on all training rows, tol
1e-10), with its Laplace and its variational covariances.

"today" is the estimator's partial_fit as it is (the package in use, tol
1e-10); the other rules are carried.py's.
"""

from __future__ import annotations

import time
import warnings

import numpy as np

import carried
import compare
import data
import vi

STREAMS = (("digits", 10), ("synthetic", 10), ("synthetic", 100), ("synthetic", 1000))
RECOMMENDED = "vi, jacobian"
CANDIDATES = (
    "today", "mode, joint", "vi, blocks", "vi, joint", "vi, jacobian",
    "vi, jacobian, v scaled by rows", "vi, v terms as 1 / rows",
)
# reference rules: the first batch's most frequent class (partial_fit's),
# the most frequent so far with the stream moved to it when it changes, and
# the batch fit's stated up front; the last two for the recommended rule only
REFERENCES = {"first batch": CANDIDATES, "running": (RECOMMENDED,), "stated": CANDIDATES[1:]}


def batch_fit(X, y, K):
    """The estimator's batch fit (its reference class: the most frequent),
    as Posterior objects with the Laplace (joint) and variational covariances."""
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    posts = {}
    for cov in ("laplace", "vi"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            clf = VeltorSoftmaxClassifier(tol=1e-10, max_iter=5000, covariance=cov).fit(X, y)
        posts[cov] = _record_posterior(clf.model_.params)
    # the record keeps per-class blocks; the joint Laplace covariance for the
    # reparametrisation comes from the Hessian at the same means
    post = posts["laplace"]
    Xa = vi.augment(X)
    m, d = post.M.shape
    H = vi.laplace_hessian(Xa, np.ones(len(y)), post.M) + vi.block_diag(
        np.tile(carried.prior(d), (m, 1, 1))
    )
    posts["laplace"] = post._replace(cov=np.linalg.inv(H))
    return posts


def _record_posterior(params) -> compare.Posterior:
    L = params["beta_cov_chol"]
    return compare.Posterior(
        int(params["ref_class"]), np.asarray(params["non_ref_classes"]),
        np.asarray(params["beta_mean"], dtype=np.float64),
        vi.block_diag(L @ L.transpose(0, 2, 1)),
    )


def today(X, y, K, batches, fit_first: bool, cov: str, ref=None) -> compare.Posterior:
    from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

    clf = VeltorSoftmaxClassifier(tol=1e-10, max_iter=5000, covariance=cov)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if fit_first:
            clf.fit(X[batches[0]], y[batches[0]])
        else:
            clf.partial_fit(X[batches[0]], y[batches[0]], classes=np.arange(K))
        for rows in batches[1:]:
            clf.partial_fit(X[rows], y[rows])
    return _record_posterior(clf.model_.params)


def run_case(name, n_chunks, shuffled, fit_first) -> dict:
    """{reference rule: {candidate: {"laplace": Agreement, "vi": Agreement
    (variational rules), "seconds": s}}} and the references."""
    X, X_test, y, y_test = data.load(name)
    K = int(y.max()) + 1
    informative = np.r_[X.std(axis=0) > 0, True]
    batches = data.chunks(data.order(len(y), shuffled), n_chunks, fit_first)
    batch = batch_fit(X, y, K)
    out = {"first batch's reference": int(np.argmax(np.bincount(y[batches[0]], minlength=K))),
           "batch fit's reference": batch["laplace"].ref}
    for ref_rule, candidates in REFERENCES.items():
        ref = {"first batch": None, "running": "running", "stated": batch["laplace"].ref}[ref_rule]
        res_ref = out[ref_rule] = {}
        for cand in candidates:
            t0 = time.perf_counter()
            if cand == "today":
                res = {
                    cov: compare.agreement(
                        today(X, y, K, batches, fit_first, cov), batch[cov], X_test, y_test,
                        informative,
                    )._asdict()
                    for cov in ("laplace", "vi")
                }
            else:
                rule = carried.RULES[cand]
                s = carried.run(rule, X, y, K, batches, ref)
                lap = compare.Posterior(s.ref, s.non_ref, s.M, s.laplace_cov)
                res = {"laplace": compare.agreement(lap, batch["laplace"], X_test, y_test,
                                                    informative)._asdict()}
                if rule.means == "vi":
                    var = compare.Posterior(s.ref, s.non_ref, s.M, vi.block_diag(s.vi_cov))
                    res["vi"] = compare.agreement(var, batch["vi"], X_test, y_test,
                                                  informative)._asdict()
            res["seconds"] = time.perf_counter() - t0
            res_ref[cand] = res
    return out
