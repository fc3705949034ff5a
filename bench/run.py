"""Benchmark suite of the softmax model: ours against the baselines.

    .venv/bin/python bench/run.py            # full suite (about 45 minutes)
    .venv/bin/python bench/run.py --quick    # small and medium sizes only

Every case (one implementation, one operation, one size, one precision) runs
in a fresh process (``bench/case.py``); wall times are medians of several
calls, peak memory is the process's peak RSS above its RSS after imports and
data creation. Raw results go to ``bench/out/results.json`` (written after
every case, so an interrupted run keeps what it measured; ``--resume`` skips
cases already there). The report, ``bench/RESULTS.md`` (``--quick`` writes
``bench/out/RESULTS-quick.md`` instead) and the plot of fit time against n,
are written from those results at the end, or alone with ``--report-only``.

Implementations: ``ours`` (the package), ``numpy`` (tests/numpy_reference.py),
``jax`` (bench/jax_reference.py under the jax.jit wrapper of
bench/jax_jit.py: first call with compilation and later calls reported
separately; ``jax-nojit`` is the reference exactly as written, which traces
and compiles on every call), ``sklearn`` (LogisticRegression, lbfgs,
multinomial). Cases of ``ours`` are skipped with a note when the package has
no fit/prediction yet.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")

SIZES = {  # name: (n, d, K, num_steps)
    "small": (1_000, 32, 10, 20),
    "medium": (20_000, 32, 10, 20),
    "large": (200_000, 64, 10, 10),
}
OPS = [("fit", 1), ("update", 1), ("proba", 1), ("proba", 100),
       ("samples", 100)]
DTYPES = ["float32", "float64"]
PLOT_NS_FULL = [1_000, 5_000, 20_000, 50_000, 200_000]
PLOT_NS_QUICK = [1_000, 5_000, 20_000]
REPEATS = {"small": 7, "medium": 5, "large": 3}
BUDGET_S = 45.0      # stop repeating a case once its calls took this long
TIMEOUT_S = 1500     # one case's process


def case_id(c):
    parts = [c["op"] + (str(c["S"]) if c["op"] in ("proba", "samples")
                        else ""),
             c["size"], c["dtype"], c["impl"]]
    if c.get("variant"):
        parts.append(c["variant"])
    if c.get("threads"):
        parts.append(f"t{c['threads']}")
    return "_".join(parts)


def make_case(impl, op, S, size, dtype, n=None, d=None, K=None, steps=None,
              repeats=None, **extra):
    sn, sd, sK, ss = SIZES.get(size, (None, None, None, None))
    c = {"impl": impl, "op": op, "S": S, "size": size, "dtype": dtype,
         "n": n or sn, "d": d or sd, "K": K or sK,
         "num_steps": steps or ss,
         "repeats": repeats or REPEATS.get(size, 3),
         "budget_s": BUDGET_S}
    c.update(extra)
    c["id"] = case_id(c)
    return c


def build_cases(quick):
    global BUDGET_S
    sizes = ["small", "medium"] if quick else ["small", "medium", "large"]
    if quick:
        REPEATS.update(small=3, medium=3)
        BUDGET_S = 15.0
    cases = [{"impl": "numpy", "op": "ceiling", "id": "ceiling",
              "size": "-", "dtype": "-", "d_augs": [33, 65],
              "row_blocks": [4_096, 20_000, 200_000]}]
    for size in sizes:
        for dtype in DTYPES:
            for op, S in OPS:
                for impl in ("ours", "numpy", "jax"):
                    cases.append(make_case(impl, op, S, size, dtype))
                if (op, S) in (("fit", 1), ("proba", 1)):
                    cases.append(make_case("sklearn", op, S, size, dtype))
            # the reference exactly as written (no jit): medium fit only
            if size == "medium" and not quick:
                cases.append(make_case("jax", "fit", 1, size, dtype,
                                       variant="nojit", repeats=2))
    # fit time against n at d = 32, K = 10, 20 sweeps (the plot)
    for n in (PLOT_NS_QUICK if quick else PLOT_NS_FULL):
        if n in (1_000, 20_000):
            continue  # the small and medium cases
        for dtype in DTYPES:
            for impl in ("ours", "numpy", "jax", "sklearn"):
                cases.append(make_case(impl, "fit", 1, f"n{n}", dtype, n=n,
                                       d=32, K=10, steps=20, repeats=3))
    if not quick:
        for dtype in DTYPES:
            # linear growth in n at the large shape: 20k rows vs 200k rows
            cases.append(make_case("ours", "fit", 1, "large20k", dtype,
                                   n=20_000, d=64, K=10, steps=10,
                                   repeats=5))
            # thread scaling
            for threads in (1, 2):
                for op, S in (("fit", 1), ("proba", 100)):
                    cases.append(make_case("ours", op, S, "large", dtype,
                                           threads=threads))
    else:
        for dtype in DTYPES:
            for threads in (1, 2):
                for op, S in (("fit", 1), ("proba", 100)):
                    cases.append(make_case("ours", op, S, "medium", dtype,
                                           threads=threads))
    return cases


def ours_available():
    """{op: None if ours can run it, else the import error}."""
    codes = {
        ("fit", "update"): "from veltor_pysdk.models.veltor_softmax."
                           "learning import veltor_softmax_fit, "
                           "veltor_softmax_update",
        ("proba", "samples"): "from veltor_pysdk.models.veltor_softmax."
                              "inference import "
                              "veltor_softmax_predict_proba, "
                              "veltor_softmax_predict_samples",
    }
    out = {}
    for ops, code in codes.items():
        r = subprocess.run([sys.executable, "-c", code], capture_output=True,
                           text=True, cwd=HERE)
        why = None if r.returncode == 0 else \
            (r.stderr.strip().splitlines() or ["import failed"])[-1]
        for op in ops:
            out[op] = why
    return out


CONTENTION = 0.10   # rerun a case when other processes took this share
ATTEMPTS = 3
# Idle time before every case: the baselines keep both cores busy for tens of
# seconds, and the case after them ran measurably slower without a pause.
SETTLE_S = 5.0


def run_one(case):
    """Run a case; while other processes took a noticeable share of the
    CPUs during its calls, run it again (up to ATTEMPTS) and keep the least
    disturbed attempt."""
    best = None
    for attempt in range(ATTEMPTS):
        time.sleep(SETTLE_S)
        res = run_once(case)
        res["attempts"] = attempt + 1
        share = res.get("others_cpu_share")
        if "error" in res:
            return res
        if best is None or (share or 0) < (best.get("others_cpu_share") or 0):
            best = res
        if share is None or share < CONTENTION:
            break
    best["attempts"] = attempt + 1
    return best


def run_once(case):
    cmd = [sys.executable, os.path.join(HERE, "case.py"), json.dumps(case)]
    env = dict(os.environ)
    if case["impl"] == "ours":
        # Ours does not use BLAS: the only BLAS calls in its process build the
        # data, and OpenBLAS's threads go on spinning for a while after them,
        # taking a core from the timed calls. One BLAS thread avoids that.
        env["OPENBLAS_NUM_THREADS"] = "1"
    t0 = time.perf_counter()
    try:
        r = subprocess.run(cmd, capture_output=True, text=True,
                           timeout=TIMEOUT_S, cwd=HERE, env=env)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {TIMEOUT_S} s"}
    wall = time.perf_counter() - t0
    for line in r.stdout.splitlines():
        if line.startswith("RESULT "):
            res = json.loads(line[len("RESULT "):])
            res["process_s"] = wall
            return res
    tail = (r.stderr or r.stdout).strip().splitlines()[-3:]
    return {"error": " | ".join(tail)}


def machine_info():
    import numpy as np
    info = {"python": platform.python_version(),
            "platform": platform.platform(), "numpy": np.__version__,
            "cpus": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as fh:
            kib = int(fh.readline().split()[1])
            info["memory"] = f"{kib / 2**20:.1f} GiB"
    except OSError:
        pass
    for mod in ("jax", "jaxlib", "sklearn", "scipy"):
        try:
            m = __import__(mod)
            info[mod] = m.__version__
        except Exception:
            info[mod] = "missing"
    try:
        cfg = np.show_config(mode="dicts")
        info["blas"] = cfg["Build Dependencies"]["blas"].get(
            "openblas configuration", cfg["Build Dependencies"]["blas"]
            .get("name"))
    except Exception:
        pass
    try:
        from veltor_pysdk.models.veltor_softmax import build_info
        info["isa"] = build_info()["isa"]
    except Exception:
        info["isa"] = "missing"
    r = subprocess.run(["git", "rev-parse", "--short", "HEAD"],
                       capture_output=True, text=True, cwd=ROOT)
    info["commit"] = r.stdout.strip()
    return info


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="small and medium sizes, fewer n for the plot")
    ap.add_argument("--resume", action="store_true",
                    help="keep results already in the results file")
    ap.add_argument("--report-only", action="store_true",
                    help="only write the report from the results file")
    ap.add_argument("--impls", default="ours,numpy,jax,sklearn",
                    help="comma-separated implementations to run")
    ap.add_argument("--ops", default=None,
                    help="comma-separated operations to run (fit, update, "
                         "proba, samples); default all")
    ap.add_argument("--cases", default=None,
                    help="regular expression: run only the cases whose id "
                         "matches (e.g. to re-measure disturbed rows)")
    ap.add_argument("--results", default=None,
                    help="results file (default bench/out/results[-quick].json)")
    args = ap.parse_args(argv)

    suffix = "-quick" if args.quick else ""
    results_path = args.results or os.path.join(OUT,
                                                f"results{suffix}.json")
    os.makedirs(OUT, exist_ok=True)
    partial = args.ops or args.cases or \
        args.impls != ap.get_default("impls")
    if args.report_only or args.resume or \
            (partial and os.path.exists(results_path)):
        # a partial run replaces its cases and keeps the others
        with open(results_path) as fh:
            data = json.load(fh)
    else:
        data = {"cases": {}}
    if args.quick:
        command = ".venv/bin/python bench/run.py --quick"
    else:
        command = ".venv/bin/python bench/run.py"
    if not args.report_only:
        data["command"] = command
        data["quick"] = args.quick
        data["machine"] = machine_info()
        now = datetime.datetime.now(
            datetime.timezone.utc).isoformat(timespec="seconds")
        data.setdefault("runs", []).append(
            {"started": now, "impls": args.impls, "ops": args.ops or "all",
             "cases": args.cases or "all"})
        if not partial:
            data["started"] = now
        impls = set(args.impls.split(","))
        ops = set(args.ops.split(",")) if args.ops else None
        missing = ours_available()
        data["ours_missing"] = {k: v for k, v in missing.items() if v}
        cases = build_cases(args.quick)
        npz_dir = os.path.join(OUT, "arrays" + suffix)
        t_start = time.perf_counter()
        for i, case in enumerate(cases):
            if case["impl"] not in impls and case["op"] != "ceiling":
                continue
            if ops and case["op"] not in ops and case["op"] != "ceiling":
                continue
            if args.cases and not re.search(args.cases, case["id"]):
                continue
            if args.resume and case["id"] in data["cases"] and \
                    "error" not in data["cases"][case["id"]]:
                continue
            case["out_dir"] = npz_dir
            if case["impl"] == "ours" and missing.get(case["op"]):
                res = {"error": "not available: " + missing[case["op"]]}
            else:
                res = run_one(case)
            res["case"] = {k: v for k, v in case.items() if k != "out_dir"}
            data["cases"][case["id"]] = res
            if "error" in res:
                shown = res["error"]
            elif "times" in res:
                shown = (f"median {median(res['times']) * 1e3:.1f} ms, "
                         f"peak +{res['peak_above_base_kib'] / 1024:.1f} MiB"
                         f", others {res.get('others_cpu_share') or 0:.0%}"
                         f" ({res['attempts']} attempt(s))")
            else:
                shown = "done"
            print(f"[{i + 1}/{len(cases)} {time.perf_counter() - t_start:6.0f}s]"
                  f" {case['id']}: {shown}", flush=True)
            with open(results_path, "w") as fh:
                json.dump(data, fh, indent=1)
        data["finished"] = datetime.datetime.now(
            datetime.timezone.utc).isoformat(timespec="seconds")
        with open(results_path, "w") as fh:
            json.dump(data, fh, indent=1)
    import report
    md_path = os.path.join(HERE, "RESULTS.md") if not args.quick else \
        os.path.join(OUT, "RESULTS-quick.md")
    png_name = "fit_time_vs_n.png" if not args.quick else \
        "fit_time_vs_n-quick.png"
    png_path = os.path.join(HERE if not args.quick else OUT, png_name)
    report.write(data, md_path, png_path,
                 os.path.join(OUT, "arrays" + suffix))
    print(f"wrote {md_path} and {png_path}")


def median(xs):
    s = sorted(xs)
    m = len(s) // 2
    return s[m] if len(s) % 2 else 0.5 * (s[m - 1] + s[m])


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    main()
