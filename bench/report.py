"""Writes RESULTS.md and the fit-time plot from the results of bench/run.py.

All ratios are baseline time (or memory) divided by ours, from the same run:
a ratio above 1 means ours is faster (or smaller).
"""

import os

import numpy as np

SIZE_ORDER = ["small", "medium", "large"]
PLOT_SIZES = [("small", 1_000), ("n5000", 5_000), ("medium", 20_000),
              ("n50000", 50_000), ("n200000", 200_000)]
OPS = [("fit", 1), ("update", 1), ("proba", 1), ("proba", 100),
       ("samples", 100)]
HERE = os.path.dirname(os.path.abspath(__file__))


def median(xs):
    s = sorted(xs)
    m = len(s) // 2
    return s[m] if len(s) % 2 else 0.5 * (s[m - 1] + s[m])


def cid(op, S, size, dtype, impl, variant=None, threads=None):
    parts = [op + (str(S) if op in ("proba", "samples") else ""), size,
             dtype, impl]
    if variant:
        parts.append(variant)
    if threads:
        parts.append(f"t{threads}")
    return "_".join(parts)


class Results:
    def __init__(self, data):
        self.data = data
        self.cases = data.get("cases", {})

    def get(self, *a, **k):
        r = self.cases.get(cid(*a, **k))
        if r is None or "error" in r:
            return None
        return r

    def error(self, *a, **k):
        r = self.cases.get(cid(*a, **k))
        if r is None:
            return "not run"
        return r.get("error")

    def time(self, *a, which="median", **k):
        """Median wall time; for JAX (jitted) 'first' or later calls."""
        r = self.get(*a, **k)
        if r is None:
            return None
        ts = r["times"]
        impl = a[4] if len(a) > 4 else k.get("impl")
        if impl == "jax" and not k.get("variant"):
            if which == "first":
                return ts[0]
            return median(ts[1:]) if len(ts) > 1 else None
        return median(ts)

    def runs(self, *a, **k):
        r = self.get(*a, **k)
        if r is None:
            return 0
        n = len(r["times"])
        impl = a[4] if len(a) > 4 else k.get("impl")
        return n - 1 if impl == "jax" and not k.get("variant") else n

    def peak_mib(self, *a, **k):
        r = self.get(*a, **k)
        return None if r is None else r["peak_above_base_kib"] / 1024.0


def fmt_t(t):
    if t is None:
        return "—"
    if t < 1e-3:
        return f"{t * 1e6:.0f} µs"
    if t < 1:
        return f"{t * 1e3:.3g} ms"
    return f"{t:.3g} s"


def fmt_ratio(x):
    if x is None:
        return ""
    return f"{x:.3g}×"


def cell(t, ref, runs=None):
    if t is None:
        return "—"
    s = fmt_t(t)
    if ref:
        s += f" ({fmt_ratio(t / ref)})"
    if runs is not None and runs < 3:
        s += f" [{runs} run{'s' if runs != 1 else ''}]"
    return s


def mem_cell(m, ref):
    if m is None:
        return "—"
    s = f"{m:.1f}"
    if ref and ref > 0.05:
        s += f" ({fmt_ratio(m / ref)})"
    return s


def fit_flops(n, d, K, steps):
    d_aug = d + 1
    per_step = 2 * n * d_aug ** 2 + 2 * n * d_aug ** 2 + 2 * n * d_aug
    return per_step * (K - 1) * steps


def ceiling_gflops(res, dtype, d_aug, shape="rows x d_aug @ d_aug x d_aug"):
    r = res.cases.get("ceiling")
    if not r or "error" in r:
        return None, None
    best = None
    for e in r["ceiling"]:
        if e["dtype"] == dtype and e["d_aug"] == d_aug and e["shape"] == shape:
            if best is None or e["gflops"] > best["gflops"]:
                best = e
    return (best["gflops"], best["rows"]) if best else (None, None)


def load_npz(arr_dir, case_id):
    path = os.path.join(arr_dir, case_id + ".npz")
    if not os.path.exists(path):
        return None
    return dict(np.load(path))


