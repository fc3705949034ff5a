"""Benchmarks of the softmax model. Not run by the tests.

    .venv/bin/python bench/bench.py suite [--quick] [--cases REGEX] [--impls ours,numpy,...]
    .venv/bin/python bench/bench.py isa [--rounds 5] [--threads N] [--no-numpy] [--build NAME=DIR ...]
    .venv/bin/python bench/bench.py latency [--rounds 15] [--calls 400]
    .venv/bin/python bench/bench.py report

suite    ours against the NumPy transcription (tests/numpy_reference.py), JAX
         under jax.jit (bench/jax_model.py) and scikit-learn: fit, update,
         predict_proba (S = 1 and 100) and predict_samples at three sizes and
         both precisions, fit time against n, thread scaling, NumPy's matrix
         multiply rate. Every case runs in a fresh process, which times its
         calls and measures its peak RSS above the RSS after its set-up.
isa      the medium fit on every instruction-set level the CPU runs (and on
         other installations given with --build, e.g. an earlier build),
         against the CPU's peak multiply-add rate (peak_fma.cpp) and the
         NumPy transcription, all alternating round by round; the fastest
         level goes into the table of measured CPUs (bench/cpus.json), which
         the default level of the import (_isa.py) must agree with.
latency  one-row calls against plain NumPy doing the same work, in rounds
         whose order rotates.
report   writes bench/RESULTS.md (and the plot) and bench/ISA.md from
         bench/out/results.json.

Every measuring command keeps its raw results in bench/out/results.json
(merged with what is there) and rewrites the report. The data are drawn by
the tests' own generators (tests/learning_helpers.py, tests/posterior_models.py).
"""

import argparse
import datetime
import functools
import gc
import json
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")
RESULTS = os.path.join(OUT, "results.json")
CPUS = os.path.join(HERE, "cpus.json")  # the measured CPUs, committed
CPU_PEAKS = ("float64_cpu", "float32_cpu")  # peak rates per CPU second
sys.path[:0] = [HERE, os.path.join(ROOT, "tests")]

SIZES = {
    "small": (1_000, 32, 10, 20),
    "medium": (20_000, 32, 10, 20),
    "large": (200_000, 64, 10, 10),
}
OPS = [("fit", 1), ("update", 1), ("proba", 1), ("proba", 100), ("samples", 100)]
PLOT_NS = [5_000, 50_000, 200_000]  # with small (1,000) and medium (20,000)
LEARNING_RATE, PREDICT_SEED = 0.7, 1234
BUDGET_S = 45.0  # a case stops repeating once its calls took this long
CONTENTION = 0.10  # a case is run again when other processes took this share of the CPUs


# ---------------------------------------------------------------------------
# Shared helpers
# ---------------------------------------------------------------------------


def cpu_model():
    out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
    for line in out.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def load_results():
    if os.path.exists(RESULTS):
        with open(RESULTS) as f:
            return json.load(f)
    return {}


def save_results(data):
    os.makedirs(OUT, exist_ok=True)
    with open(RESULTS, "w") as f:
        json.dump(data, f, indent=1)
    import report

    # Each file is written only from results that hold its part, so that one
    # command run on a fresh clone leaves the other files as committed.
    if data.get("suite") or data.get("latency"):
        png = os.path.join(HERE, "fit_time_vs_n.png")
        report.write(data, os.path.join(HERE, "RESULTS.md"), png)
    if data.get("isa"):
        report.write_isa(data["isa"], os.path.join(HERE, "ISA.md"))


def machine():
    info = {"cpu": cpu_model(), "cpus": os.cpu_count(), "load": os.getloadavg()[0]}
    info["commit"] = subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=ROOT
    ).stdout.strip()
    info["date"] = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="minutes")
    return info


def problem(n, d, K, seed, dtype=np.float64):
    """The tests' softmax data: X ~ N(0, 1), weights of size 1.5 / sqrt(d)."""
    from learning_helpers import problem as draw

    X, y = draw(n, d, K, seed=seed, separation=1.5 / np.sqrt(d))
    return X.astype(dtype), y


