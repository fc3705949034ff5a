"""One benchmark case, run in a fresh process by ``bench/run.py``.

    python bench/case.py '<json case>'

The case names an implementation (ours, numpy, jax, sklearn), an operation
(fit, update, proba, samples, or ceiling for the matrix-multiply rate), a
problem size and a precision. The process imports only what that
implementation needs, builds the data (and, for update and prediction, a
posterior record), resets the peak RSS and then times the operation
``repeats`` times. It prints one line ``RESULT <json>`` with the wall times,
the peak RSS above the baseline, and a digest of the result; results that
the report cross-checks are saved as .npz files under ``out_dir``.
"""

import gc
import hashlib
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Labels, priors and settings shared by every case.
LABEL_BASE = 0
W_LOC, W_SCALE, B_LOC, B_SCALE = 0.0, 1.0, 0.0, 1.0
LEARNING_RATE = 0.7
FIT_SEED = 0
PREDICT_SEED = 1234


# ---------------------------------------------------------------------------
# Memory
# ---------------------------------------------------------------------------

def _status_kib(field):
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kib():
    value = _status_kib("VmRSS")
    if value is None:
        import resource
        value = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return value


def peak_kib():
    value = _status_kib("VmHWM")
    if value is None:
        import resource
        value = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return value


def release_free_heap():
    """Give memory freed by the set-up back to the system (glibc), so that
    the calls' allocations show in the RSS instead of reusing it."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak():
    """Set the high-water mark to the current RSS (Linux clear_refs 5)."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def system_busy_s():
    """CPU seconds all processes of the machine have used (/proc/stat)."""
    try:
        with open("/proc/stat") as fh:
            f = [int(x) for x in fh.readline().split()[1:]]
    except OSError:
        return None
    hz = os.sysconf("SC_CLK_TCK")
    # user nice system idle iowait irq softirq steal
    return (f[0] + f[1] + f[2] + f[5] + f[6] + f[7]) / hz


def own_cpu_s():
    import resource
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def make_data(n, d, K, seed, dtype):
    """Synthetic softmax data: X ~ N(0, 1), labels drawn from true logits."""
    import numpy as np
    rng = np.random.default_rng(seed)
    W = rng.standard_normal((K, d)) * (1.5 / np.sqrt(d))
    b = rng.standard_normal(K) * 0.5
    X = rng.standard_normal((n, d))
    logits = X @ W.T + b
    g = rng.gumbel(size=logits.shape)
    y = np.argmax(logits + g, axis=1).astype(np.int64)
    return X.astype(dtype), y, W, b


def make_record(W, b, y, K, num_steps, dtype):
    """A posterior record near the true weights (same for every impl)."""
    import numpy as np
    d = W.shape[1]
    d_aug = d + 1
    counts = np.bincount(y, minlength=K).astype(np.int64)
    ref_class = int(np.argmax(counts))
    non_ref = np.array([k for k in range(K) if k != ref_class],
                       dtype=np.int64)
    Wb = np.concatenate([W, b[:, None]], axis=1)
    beta_mean = Wb[non_ref] - Wb[ref_class][None, :]
    rng = np.random.default_rng(7)
    chol = np.empty((K - 1, d_aug, d_aug))
    for i in range(K - 1):
        L = np.tril(rng.standard_normal((d_aug, d_aug)), -1) * 0.02
        L[np.diag_indices(d_aug)] = 0.05 + 0.05 * rng.random(d_aug)
        chol[i] = L
    from veltor_pysdk.models.veltor_softmax.posterior_record import new_record
    return new_record(
        n_classes=K, label_base=LABEL_BASE, ref_class=ref_class,
        non_ref_classes=non_ref, beta_mean=beta_mean.astype(dtype),
        beta_cov_chol=chol.astype(dtype), w_loc=W_LOC, w_scale=W_SCALE,
        b_loc=B_LOC, b_scale=B_SCALE, rng_seed=FIT_SEED,
        learning_rate=LEARNING_RATE, num_steps=num_steps, class_counts=counts)