def agreement(arr_dir, op, S, size, dtype, impl):
    """Largest difference of impl's result from the NumPy transcription's."""
    a = load_npz(arr_dir, cid(op, S, size, dtype, impl))
    b = load_npz(arr_dir, cid(op, S, size, dtype, "numpy"))
    if a is None or b is None:
        return None
    if op in ("fit", "update"):
        out = []
        for k in ("beta_mean", "beta_cov_chol"):
            scale = max(np.max(np.abs(b[k])), 1e-30)
            out.append(np.max(np.abs(a[k].astype(np.float64) - b[k])) / scale)
        return "max rel. diff mean %.1e, chol %.1e" % tuple(out)
    if op == "proba" and S == 1:
        return "max abs diff %.1e" % np.max(np.abs(a["proba"] - b["proba"]))
    if op == "proba":
        return "mean abs diff %.1e (Monte Carlo, own draws)" % np.mean(
            np.abs(a["proba"] - b["proba"]))
    return "label frequencies: mean abs diff %.1e (Monte Carlo)" % np.mean(
        np.abs(a["label_freq"] - b["label_freq"]))


def write(data, md_path, png_path, arr_dir):
    res = Results(data)
    L = []
    m = data.get("machine", {})
    L.append("# Benchmark results\n")
    L.append("Produced by\n\n    " + data.get("command", "?") + "\n")
    L.append(f"Run started {data.get('started', '?')}, finished "
             f"{data.get('finished', 'not finished')}, at commit "
             f"`{m.get('commit', '?')}`.\n")
    L.append(f"Machine: {m.get('cpu', '?')}, {m.get('cpus', '?')} cores, "
             f"{m.get('memory', '?')} RAM; Python {m.get('python', '?')}, "
             f"NumPy {m.get('numpy', '?')} ({m.get('blas', '?')}), "
             f"SciPy {m.get('scipy', '?')}, JAX {m.get('jax', '?')} "
             f"(jaxlib {m.get('jaxlib', '?')}), scikit-learn "
             f"{m.get('sklearn', '?')}; instruction-set level of ours: "
             f"{m.get('isa', '?')} (bench/ISA.md compares the levels).\n")
    runs = data.get("runs") or []
    if len(runs) > 1:
        L.append("Invocations merged into these results (each row's "
                 "implementations come from one invocation):\n")
        for r in runs:
            L.append(f"- {r['started']}: implementations {r['impls']}, "
                     f"operations {r['ops']}, cases matching "
                     f"`{r.get('cases', 'all')}`")
        L.append("")
    missing = data.get("ours_missing") or {}
    if missing:
        L.append("**The package on this branch has no " +
                 ", ".join(sorted(missing)) + " yet: those rows hold only "
                 "the baselines.**\n")
    L.append(METHOD)

    # ---------------- targets
    L.append("## Targets\n")
    L.append("| target | measured | status |")
    L.append("|---|---|---|")
    targets = []

    def status(ok):
        if ok is None:
            return "not measured"
        return "**met**" if ok else "**missed**"

    for dt in ("float32", "float64"):
        to = res.time("fit", 1, "medium", dt, "ours")
        for impl, which, goal, name in (
                ("numpy", "median", 50, "NumPy transcription"),
                ("jax", "median", 3, "JAX later calls"),
                ("jax", "first", 20, "JAX first call")):
            tb = res.time("fit", 1, "medium", dt, impl, which=which)
            r = tb / to if (tb and to) else None
            targets.append((f"fit medium {dt}: ≥ {goal}× faster than {name}",
                            fmt_ratio(r) or "—",
                            status(None if r is None else r >= goal)))
    for dt in ("float32", "float64"):
        n, d, K, st = 200_000, 64, 10, 10
        to = res.time("fit", 1, "large", dt, "ours")
        ceil, rows = ceiling_gflops(res, dt, d + 1)
        if to and ceil:
            g = fit_flops(n, d, K, st) / to / 1e9
            frac = g / ceil
            targets.append((f"fit large {dt}: effective GFLOP/s ≥ 50% of "
                            "NumPy matmul",
                            f"{g:.1f} of {ceil:.1f} GFLOP/s = {frac:.0%}",
                            status(frac >= 0.5)))
        else:
            targets.append((f"fit large {dt}: effective GFLOP/s ≥ 50% of "
                            "NumPy matmul", "—", status(None)))
        t20 = res.time("fit", 1, "large20k", dt, "ours")
        if to and t20:
            r = (to / 200_000) / (t20 / 20_000)
            targets.append((f"fit {dt}, d = 64, K = 10, 10 sweeps: time per "
                            "row at 200k within 20% of 20k",
                            f"per-row ratio 200k/20k = {r:.2f}",
                            status(abs(r - 1) <= 0.2)))
        else:
            targets.append((f"fit {dt}, d = 64: time per row at 200k within "
                            "20% of 20k", "—", status(None)))
    for dt in ("float32", "float64"):
        for op, S in (("fit", 1), ("proba", 100)):
            size = "large"
            t1 = res.time(op, S, size, dt, "ours", threads=1)
            t2 = res.time(op, S, size, dt, "ours", threads=2)
            if t1 is None and res.time(op, S, "medium", dt, "ours",
                                       threads=1):
                size = "medium"
                t1 = res.time(op, S, size, dt, "ours", threads=1)
                t2 = res.time(op, S, size, dt, "ours", threads=2)
            if t1 and t2:
                d1 = res.get(op, S, size, dt, "ours", threads=1)["digest"]
                d2 = res.get(op, S, size, dt, "ours", threads=2)["digest"]
                same = d1 == d2
                r = t1 / t2
                targets.append((f"{op_name(op, S)} {size} {dt}: 2 threads "
                                "≥ 1.6× faster than 1, bitwise equal",
                                f"{r:.2f}×, results "
                                f"{'bitwise equal' if same else 'DIFFER'}",
                                status(r >= 1.6 and same)))
            else:
                targets.append((f"{op_name(op, S)} large {dt}: 2 threads ≥ "
                                "1.6× faster than 1", "—", status(None)))
    for dt in ("float32", "float64"):
        to = res.time("proba", 100, "medium", dt, "ours")
        tj = res.time("proba", 100, "medium", dt, "jax")
        r = tj / to if (to and tj) else None
        targets.append((f"predict_proba S=100 medium {dt}: ≥ 2× faster "
                        "than JAX later calls", fmt_ratio(r) or "—",
                        status(None if r is None else r >= 2)))
        g = res.get("proba", 100, "medium", dt, "ours")
        if g:
            item = 4 if dt == "float32" else 8
            limit = 100 * 20_000 * 10 * item / 10
            extra = g["peak_above_base_kib"] * 1024 - g.get("output_bytes", 0)
            targets.append((f"predict_proba S=100 medium {dt}: peak memory "
                            "above input and output ≤ S·n·K/10 floats",
                            f"{extra / 2**20:.2f} MiB vs limit "
                            f"{limit / 2**20:.2f} MiB",
                            status(extra <= limit)))
        else:
            targets.append((f"predict_proba S=100 medium {dt}: peak memory "
                            "≤ S·n·K/10 floats", "—", status(None)))
    for dt in ("float32", "float64"):
        tu = res.time("update", 1, "medium", dt, "ours")
        tf = res.time("fit", 1, "medium", dt, "ours")
        if tu and tf:
            r = tu / tf
            targets.append((f"update of a 20k-row batch {dt}: per-row cost "
                            "within 25% of the fit's (medium)",
                            f"update/fit per row = {r:.2f}",
                            status(r <= 1.25)))
        else:
            targets.append((f"update of a 20k-row batch {dt}: per-row cost "
                            "within 25% of the fit's", "—", status(None)))
    for t in targets:
        L.append(f"| {t[0]} | {t[1]} | {t[2]} |")
    L.append("")

    # ---------------- main tables
    for size in SIZE_ORDER:
        if size not in {c.get("case", {}).get("size")
                        for c in res.cases.values()}:
            continue
        n, d, K, st = {"small": (1_000, 32, 10, 20),
                       "medium": (20_000, 32, 10, 20),
                       "large": (200_000, 64, 10, 10)}[size]
        L.append(f"## {size.capitalize()}: n = {n:,}, d = {d}, K = {K}, "
                 f"{st} sweeps\n")
        L.append("Wall time, median; in brackets the baseline's time divided "
                 "by ours.\n")
        L.append("| operation | precision | ours | NumPy transcription | "
                 "JAX first call | JAX later calls | scikit-learn |")
        L.append("|---|---|---|---|---|---|---|")
        for op, S in OPS:
            for dt in ("float32", "float64"):
                to = res.time(op, S, size, dt, "ours")
                row = [op_name(op, S), dt, cell(to, None,
                                                 res.runs(op, S, size, dt,
                                                          "ours") or None)]
                for impl, which in (("numpy", "median"), ("jax", "first"),
                                    ("jax", "median")):
                    tb = res.time(op, S, size, dt, impl, which=which)
                    runs = 1 if which == "first" else res.runs(
                        op, S, size, dt, impl)
                    row.append(cell(tb, to, None if which == "first"
                                    else runs))
                if (op, S) in (("fit", 1), ("proba", 1)):
                    tb = res.time(op, S, size, dt, "sklearn")
                    c = cell(tb, to, res.runs(op, S, size, dt, "sklearn"))
                    r = res.get(op, S, size, dt, "sklearn")
                    if r and "n_iter" in r:
                        c += f", {r['n_iter']} it."
                    row.append(c)
                else:
                    row.append("n/a")
                L.append("| " + " | ".join(row) + " |")
        L.append("")
        L.append("Peak RSS above the process's RSS after imports and data, "
                 "MiB (JAX: includes compilation); in brackets baseline / "
                 "ours.\n")
        L.append("| operation | precision | ours | NumPy | JAX | "
                 "scikit-learn |")
        L.append("|---|---|---|---|---|---|")
        for op, S in OPS:
            for dt in ("float32", "float64"):
                mo = res.peak_mib(op, S, size, dt, "ours")
                row = [op_name(op, S), dt, mem_cell(mo, None)]
                for impl in ("numpy", "jax", "sklearn"):
                    if impl == "sklearn" and (op, S) not in (("fit", 1),
                                                             ("proba", 1)):
                        row.append("n/a")
                        continue
                    row.append(mem_cell(res.peak_mib(op, S, size, dt, impl),
                                        mo))
                L.append("| " + " | ".join(row) + " |")
        L.append("")

    # ---------------- JAX as written
    rows = []
    for dt in ("float32", "float64"):
        tn = res.time("fit", 1, "medium", dt, "jax", variant="nojit")
        to = res.time("fit", 1, "medium", dt, "ours")
        if tn:
            rows.append(f"| fit medium | {dt} | {cell(tn, to)} |")
    if rows:
        L.append("## JAX transcription exactly as written (no jax.jit)\n")
        L.append("Every call traces and compiles its loops again, so every "
                 "call costs about the first call of the jitted wrapper.\n")
        L.append("| operation | precision | time (ratio to ours) |")
        L.append("|---|---|---|")
        L.extend(rows)
        L.append("")

    # ---------------- ceiling
    L.append("## Machine ceiling and effective GFLOP/s of the fit\n")
    L.append("Flops counted per class step: psi_var 2·n·d_aug² + prec "
             "2·n·d_aug² (the full product, although a symmetric rank "
             "update need only compute one triangle) + the logits refresh of "
             "the updated class 2·n·d_aug; times (K−1)·num_steps. The ceiling "
             "is NumPy's matrix multiply (OpenBLAS, both cores) of a block of "
             "rows × d_aug by d_aug × d_aug in the same precision, best block "
             "among 4,096, 20,000 and 200,000 rows.\n")
    r = res.cases.get("ceiling")
    if r and "error" not in r:
        L.append("| precision | d_aug | rows | shape | GFLOP/s |")
        L.append("|---|---|---|---|---|")
        for e in r["ceiling"]:
            L.append(f"| {e['dtype']} | {e['d_aug']} | {e['rows']:,} | "
                     f"{e['shape']} | {e['gflops']:.1f} |")
        L.append("")
    L.append("| fit | precision | GFLOP | ours GFLOP/s (of ceiling) | "
             "NumPy | JAX later calls |")
    L.append("|---|---|---|---|---|---|")
    for size, (n, d, K, st) in (("medium", (20_000, 32, 10, 20)),
                                ("large", (200_000, 64, 10, 10))):
        for dt in ("float32", "float64"):
            fl = fit_flops(n, d, K, st)
            ceil, _ = ceiling_gflops(res, dt, d + 1)
            cells = []
            for impl in ("ours", "numpy", "jax"):
                t = res.time("fit", 1, size, dt, impl)
                if t is None:
                    cells.append("—")
                    continue
                g = fl / t / 1e9
                s = f"{g:.1f}"
                if ceil:
                    s += f" ({g / ceil:.0%})"
                cells.append(s)
            L.append(f"| {size} | {dt} | {fl / 1e9:.1f} | " +
                     " | ".join(cells) + " |")
    L.append("")

    # ---------------- thread scaling
    L.append("## Thread scaling (ours)\n")
    L.append("| operation | size | precision | 1 thread | 2 threads | "
             "speed-up | results |")
    L.append("|---|---|---|---|---|---|---|")
    for size in ("large", "medium"):
        for op, S in (("fit", 1), ("proba", 100)):
            for dt in ("float32", "float64"):
                g1 = res.get(op, S, size, dt, "ours", threads=1)
                g2 = res.get(op, S, size, dt, "ours", threads=2)
                if not (g1 and g2):
                    continue
                t1 = median(g1["times"])
                t2 = median(g2["times"])
                same = "bitwise equal" if g1["digest"] == g2["digest"] \
                    else "differ"
                L.append(f"| {op_name(op, S)} | {size} | {dt} | {fmt_t(t1)} "
                         f"| {fmt_t(t2)} | {t1 / t2:.2f}× | {same} |")
    L.append("")

    # ---------------- update vs fit
    L.append("## Update against fit, per row (ours)\n")
    L.append("The update folds a batch of n new rows into a record with the "
             "same d, K and sweeps; the fit fits n rows.\n")
    L.append("| size | precision | fit per row | update per row | ratio |")
    L.append("|---|---|---|---|---|")
    for size in SIZE_ORDER:
        n = {"small": 1_000, "medium": 20_000, "large": 200_000}[size]
        for dt in ("float32", "float64"):
            tf = res.time("fit", 1, size, dt, "ours")
            tu = res.time("update", 1, size, dt, "ours")
            if tf and tu:
                L.append(f"| {size} | {dt} | {fmt_t(tf / n)} | "
                         f"{fmt_t(tu / n)} | {tu / tf:.2f} |")
    L.append("")

    # ---------------- scaling in n
    L.append("## Fit time against n (d = 32, K = 10, 20 sweeps)\n")
    L.append(f"![fit time against n]({os.path.basename(png_path)})\n")
    L.append("| n | precision | ours | NumPy | JAX first | JAX later | "
             "scikit-learn |")
    L.append("|---|---|---|---|---|---|---|")
    for size, n in PLOT_SIZES:
        for dt in ("float32", "float64"):
            to = res.time("fit", 1, size, dt, "ours")
            row = [f"{n:,}", dt, fmt_t(to)]
            for impl, which in (("numpy", "median"), ("jax", "first"),
                                ("jax", "median"), ("sklearn", "median")):
                row.append(cell(res.time("fit", 1, size, dt, impl,
                                         which=which), to))
            if any(c != "—" for c in row[2:]):
                L.append("| " + " | ".join(row) + " |")
    L.append("")
    plot(res, png_path)

    # ---------------- agreement
    L.append("## Agreement with the NumPy transcription\n")
    L.append("Checked on the results of the timed calls (same data, same "
             "record). Monte Carlo results use each implementation's own "
             "random draws, so they agree only to Monte Carlo error.\n")
    L.append("| case | ours | JAX |")
    L.append("|---|---|---|")
    for size in SIZE_ORDER:
        for op, S in OPS:
            for dt in ("float32", "float64"):
                a = agreement(arr_dir, op, S, size, dt, "ours")
                b = agreement(arr_dir, op, S, size, dt, "jax")
                if a or b:
                    L.append(f"| {op_name(op, S)} {size} {dt} | {a or '—'} | "
                             f"{b or '—'} |")
    L.append("")

    # ---------------- disturbance
    noisy = sorted((v.get("others_cpu_share") or 0, k)
                   for k, v in res.cases.items()
                   if "error" not in v and
                   (v.get("others_cpu_share") or 0) >= 0.10)
    L.append("## Disturbance by other processes\n")
    L.append("The machine is shared. Each case measures the CPU time other "
             "processes took during its calls (/proc/stat), as a share of "
             "both cores; a case above 10% is run again, up to 3 times, and "
             "the least disturbed attempt is kept. Cases still above 10%:"
             + (" none.\n" if not noisy else "\n"))
    for share, k in reversed(noisy):
        L.append(f"- `{k}`: {share:.0%}")
    L.append("")

    # ---------------- errors / skipped
    errs = [(k, v["error"]) for k, v in sorted(res.cases.items())
            if "error" in v]
    if errs:
        L.append("## Cases not measured\n")
        for k, e in errs:
            L.append(f"- `{k}`: {e}")
        L.append("")
    analysis = os.path.join(HERE, "analysis.md")
    if os.path.exists(analysis):
        with open(analysis) as fh:
            L.append(fh.read())
    with open(md_path, "w") as fh:
        fh.write("\n".join(L) + "\n")