def posterior(K, d, num_steps, dtype):
    """A posterior record of the tests' kind, with well-conditioned factors."""
    from posterior_models import record

    rec = record(
        K, d, dtype=dtype, seed=7, scale=1.5 / np.sqrt(d), chol_scale=0.05, off_diagonal=0.2
    )
    rec["learning_rate"], rec["num_steps"] = np.array(LEARNING_RATE), np.array(num_steps)
    return rec


# ---------------------------------------------------------------------------
# suite: one case per process
# ---------------------------------------------------------------------------


def case_id(c):
    op = c["op"] + (str(c["S"]) if c["op"] in ("proba", "samples") else "")
    return "_".join(
        [op, c["size"], c["dtype"], c["impl"]] + ([f"t{c['threads']}"] if c.get("threads") else [])
    )


def suite_cases(quick):
    sizes = ["small", "medium"] if quick else list(SIZES)
    repeats = {"small": 3, "medium": 3} if quick else {"small": 7, "medium": 5, "large": 3}
    cases = []

    def add(impl, op, S, size, dtype, n=None, d=32, K=10, steps=20, **extra):
        if size in SIZES:
            n, d, K, steps = SIZES[size]
        c = dict(
            impl=impl,
            op=op,
            S=S,
            size=size,
            dtype=dtype,
            n=n,
            d=d,
            K=K,
            num_steps=steps,
            repeats=repeats.get(size, 3),
            **extra,
        )
        cases.append(dict(c, id=case_id(c)))

    for size in sizes:
        for dtype in ("float32", "float64"):
            for op, S in OPS:
                for impl in ("ours", "numpy", "jax") + (
                    ("sklearn",) if (op, S) in (("fit", 1), ("proba", 1)) else ()
                ):
                    add(impl, op, S, size, dtype)
    for n in PLOT_NS[:1] if quick else PLOT_NS:  # fit time against n at d = 32, K = 10
        for dtype in ("float32", "float64"):
            for impl in ("ours", "numpy", "jax", "sklearn"):
                add(impl, "fit", 1, f"n{n}", dtype, n=n)
    scaling = "medium" if quick else "large"
    for dtype in ("float32", "float64"):
        if not quick:  # per-row cost at 20k against 200k rows, the large shape
            add("ours", "fit", 1, "large20k", dtype, n=20_000, d=64, K=10, steps=10)
        for threads in (1, 2):
            for op, S in (("fit", 1), ("proba", 100)):
                add("ours", op, S, scaling, dtype, threads=threads)
    return cases