# ---------------------------------------------------------------------------
# Implementations: each returns call(op) -> result (a dict of arrays)
# ---------------------------------------------------------------------------

def impl_ours(case, np_dtype, x64, threads):
    from veltor_pysdk import config
    from veltor_pysdk.veltor_io import VeltorModel
    from veltor_pysdk.models.veltor_softmax import _core
    if case["op"] in ("fit", "update"):
        from veltor_pysdk.models.veltor_softmax.learning import (
            veltor_softmax_fit, veltor_softmax_update)
    else:
        from veltor_pysdk.models.veltor_softmax.inference import (
            veltor_softmax_predict_proba, veltor_softmax_predict_samples)
    config.update("jax_enable_x64", x64)
    if threads:
        _core.set_num_threads(int(threads))

    def run(op, X, y, record, K, num_steps, S):
        if op == "fit":
            m = veltor_softmax_fit(X, y, K, LABEL_BASE, W_LOC, W_SCALE,
                                   B_LOC, B_SCALE, FIT_SEED, LEARNING_RATE,
                                   num_steps)
            return m.params
        model = VeltorModel(model_type="veltor_softmax", params=record)
        if op == "update":
            return veltor_softmax_update(model, X, y).params
        if op == "proba":
            return veltor_softmax_predict_proba(model, X, S, PREDICT_SEED)
        if op == "samples":
            return veltor_softmax_predict_samples(model, X, S, PREDICT_SEED)
        raise ValueError(op)
    return run


def numpy_predict_samples(nr, record, X, S, d_aug, dtype, rng):
    """Bench-side NumPy label sampler on top of the NumPy transcription:
    draws from ``label_draw_probs`` of every per-draw probability row."""
    import numpy as np
    K1 = int(np.asarray(record["non_ref_classes"]).shape[0])
    eps = rng.standard_normal((S, K1, d_aug))
    probs = nr.sample_probs(record, X, eps, dtype)
    p = nr.label_draw_probs(probs, dtype)
    cdf = np.cumsum(p, axis=-1)
    u = rng.random(cdf.shape[:-1] + (1,)).astype(dtype) * cdf[..., -1:]
    y0 = np.minimum(np.sum(cdf < u, axis=-1), p.shape[-1] - 1)
    label_base = int(np.asarray(record["label_base"], dtype=np.int64))
    return y0.astype(np.int64) + label_base


def impl_numpy(case, np_dtype, x64, threads):
    import numpy as np
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import numpy_reference as nr

    def run(op, X, y, record, K, num_steps, S):
        if op == "fit":
            return nr.fit(X, y, K, LABEL_BASE, W_LOC, W_SCALE, B_LOC,
                          B_SCALE, FIT_SEED, LEARNING_RATE, num_steps,
                          np_dtype)
        if op == "update":
            return nr.update(record, X, y, np_dtype)
        d_aug = X.shape[1] + 1
        rng = np.random.default_rng(PREDICT_SEED)
        if op == "proba":
            if S == 1:
                return nr.predict_proba(record, X, None, np_dtype)
            eps = rng.standard_normal((S, K - 1, d_aug))
            return nr.predict_proba(record, X, eps, np_dtype)
        if op == "samples":
            return numpy_predict_samples(nr, record, X, S, d_aug, np_dtype,
                                         rng)
        raise ValueError(op)
    return run


def impl_jax(case, np_dtype, x64, threads):
    import jax
    jax.config.update("jax_enable_x64", bool(x64))
    sys.path.insert(0, HERE)
    if case.get("variant") == "nojit":
        import jax_reference as jx
    else:
        import jax_jit as jx

    def run(op, X, y, record, K, num_steps, S):
        if op == "fit":
            return jx.fit(X, y, K, LABEL_BASE, W_LOC, W_SCALE, B_LOC,
                          B_SCALE, FIT_SEED, LEARNING_RATE, num_steps)
        if op == "update":
            return jx.update(record, X, y)
        if op == "proba":
            return jx.predict_proba(record, X, S, PREDICT_SEED)
        if op == "samples":
            return jx.predict_samples(record, X, S, PREDICT_SEED)
        raise ValueError(op)
    return run