def op_name(op, S):
    if op == "proba":
        return f"predict_proba S={S}"
    if op == "samples":
        return f"predict_samples S={S}"
    return op


METHOD = """## How it is measured

- Every case is one implementation, one operation, one size, one precision,
  run in a fresh process (`bench/case.py`). The process imports what it needs,
  builds the data (X ~ N(0, 1), labels drawn from a softmax of random true
  weights; the same seed for every implementation) and, for update and
  prediction, one posterior record near the true weights (the same record for
  every implementation), then resets its peak RSS (`/proc/self/clear_refs`)
  and calls the operation several times.
- Times are medians of the calls (7 at the small size, 5 at the medium, 3 at
  the large; a baseline whose calls exceed 45 s in all stops early, and cells
  with fewer than 3 runs say how many). JAX runs the reference under
  `jax.jit` (bench/jax_jit.py, sizes and counts static): "first call" is the
  first call of a fresh process (tracing and compilation included), "later
  calls" the median of the calls after it.
- Peak memory is the process's peak RSS (VmHWM) during the calls minus its
  RSS just before them, so it holds the working memory and the result, not
  the input or the interpreter.
- float32 cases give every implementation float32 data (ours and JAX with
  the 64-bit switch off); float64 cases float64 data with it on.
  scikit-learn's LogisticRegression (lbfgs, C = 1, max_iter = 100, the
  multinomial loss) gets the same X and y; its predict_proba uses the
  record's posterior-mean weights, so it compares with ours at S = 1.
- Everything runs on both cores: ours with its default thread count, NumPy
  with OpenBLAS's threads, JAX with XLA's. Ours does not use BLAS; its
  processes build their data with one OpenBLAS thread, so that OpenBLAS's
  threads, which spin for a while after a call, do not take a core from it.
- predict_samples of the NumPy transcription is a bench-side sampler on top of
  its `sample_probs` and `label_draw_probs` (inverse CDF of uniform draws).
- update does not exist in scikit-learn; predict_proba with S > 1 and
  predict_samples neither ("n/a").
"""


def plot(res, png_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5), sharey=True)
    series = [("ours", "median", "ours", "o-"),
              ("numpy", "median", "NumPy transcription", "s-"),
              ("jax", "first", "JAX first call (compile)", "^--"),
              ("jax", "median", "JAX later calls", "^-"),
              ("sklearn", "median", "scikit-learn lbfgs", "d-")]
    for ax, dt in zip(axes, ("float32", "float64")):
        for impl, which, label, style in series:
            xs, ys = [], []
            for size, n in PLOT_SIZES:
                t = res.time("fit", 1, size, dt, impl, which=which)
                if t is not None:
                    xs.append(n)
                    ys.append(t)
            if xs:
                ax.plot(xs, ys, style, label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("rows n")
        ax.set_title(f"fit, d = 32, K = 10, 20 sweeps, {dt}")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("wall time (s)")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png_path, dpi=110)
    plt.close(fig)