def implementation(impl, dtype, threads):
    """call(op, X, y, record, case) for one implementation, in `dtype`."""
    x64 = dtype == np.float64
    if impl == "ours":
        from veltor_pysdk import config
        from veltor_pysdk.models.veltor_softmax import _core, inference, learning
        from veltor_pysdk.veltor_io import VeltorModel

        config.update("jax_enable_x64", x64)
        if threads:
            _core.set_num_threads(threads)
        model = lambda rec: VeltorModel(model_type="veltor_softmax", params=rec)  # noqa: E731
        return {
            "fit": lambda X, y, rec, c: (
                learning.veltor_softmax_fit(
                    X, y, c["K"], 0, 0.0, 1.0, 0.0, 1.0, 0, LEARNING_RATE, c["num_steps"]
                ).params
            ),
            "update": lambda X, y, rec, c: learning.veltor_softmax_update(model(rec), X, y).params,
            "proba": lambda X, y, rec, c: inference.veltor_softmax_predict_proba(
                model(rec), X, c["S"], PREDICT_SEED
            ),
            "samples": lambda X, y, rec, c: inference.veltor_softmax_predict_samples(
                model(rec), X, c["S"], PREDICT_SEED
            ),
        }
    if impl == "jax":
        import jax

        jax.config.update("jax_enable_x64", x64)
        import jax_model as jm

        return {
            "fit": lambda X, y, rec, c: jm.fit(
                X, y, c["K"], 0, 0.0, 1.0, 0.0, 1.0, 0, LEARNING_RATE, c["num_steps"]
            ),
            "update": lambda X, y, rec, c: jm.update(rec, X, y),
            "proba": lambda X, y, rec, c: jm.predict_proba(rec, X, c["S"], PREDICT_SEED),
            "samples": lambda X, y, rec, c: jm.predict_samples(rec, X, c["S"], PREDICT_SEED),
        }
    if impl == "numpy":
        import numpy_reference as ref

        def mc_draws(rec, c):
            return (
                np.random.default_rng(PREDICT_SEED)
                .standard_normal((c["S"],) + np.shape(rec["beta_mean"]))
                .astype(dtype)
            )

        def samples(
            X, y, rec, c
        ):  # inverse CDF of uniforms on the reference's sampler distribution
            q = ref.label_draw_probs(ref.sample_probs(rec, X, mc_draws(rec, c), dtype), dtype)
            cdf = np.cumsum(q, axis=-1)
            u = (
                np.random.default_rng(PREDICT_SEED + 1).random(cdf.shape[:-1] + (1,))
                * cdf[..., -1:]
            )
            return np.minimum((cdf < u).sum(axis=-1), q.shape[-1] - 1)

        return {
            "fit": lambda X, y, rec, c: ref.fit(
                X, y, c["K"], 0, 0.0, 1.0, 0.0, 1.0, 0, LEARNING_RATE, c["num_steps"], dtype
            ),
            "update": lambda X, y, rec, c: ref.update(rec, X, y, dtype),
            "proba": lambda X, y, rec, c: ref.predict_proba(
                rec, X, None if c["S"] == 1 else mc_draws(rec, c), dtype
            ),
            "samples": samples,
        }
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.linear_model import LogisticRegression

    warnings.simplefilter("ignore", ConvergenceWarning)

    def sk_proba(X, y, rec, c):  # the record's posterior means as a fitted multinomial model
        lr = LogisticRegression()
        lr.coef_ = np.zeros((c["K"], c["d"]), dtype)
        lr.intercept_ = np.zeros(c["K"], dtype)
        lr.coef_[rec["non_ref_classes"]] = rec["beta_mean"][:, :-1]
        lr.intercept_[rec["non_ref_classes"]] = rec["beta_mean"][:, -1]
        lr.classes_, lr.n_features_in_ = np.arange(c["K"]), c["d"]
        return lr.predict_proba(X)

    def sk_fit(X, y, rec, c):
        lr = LogisticRegression().fit(X, y)
        return {"coef": lr.coef_, "n_iter": int(np.max(lr.n_iter_))}

    return {"fit": sk_fit, "proba": sk_proba}


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def busy_seconds():
    """CPU seconds every process of the machine has used (/proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return (sum(fields[:3]) + sum(fields[5:8])) / os.sysconf("SC_CLK_TCK")


def run_case(c):
    """Times one case in this process; the peak RSS counts from after the set-up."""
    dtype = np.float32 if c["dtype"] == "float32" else np.float64
    if c["op"] == "ceiling":
        return {"ceiling": matmul_rates()}
    call = implementation(c["impl"], dtype, c.get("threads"))[c["op"]]
    X, y = problem(c["n"], c["d"], c["K"], seed=0, dtype=dtype)
    rec = None if c["op"] == "fit" else posterior(c["K"], c["d"], c["num_steps"], dtype)
    if c["op"] == "update":  # a batch of new rows from the same distribution
        X, y = problem(c["n"], c["d"], c["K"], seed=99, dtype=dtype)
    gc.collect()
    time.sleep(0.3)  # BLAS threads woken by the set-up go idle
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak RSS starts again from here
    base, times = status("VmRSS"), []
    busy0, own0, start = busy_seconds(), time.process_time(), time.perf_counter()
    for i in range(c["repeats"] + (c["impl"] == "jax")):  # JAX: the first call compiles
        if i >= 2 and time.perf_counter() - start > BUDGET_S:
            break
        t0 = time.perf_counter()
        result = call(X, y, rec, c)
        times.append(time.perf_counter() - t0)
    wall = time.perf_counter() - start
    others = (busy_seconds() - busy0 - (time.process_time() - own0)) / (wall * os.cpu_count())
    out = {"times": times, "peak_mib": (status("VmHWM") - base) / 2**20, "others": max(0.0, others)}
    if isinstance(result, dict):
        out["n_iter"] = result.get("n_iter")
        result = result.get("beta_mean", result.get("coef"))
    os.makedirs(os.path.join(OUT, "arrays"), exist_ok=True)
    np.save(os.path.join(OUT, "arrays", c["id"] + ".npy"), np.asarray(result)[:2000])
    return out


def matmul_rates():
    """NumPy's matrix multiply GFLOP/s on the fit's shapes: a block of rows x
    d_aug by d_aug x d_aug, the best block among 4,096, 20,000 and 200,000."""
    rng, rates = np.random.default_rng(0), []
    for dtype in ("float32", "float64"):
        for d_aug in (33, 65):
            best = 0.0
            for rows in (4_096, 20_000, 200_000):
                A = rng.standard_normal((rows, d_aug)).astype(dtype)
                B = rng.standard_normal((d_aug, d_aug)).astype(dtype)
                reps = max(3, int(5e7 / (2.0 * rows * d_aug**2)))
                A @ B
                t0 = time.perf_counter()
                for _ in range(reps):
                    A @ B
                best = max(best, 2.0 * rows * d_aug**2 * reps / (time.perf_counter() - t0) / 1e9)
            rates.append({"dtype": dtype, "d_aug": d_aug, "gflops": best})
    return rates


def run_in_process(c, attempts=3):
    """The case in a fresh process, again while other processes took more
    than CONTENTION of the CPUs (the least disturbed attempt is kept)."""
    best = None
    for _ in range(attempts):
        time.sleep(5.0)  # the baselines keep both cores busy; let the machine settle
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1") if c["impl"] == "ours" else None
        r = subprocess.run(
            [sys.executable, __file__, "case", json.dumps(c)],
            capture_output=True,
            text=True,
            env=env,
            check=False,
            timeout=1500,
        )
        lines = [line for line in r.stdout.splitlines() if line.startswith("RESULT ")]
        if not lines:
            return {"error": (r.stderr or r.stdout).strip().splitlines()[-1:]}
        res = json.loads(lines[-1][7:])
        if best is None or res.get("others", 0) < best.get("others", 0):
            best = res
        if res.get("others", 0) < CONTENTION:
            break
    return best


def suite(args):
    data = load_results()
    data.setdefault("suite", {})
    data["suite_machine"] = machine()
    cases = [dict(impl="numpy", op="ceiling", size="-", dtype="-", id="ceiling")] + suite_cases(
        args.quick
    )
    for i, c in enumerate(cases):
        if c["impl"] not in args.impls.split(",") and c["op"] != "ceiling":
            continue
        if args.cases and not re.search(args.cases, c["id"]):
            continue
        res = dict(run_in_process(c), case=c)
        data["suite"][c["id"]] = res
        shown = (
            res.get("error") or f"median {statistics.median(res.get('times', [0])) * 1e3:.1f} ms"
        )
        print(f"[{i + 1}/{len(cases)}] {c['id']}: {shown}", flush=True)
        save_results(data)


# ---------------------------------------------------------------------------
# isa: the medium fit per instruction-set level and build
# ---------------------------------------------------------------------------


def fit_worker(impl, repeat, threads):
    """Best-of-`repeat` wall and CPU times of the medium fit in both
    precisions (this process's level and build) on `threads` threads (0: the
    default), and the float64 means for the agreement check. With one thread
    the CPU time is the fit's own work, which other processes on the machine
    lengthen far less than its wall time."""
    from veltor_pysdk import config

    if threads and impl != "numpy":
        from veltor_pysdk.models.veltor_softmax import set_num_threads

        set_num_threads(threads)
    n, d, K, steps = SIZES["medium"]
    X, y = problem(n, d, K, seed=0)
    args = (X, y, K, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.8, steps)
    out = {"times": {}, "cpu_times": {}}
    for name in ("float64", "float32"):
        config.update("jax_enable_x64", name == "float64")
        if impl == "numpy":
            import numpy_reference as ref

            fit = lambda: ref.fit(*args, np.dtype(name).type)  # noqa: E731
        else:
            from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit

            fit = lambda: veltor_softmax_fit(*args).params  # noqa: E731
        times, cpu_times = [], []
        for _ in range(repeat):
            c0, t0 = time.process_time(), time.perf_counter()
            params = fit()
            times.append(time.perf_counter() - t0)
            cpu_times.append(time.process_time() - c0)
        out["times"][name] = min(times)
        out["cpu_times"][name] = min(cpu_times)
        if name == "float64":
            out["beta_mean"] = np.asarray(params["beta_mean"]).tolist()
    print("RESULT " + json.dumps(out))


@functools.cache
def peak_program(level):
    """peak_fma.cpp compiled for `level`."""
    os.makedirs(OUT, exist_ok=True)
    exe = os.path.join(OUT, "peak_fma_" + level.replace("-", "_"))
    march = (
        ["-march=native"]
        if level == "native"
        else [f"-march={level}"]
        if level.startswith("x86-64")
        else []
    )
    subprocess.run(
        [
            os.environ.get("CXX", "c++"),
            "-O2",
            "-std=c++17",
            *march,
            "-ffp-contract=fast",
            "-pthread",
            os.path.join(HERE, "peak_fma.cpp"),
            "-o",
            exe,
        ],
        check=True,
    )
    return exe


def peak_rates(level, threads):
    """{precision: multiply-adds per second} of `threads` threads at `level`,
    and {precision + "_cpu": the same per second of the threads' CPU time}."""
    best = {}
    for line in subprocess.run(
        [peak_program(level), str(threads), "0.3"], capture_output=True, text=True, check=True
    ).stdout.splitlines():
        precision, _, _, rate, cpu_rate = line.split()
        name = "float64" if precision == "double" else "float32"
        best[name] = max(best.get(name, 0.0), float(rate))
        best[name + "_cpu"] = max(best.get(name + "_cpu", 0.0), float(cpu_rate))
    return best


def isa(args):
    from veltor_pysdk.models.veltor_softmax import _isa, build_info

    here = build_info()
    configs = {level: {"VELTOR_SOFTMAX_ISA": level} for level in here["isa_available"]}
    for entry in args.build:
        name, _, path = entry.partition("=")
        configs[name] = {"PYTHONPATH": os.path.abspath(path)}
    if not args.no_numpy:
        configs["numpy"] = {}
    rounds = {name: [] for name in configs}
    peaks = {level: [] for level in here["isa_available"]}
    threads = args.threads or here["num_threads"]
    identity = {k: _isa.cpu[k] for k in ("vendor", "family", "model")}
    info = dict(machine(), **identity, default=here["isa"], threads=threads, rounds=args.rounds)
    means = {}
    for r in range(args.rounds):
        names = list(configs)
        for name in names[r % len(names) :] + names[: r % len(names)]:  # the order alternates
            env = {k: v for k, v in os.environ.items() if k != "VELTOR_SOFTMAX_ISA"}
            env.update(configs[name])
            impl = "numpy" if name == "numpy" else "ours"
            p = subprocess.run(
                [sys.executable, __file__, "fitworker", impl, str(args.repeat), str(threads)],
                env=env,
                capture_output=True,
                text=True,
                cwd=ROOT,
                check=True,
            )
            res = json.loads([x for x in p.stdout.splitlines() if x.startswith("RESULT ")][-1][7:])
            rounds[name].append({k: res[k] for k in ("times", "cpu_times")})
            means[name] = np.array(res["beta_mean"])
            print(f"round {r + 1} {name}: wall {res['times']}, CPU {res['cpu_times']}", flush=True)
        for level in peaks:
            peaks[level].append(peak_rates(level, threads))
    reference = means.get("numpy", means[here["isa"]])
    for name, m in means.items():  # every build fits what the transcription fits
        rel = np.abs(m - reference).max() / np.abs(reference).max()
        assert rel < 1e-9, f"{name} disagrees with the NumPy transcription: {rel:.3g}"
    info["load_after"] = os.getloadavg()[0]
    data = load_results()
    data["isa"] = {
        "machine": info,
        "rounds": rounds,
        "peaks": {
            lv: {p: max(x[p] for x in v) for p in ("float64", "float32", *CPU_PEAKS)}
            for lv, v in peaks.items()
        },
    }
    import report

    report.record_measured_cpu(data["isa"], CPUS)
    save_results(data)


# ---------------------------------------------------------------------------
# latency: one-row calls against NumPy doing the same work
# ---------------------------------------------------------------------------

LATENCY_TARGETS = {  # call: (its NumPy baseline, target ratio)
    "predict_proba S=1": ("NumPy plug-in", 3.0),
    "predict_samples S=1": ("NumPy Thompson draw", 3.0),
    "predict_proba S=100": ("NumPy plug-in", 10.0),
    "update (3 sweeps)": ("NumPy plug-in", 15.0),
}


def latency_calls():
    """d = 16, K = 5, float64, one row: the package's calls and, from the
    same record, NumPy's plug-in probabilities (what predict_proba S=1 does)
    and Thompson draw (weights mean + L eps, softmax, a label by inverse CDF:
    what predict_samples S=1 does)."""
    from veltor_pysdk import config
    from veltor_pysdk.models.veltor_softmax import inference, learning

    config.update("jax_enable_x64", True)
    d, K = 16, 5
    X, y = problem(2000, d, K, seed=0)
    model = learning.veltor_softmax_fit(X, y, K, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)
    mean, chol, non_ref = (
        model.params[k] for k in ("beta_mean", "beta_cov_chol", "non_ref_classes")
    )
    x, label, rng = X[:1] + 0.5, np.array([2]), np.random.default_rng(1)

    def softmax(weights):
        z = np.zeros((1, K))
        z[:, non_ref] = x @ weights[:, :-1].T + weights[:, -1]
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    def thompson():
        p = softmax(mean + (chol @ rng.standard_normal((K - 1, d + 1, 1)))[..., 0])
        return (np.cumsum(p, axis=1) < rng.random((1, 1)) * p.sum(axis=1, keepdims=True)).sum(
            axis=1
        )

    return {
        "NumPy plug-in": lambda: softmax(mean),
        "NumPy Thompson draw": thompson,
        "predict_proba S=1": lambda: inference.veltor_softmax_predict_proba(model, x, 1, 0),
        "predict_samples S=1": lambda: inference.veltor_softmax_predict_samples(model, x, 1, 0),
        "predict_proba S=100": lambda: inference.veltor_softmax_predict_proba(model, x, 100, 0),
        "update (3 sweeps)": lambda: learning.veltor_softmax_update(model, x, label),
    }


def latency(args):
    calls = latency_calls()
    names = list(calls)
    info = machine()
    for name in names:  # warm up: first calls, caches, lazy imports
        for _ in range(args.calls // 4 + 1):
            calls[name]()
    times = {name: [] for name in names}
    for r in range(args.rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            t0 = time.perf_counter()
            for _ in range(args.calls):
                calls[name]()
            times[name].append((time.perf_counter() - t0) / args.calls)
    info["load_after"] = os.getloadavg()[0]
    data = load_results()
    data["latency"] = {"machine": info, "rounds": args.rounds, "calls": args.calls, "times": times}
    save_results(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("suite")
    p.add_argument("--quick", action="store_true", help="small and medium sizes only")
    p.add_argument("--cases", help="only the cases whose id matches this regular expression")
    p.add_argument("--impls", default="ours,numpy,jax,sklearn")
    p = sub.add_parser("isa")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--repeat", type=int, default=3, help="timed fits per round and build")
    p.add_argument("--threads", type=int, default=0, help="the core's threads (0: its default)")
    p.add_argument(
        "--no-numpy", action="store_true", help="leave the NumPy transcription out (levels only)"
    )
    p.add_argument(
        "--build",
        action="append",
        default=[],
        metavar="NAME=DIR",
        help="another installation of the package, timed beside the levels",
    )
    p = sub.add_parser("latency")
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--calls", type=int, default=400, help="calls per batch")
    sub.add_parser("report")
    p = sub.add_parser("case")
    p.add_argument("case")
    p = sub.add_parser("fitworker")
    p.add_argument("impl")
    p.add_argument("repeat", type=int)
    p.add_argument("threads", type=int)
    args = parser.parse_args()
    if args.command == "case":
        print("RESULT " + json.dumps(run_case(json.loads(args.case))), flush=True)
    elif args.command == "fitworker":
        fit_worker(args.impl, args.repeat, args.threads)
    elif args.command == "report":
        save_results(load_results())
    else:
        {"suite": suite, "isa": isa, "latency": latency}[args.command](args)


if __name__ == "__main__":
    main()