def impl_sklearn(case, np_dtype, x64, threads):
    import numpy as np
    import warnings
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.linear_model import LogisticRegression
    warnings.simplefilter("ignore", ConvergenceWarning)

    def run(op, X, y, record, K, num_steps, S):
        if op == "fit":
            lr = LogisticRegression(solver="lbfgs")
            lr.fit(X, y)
            return {"coef": lr.coef_, "intercept": lr.intercept_,
                    "n_iter": np.asarray(lr.n_iter_)}
        if op == "proba":
            # The same posterior-mean weights as the record, as a fitted
            # multinomial model (reference class's logit 0).
            Kc = int(record["n_classes"])
            d = X.shape[1]
            coef = np.zeros((Kc, d), dtype=X.dtype)
            intercept = np.zeros(Kc, dtype=X.dtype)
            non_ref = np.asarray(record["non_ref_classes"])
            coef[non_ref] = record["beta_mean"][:, :d]
            intercept[non_ref] = record["beta_mean"][:, d]
            lr = LogisticRegression(solver="lbfgs")
            lr.coef_, lr.intercept_ = coef, intercept
            lr.classes_ = np.arange(Kc)
            lr.n_features_in_ = d
            return lr.predict_proba(X)
        raise ValueError(op)
    return run


IMPLS = {"ours": impl_ours, "numpy": impl_numpy, "jax": impl_jax,
         "sklearn": impl_sklearn}


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

def _digest(result):
    import numpy as np
    h = hashlib.sha256()
    if isinstance(result, dict):
        for key in ("beta_mean", "beta_cov_chol", "coef", "intercept"):
            if key in result:
                a = np.ascontiguousarray(np.asarray(result[key]))
                h.update(str(a.dtype).encode())
                h.update(a.tobytes())
    else:
        a = np.ascontiguousarray(np.asarray(result))
        h.update(str(a.dtype).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def _save(case, result, X):
    """Keep what the report cross-checks (small summaries for samples)."""
    import numpy as np
    out_dir = case.get("out_dir")
    if not out_dir:
        return
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, case["id"] + ".npz")
    if isinstance(result, dict):
        arrays = {k: np.asarray(result[k]) for k in
                  ("beta_mean", "beta_cov_chol", "coef", "intercept")
                  if k in result}
    elif case["op"] == "samples":
        lab = np.asarray(result)[:, :2000]
        K = case["K"]
        freq = np.stack([(lab == k).mean(axis=0) for k in range(K)], axis=1)
        arrays = {"label_freq": freq, "shape": np.array(result.shape)}
    else:
        arrays = {"proba": np.asarray(result)}
    np.savez(path, **arrays)


def run_ceiling(case):
    """NumPy matrix-multiply GFLOP/s for the fit's shapes."""
    import numpy as np
    out = []
    rng = np.random.default_rng(0)
    for dt in (np.float32, np.float64):
        for d_aug in case["d_augs"]:
            for rows in case["row_blocks"]:
                A = rng.standard_normal((rows, d_aug)).astype(dt)
                B = rng.standard_normal((d_aug, d_aug)).astype(dt)
                shapes = {
                    "rows x d_aug @ d_aug x d_aug": (A, B),
                    "d_aug x rows @ rows x d_aug": (A.T, A),
                }
                for name, (P, Q) in shapes.items():
                    P @ Q
                    times = []
                    reps = max(3, int(5e7 / (2.0 * rows * d_aug * d_aug)))
                    for _ in range(5):
                        t0 = time.perf_counter()
                        for _ in range(reps):
                            P @ Q
                        times.append((time.perf_counter() - t0) / reps)
                    t = sorted(times)[len(times) // 2]
                    out.append({"dtype": np.dtype(dt).name, "d_aug": d_aug,
                                "rows": rows, "shape": name,
                                "seconds": t,
                                "gflops": 2.0 * rows * d_aug * d_aug / t / 1e9})
    # the machine's rate on a large square product, for scale
    for dt in (np.float32, np.float64):
        A = rng.standard_normal((2048, 2048)).astype(dt)
        A @ A
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            A @ A
            times.append(time.perf_counter() - t0)
        t = sorted(times)[2]
        out.append({"dtype": np.dtype(dt).name, "d_aug": 2048, "rows": 2048,
                    "shape": "square 2048 x 2048 (for scale)", "seconds": t,
                    "gflops": 2.0 * 2048 ** 3 / t / 1e9})
    return {"ceiling": out}


def run_case(case):
    if case["op"] == "ceiling":
        return run_ceiling(case)
    import numpy as np
    np_dtype = np.float32 if case["dtype"] == "float32" else np.float64
    x64 = case["dtype"] == "float64"
    run = IMPLS[case["impl"]](case, np_dtype, x64, case.get("threads"))
    n, d, K = case["n"], case["d"], case["K"]
    num_steps, S = case["num_steps"], case.get("S", 1)
    X, y, W, b = make_data(n, d, K, seed=case.get("data_seed", 0),
                           dtype=np_dtype)
    record = None
    if case["op"] != "fit":
        record = make_record(W, b, y, K, num_steps, np_dtype)
    if case["op"] == "update":
        # the batch folded in: new rows from the same distribution
        rng = np.random.default_rng(99)
        X = rng.standard_normal((n, d)).astype(np_dtype)
        g = rng.gumbel(size=(n, K))
        y = np.argmax(X.astype(np.float64) @ W.T + b + g, axis=1)
    del W, b
    gc.collect()
    release_free_heap()
    # let BLAS worker threads woken by the set-up go idle before timing
    time.sleep(0.3)
    reset_ok = reset_peak()
    base = rss_kib() if reset_ok else peak_kib()
    times = []
    result = None
    min_calls = {"ours": 3, "jax": 2}.get(case["impl"], 1)
    budget = case.get("budget_s", float("inf"))
    t_all = time.perf_counter()
    busy0, own0 = system_busy_s(), own_cpu_s()
    for i in range(case["repeats"] + (1 if case["impl"] == "jax" else 0)):
        if i >= min_calls and time.perf_counter() - t_all > budget:
            break
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = run(case["op"], X, y, record, K, num_steps, S)
        times.append(time.perf_counter() - t0)
    peak = peak_kib()
    wall_all = time.perf_counter() - t_all
    busy1, own1 = system_busy_s(), own_cpu_s()
    others = None
    if busy0 is not None:
        # CPU time other processes took while the calls ran, as a share
        # of the machine's capacity over that time
        others = max(0.0, (busy1 - busy0) - (own1 - own0)) / (
            wall_all * (os.cpu_count() or 1))
    out = {
        "others_cpu_share": others,
        "own_cpu_s": own1 - own0,
        "times": times,
        "base_kib": base,
        "peak_kib": peak,
        "peak_above_base_kib": peak - base,
        "peak_reset": reset_ok,
        "digest": _digest(result),
        "input_bytes": int(X.nbytes),
    }
    if isinstance(result, np.ndarray):
        out["output_bytes"] = int(result.nbytes)
        out["output_dtype"] = str(result.dtype)
    elif isinstance(result, dict) and "beta_mean" in result:
        out["output_dtype"] = str(np.asarray(result["beta_mean"]).dtype)
    elif isinstance(result, dict) and "coef" in result:
        out["output_dtype"] = str(np.asarray(result["coef"]).dtype)
        out["n_iter"] = int(np.max(result["n_iter"]))
    _save(case, result, X)
    return out


def main():
    case = json.loads(sys.argv[1])
    out = run_case(case)
    sys.stdout.write("RESULT " + json.dumps(out) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
