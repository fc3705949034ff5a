"""Writes bench/RESULTS.md and the fit-time plot (the suite and the one-row
calls) and bench/ISA.md (the fit per instruction-set level) from
bench/out/results.json.

Ratios are a baseline's time (or memory) over ours from the same run: above
1 means ours is faster (or smaller)."""

import json
import os
import statistics

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
SIZES = {
    "small": (1_000, 32, 10, 20),
    "medium": (20_000, 32, 10, 20),
    "large": (200_000, 64, 10, 10),
}
OPS = [("fit", 1), ("update", 1), ("proba", 1), ("proba", 100), ("samples", 100)]
OP_NAMES = {
    "fit": "fit",
    "update": "update",
    "proba": "predict_proba",
    "samples": "predict_samples",
}
LATENCY_TARGETS = {
    "predict_proba S=1": ("NumPy plug-in", 3.0),
    "predict_samples S=1": ("NumPy Thompson draw", 3.0),
    "predict_proba S=100": ("NumPy plug-in", 10.0),
    "update (3 sweeps)": ("NumPy plug-in", 15.0),
}


def fmt_t(t):
    if t is None:
        return "—"
    return f"{t * 1e6:.0f} µs" if t < 1e-3 else f"{t * 1e3:.3g} ms" if t < 1 else f"{t:.3g} s"


def fit_flops(n, d, K, steps):
    """Flops of the fit as full products: x^T S x and the gram, 2 n d_aug^2
    each, and the logits of the class moved last, 2 n d_aug, per class step."""
    d_aug = d + 1
    return (4 * n * d_aug**2 + 2 * n * d_aug) * (K - 1) * steps


def fit_fmas(n, d, K, steps):
    """The fit's minimal multiply-add count: d_aug (d_aug + 1) + 2 d_aug per row and class step."""
    d_aug = d + 1
    return n * (K - 1) * steps * (d_aug * (d_aug + 1) + 2 * d_aug)


class Suite:
    def __init__(self, cases):
        self.cases = cases

    def get(self, op, S, size, dtype, impl, threads=None):
        key = "_".join(
            [op + (str(S) if op in ("proba", "samples") else ""), size, dtype, impl]
            + ([f"t{threads}"] if threads else [])
        )
        r = self.cases.get(key)
        return None if r is None or "error" in r else dict(r, id=key)

    def time(self, *key, first=False, threads=None):
        """Median time; for JAX the first call (tracing and compilation) or the later ones."""
        r = self.get(*key, threads=threads)
        if r is None:
            return None
        times = r["times"]
        if key[-1] == "jax":
            return times[0] if first else statistics.median(times[1:]) if len(times) > 1 else None
        return statistics.median(times)

    def array(self, *key, threads=None):
        r = self.get(*key, threads=threads)
        path = r and os.path.join(OUT, "arrays", r["id"] + ".npy")
        return np.load(path) if path and os.path.exists(path) else None


def ratio(base, ours):
    return f" ({base / ours:.3g}×)" if base and ours else ""


def size_tables(s, size, lines):
    n, d, K, steps = SIZES[size]
    lines += [
        f"## {size.capitalize()}: n = {n:,}, d = {d}, K = {K}, {steps} sweeps\n",
        "Wall time, median; in brackets the baseline's time over ours.\n",
        "| operation | precision | ours | NumPy transcription | JAX first call | JAX later calls "
        "| scikit-learn |",
        "|---|---|---|---|---|---|---|",
    ]
    for op, S in OPS:
        for dtype in ("float32", "float64"):
            ours = s.time(op, S, size, dtype, "ours")
            cells = [fmt_t(ours)]
            for impl, first in (
                ("numpy", False),
                ("jax", True),
                ("jax", False),
                ("sklearn", False),
            ):
                t = s.time(op, S, size, dtype, impl, first=first)
                cell = fmt_t(t) + ratio(t, ours) if t else "n/a" if impl == "sklearn" else "—"
                if impl == "sklearn" and t and op == "fit":
                    cell += f", {s.get(op, S, size, dtype, impl)['n_iter']} it."
                cells.append(cell)
            name = OP_NAMES[op] + (f" S={S}" if op in ("proba", "samples") else "")
            lines.append(f"| {name} | {dtype} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Peak RSS above the RSS after the set-up, MiB (JAX: with compilation); in "
        "brackets baseline / ours.\n",
        "| operation | precision | ours | NumPy | JAX | scikit-learn |",
        "|---|---|---|---|---|---|",
    ]
    for op, S in OPS:
        for dtype in ("float32", "float64"):
            ours = s.get(op, S, size, dtype, "ours")
            cells = [f"{ours['peak_mib']:.1f}" if ours else "—"]
            for impl in ("numpy", "jax", "sklearn"):
                r = s.get(op, S, size, dtype, impl)
                cells.append(
                    f"{r['peak_mib']:.1f}"
                    + (
                        f" ({r['peak_mib'] / ours['peak_mib']:.3g}×)"
                        if ours and ours["peak_mib"] > 0.05
                        else ""
                    )
                    if r
                    else "n/a"
                )
            name = OP_NAMES[op] + (f" S={S}" if op in ("proba", "samples") else "")
            lines.append(f"| {name} | {dtype} | " + " | ".join(cells) + " |")
    # ours against the transcription where both compute the same numbers
    worst = []
    for op, S in (("fit", 1), ("update", 1), ("proba", 1)):
        for dtype in ("float32", "float64"):
            a, b = s.array(op, S, size, dtype, "ours"), s.array(op, S, size, dtype, "numpy")
            if a is not None and b is not None and a.shape == b.shape:
                worst.append(f"{OP_NAMES[op]} {dtype} {np.abs(a - b).max() / np.abs(b).max():.1e}")
    if worst:
        lines.append(
            "\nLargest difference from the NumPy transcription, relative to its largest "
            "entry: " + ", ".join(worst) + "."
        )
    lines.append("")


def suite_targets(s, ceiling):
    rows = []
    for dtype in ("float32", "float64"):
        ours = s.time("fit", 1, "medium", dtype, "ours")
        for impl, first, target, what in (
            ("numpy", False, 50, "NumPy transcription"),
            ("jax", False, 3, "JAX later calls"),
            ("jax", True, 20, "JAX first call"),
        ):
            t = s.time("fit", 1, "medium", dtype, impl, first=first)
            if ours and t:
                rows.append(
                    (
                        f"fit medium {dtype}: ≥ {target}× faster than {what}",
                        f"{t / ours:.3g}×",
                        t / ours >= target,
                    )
                )
        large = s.time("fit", 1, "large", dtype, "ours")
        rate = ceiling.get((dtype, 65))
        if large and rate:
            gflops = fit_flops(*SIZES["large"]) / large / 1e9
            rows.append(
                (
                    f"fit large {dtype}: effective GFLOP/s ≥ 50% of NumPy matmul",
                    f"{gflops:.1f} of {rate:.1f} GFLOP/s = {gflops / rate:.0%}",
                    gflops >= rate / 2,
                )
            )
        t20 = s.time("fit", 1, "large20k", dtype, "ours")
        if large and t20:
            per_row = (large / 200_000) / (t20 / 20_000)
            rows.append(
                (
                    f"fit {dtype}, d = 64, K = 10, 10 sweeps: time per row at 200k within 20% "
                    "of 20k",
                    f"per-row ratio 200k/20k = {per_row:.2f}",
                    per_row <= 1.2,
                )
            )
        for op, S in (("fit", 1), ("proba", 100)):
            size = "large" if s.get(op, S, "large", dtype, "ours", threads=1) else "medium"
            one, two = (s.time(op, S, size, dtype, "ours", threads=t) for t in (1, 2))
            a, b = (s.array(op, S, size, dtype, "ours", threads=t) for t in (1, 2))
            if one and two:
                same = a is not None and b is not None and a.tobytes() == b.tobytes()
                name = OP_NAMES[op] + (f" S={S}" if S > 1 else "")
                rows.append(
                    (
                        f"{name} {size} {dtype}: 2 threads ≥ 1.6× faster than 1, bitwise equal",
                        f"{one / two:.3g}×, results {'bitwise equal' if same else 'DIFFERENT'}",
                        one / two >= 1.6 and same,
                    )
                )
        ours = s.time("proba", 100, "medium", dtype, "ours")
        t = s.time("proba", 100, "medium", dtype, "jax")
        if ours and t:
            rows.append(
                (
                    f"predict_proba S=100 medium {dtype}: ≥ 2× faster than JAX later calls",
                    f"{t / ours:.3g}×",
                    t / ours >= 2,
                )
            )
        r = s.get("proba", 100, "medium", dtype, "ours")
        if r:
            limit = 100 * 20_000 * 10 / 10 * np.dtype(dtype).itemsize / 2**20
            rows.append(
                (
                    f"predict_proba S=100 medium {dtype}: peak memory above input and output "
                    "≤ S·n·K/10 floats",
                    f"{r['peak_mib']:.2f} MiB vs limit {limit:.2f} MiB",
                    r["peak_mib"] <= limit,
                )
            )
        fit, update = (
            s.time("fit", 1, "medium", dtype, "ours"),
            s.time("update", 1, "medium", dtype, "ours"),
        )
        if fit and update:
            rows.append(
                (
                    f"update of a 20k-row batch {dtype}: per-row cost within 25% of the fit's "
                    "(medium)",
                    f"update/fit per row = {update / fit:.2f}",
                    update / fit <= 1.25,
                )
            )
    return rows


def plot(s, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = [
        ("small", 1_000),
        ("n5000", 5_000),
        ("medium", 20_000),
        ("n50000", 50_000),
        ("n200000", 200_000),
    ]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for impl, style in (("ours", "o-"), ("numpy", "s--"), ("jax", "^-."), ("sklearn", "x:")):
        for dtype in ("float32", "float64"):
            pts = [(n, s.time("fit", 1, size, dtype, impl)) for size, n in sizes]
            pts = [(n, t) for n, t in pts if t]
            if pts:
                ax.loglog(*zip(*pts), style, label=f"{impl} {dtype}", alpha=0.8)
    ax.set_xlabel("rows n (d = 32, K = 10, 20 sweeps)")
    ax.set_ylabel("fit time [s]")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# The medium fit on the default level: these shares of the CPU's peak (all threads).
PEAK_TARGETS = {"float64": 0.65, "float32": 0.55}
# Above this load average (2 CPUs) a run's rates are not the CPU's.
BUSY_LOAD = 2.0
CPUS_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cpus.json")


def best_of(rounds, p, key):
    """The best time of precision p over the rounds ("times": wall,
    "cpu_times": CPU), None when the rounds have none."""
    values = [r[key][p] for r in rounds if key in r]
    return min(values) if values else None


def isa_lines(isa):
    m = isa["machine"]
    n, d, K, steps = SIZES["medium"]
    fmas = fit_fmas(n, d, K, steps)
    cpu_peak = {p: max(v[p] for v in isa["peaks"].values()) for p in ("float64", "float32")}
    numpy = isa["rounds"].get("numpy")
    default = [{"times": r} if "times" not in r else r for r in isa["rounds"][m["default"]]]
    threads = m.get("threads", 2)
    # one thread: its CPU time against the peak per CPU second, which a busy
    # machine changes little; else the wall times
    by_cpu = (
        threads == 1
        and all("cpu_times" in r for r in default)
        and all("float64_cpu" in v for v in isa["peaks"].values())
    )
    key, peak_key = ("cpu_times", "_cpu") if by_cpu else ("times", "")
    shares = {
        p: fmas / best_of(default, p, key) / max(v[p + peak_key] for v in isa["peaks"].values())
        for p in PEAK_TARGETS
    }
    met = all(shares[p] >= PEAK_TARGETS[p] for p in PEAK_TARGETS)
    cpu = m["cpu"] + (f", family {m['family']} model {m['model']}" if "family" in m else "")
    lines = [
        "# Fit speed per instruction-set level\n",
        "Written by `bench/bench.py isa` (see bench/README.md); what limits the "
        "figures is in bench/analysis.md, \"Instruction-set levels\" and \"What limits the "
        "float64 medium fit\".\n",
        f"`bench.py isa` on {m['date']} at `{m['commit']}`; CPU **{cpu}**, {threads} "
        f"threads; load average {m['load']:.2f} before, {m['load_after']:.2f} after. Medium fit, "
        f"{fmas / 1e9:.2f} G multiply-adds counted (d_aug (d_aug + 1) + 2 d_aug per row and class "
        f"step); {m['rounds']} rounds, each running every build once (best of its calls)"
        + (" and the NumPy transcription once" if numpy else "")
        + ", in an order that alternates.\n",
        f"Target: the medium fit on the default level ≥ {PEAK_TARGETS['float64']:.0%} of the "
        f"peak of the threads it runs on in float64, ≥ {PEAK_TARGETS['float32']:.0%} in "
        f"float32: {shares['float64']:.0%} and {shares['float32']:.0%}"
        + (" (CPU time against the peak per CPU second)" if by_cpu else "")
        + (
            ", **not judged** (a busy machine, below)"
            if m["load"] > BUSY_LOAD
            else f", **{'met' if met else 'missed'}**"
        )
        + ".\n",
    ]
    if m["load"] > BUSY_LOAD:  # the load before: the run itself adds its threads'
        lines.append(
            f"**A busy machine** (load above {BUSY_LOAD:g} before the run): other processes "
            "held the cores, so the peak rates and the shares of them below are not the "
            "CPU's; only the order of the levels, which alternated round by round, is. To be "
            "measured again on a quiet machine.\n"
        )
    lines += [
        "| level | peak float64 GFMA/s | peak float32 GFMA/s | per CPU second: float64 | "
        "float32 |",
        "|---|---:|---:|---:|---:|",
    ]
    for level, p in isa["peaks"].items():
        cpu_rates = [p.get(k + "_cpu") for k in ("float64", "float32")]
        shown = [f"{r / 1e9:.1f}" if r else "—" for r in cpu_rates]
        lines.append(
            f"| {level} | {p['float64'] / 1e9:.1f} | {p['float32'] / 1e9:.1f} | "
            f"{shown[0]} | {shown[1]} |"
        )
    for p in ("float64", "float32"):
        lines += [
            f"\n**Medium fit, {p}**\n",
            "| build | best | median | GFMA/s | of its level's peak | of the CPU's peak | CPU "
            "time, best | its share of the peak per CPU second |"
            + (" × NumPy, best to best (rounds) |" if numpy else ""),
            "|---|---:|---:|---:|---:|---:|---:|---:|" + ("---:|" if numpy else ""),
        ]
        for name, rounds in isa["rounds"].items():
            if name == "numpy":
                continue
            times = [r["times"][p] if "times" in r else r[p] for r in rounds]
            best = min(times)
            cpu_best = best_of(rounds, p, "cpu_times")
            # another installation runs the default level
            level_peak = isa["peaks"].get(name, isa["peaks"][m["default"]])[p]
            mark = " (default)" if name == m["default"] else ""
            cpu_peak_rate = isa["peaks"].get(name, isa["peaks"][m["default"]]).get(p + "_cpu")
            cpu_share = (
                f"{fmas / cpu_best / cpu_peak_rate:.0%}" if cpu_best and cpu_peak_rate else "—"
            )
            row = (
                f"| {name}{mark} | {fmt_t(best)} | {fmt_t(statistics.median(times))} | "
                f"{fmas / best / 1e9:.1f} | {fmas / best / level_peak:.0%} | "
                f"{fmas / best / cpu_peak[p]:.0%} | {fmt_t(cpu_best)} | {cpu_share} |"
            )
            if numpy:
                nums = [r["times"][p] if "times" in r else r[p] for r in numpy]
                per_round = [a / b for a, b in zip(nums, times)]
                row += f" {min(nums) / best:.1f}× ({min(per_round):.1f}–{max(per_round):.1f}) |"
            lines.append(row)
        if numpy:
            nums = [r["times"][p] if "times" in r else r[p] for r in numpy]
            lines.append(
                f"\nNumPy transcription: best {fmt_t(min(nums))}, median "
                f"{fmt_t(statistics.median(nums))}."
            )
    lines.append(
        "\nRates and fractions of peak come from the best wall times (a busy machine only "
        "slows a run down); the CPU time is the process's, threads summed (with one thread, "
        "the fit's own work, which a busy machine lengthens far less)."
        + (" In brackets the range of the per-round ratios." if numpy else "")
        + "\n"
    )
    lines += measured_cpu_lines()
    return lines


def load_measured_cpus(path=CPUS_PATH):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)


def record_measured_cpu(isa, path=CPUS_PATH):
    """This run's levels as the entry of its CPU (vendor, family, model) and
    thread count in the table of measured CPUs, replacing an earlier one;
    the fastest level is the one with the best float64 and float32 times
    together (CPU times with one thread, wall times otherwise)."""
    m = isa["machine"]
    n, d, K, steps = SIZES["medium"]
    fmas = fit_fmas(n, d, K, steps)
    key = "cpu_times" if m["threads"] == 1 else "times"
    levels = {}
    for level, peak in isa["peaks"].items():
        rounds = isa["rounds"][level]
        entry = {}
        for p in ("float64", "float32"):
            best = best_of(rounds, p, key)
            entry[p] = best
            # CPU times against the peak per CPU second
            entry[f"{p}_of_peak"] = fmas / best / peak[p + "_cpu" if key == "cpu_times" else p]
        levels[level] = entry
    fastest = min(levels, key=lambda lv: levels[lv]["float64"] + levels[lv]["float32"])
    new = {
        "cpu": m["cpu"],
        "vendor": m["vendor"],
        "family": m["family"],
        "model": m["model"],
        "threads": m["threads"],
        "times": "CPU time" if key == "cpu_times" else "wall time",
        "date": m["date"],
        "commit": m["commit"],
        "load": [round(m["load"], 2), round(m["load_after"], 2)],
        "rounds": m["rounds"],
        "levels": levels,
        "fastest": fastest,
        "default": m["default"],
    }
    same = ("vendor", "family", "model", "threads")
    cpus = [c for c in load_measured_cpus(path) if any(c[k] != new[k] for k in same)]
    cpus.append(new)
    with open(path, "w") as f:
        json.dump(cpus, f, indent=1)
        f.write("\n")


def measured_cpu_lines():
    cpus = load_measured_cpus()
    if not cpus:
        return []
    lines = [
        "## Measured CPUs\n",
        "The medium fit per level on every CPU measured (`bench/cpus.json`, one entry per CPU "
        "and thread count, kept by `bench.py isa`): best times and their share of the level's "
        "peak multiply-add rate on the threads used (none from a busy machine, load above "
        f"{BUSY_LOAD:g} before the run, whose peak is not the CPU's). The import's default "
        "level (`_isa.py`) must be the fastest on each.\n",
        "| CPU | threads, times | measured (load) | level | float64 | of peak | float32 | "
        "of peak | |",
        "|---|---|---|---|---:|---:|---:|---:|---|",
    ]
    for c in cpus:
        name = f"{c['cpu']} ({c['vendor']} family {c['family']} model {c['model']})"
        when = f"{c['date'][:10]} at `{c['commit']}` ({c['load'][0]:g}–{c['load'][1]:g})"
        busy = c["load"][0] > BUSY_LOAD  # the peak is not the CPU's: no shares
        for level, e in c["levels"].items():
            marks = [w for w, on in (("fastest", level == c["fastest"]),
                                     ("default when measured", level == c["default"])) if on]
            shares = [
                "—" if busy else f"{e[p + '_of_peak']:.0%}" for p in ("float64", "float32")
            ]
            lines.append(
                f"| {name} | {c['threads']}, {c['times']} | {when} | {level} | "
                f"{fmt_t(e['float64'])} | {shares[0]} | {fmt_t(e['float32'])} | "
                f"{shares[1]} | {', '.join(marks)} |"
            )
    lines.append("")
    return lines


def latency_rows(lat):
    times = {k: np.array(v) for k, v in lat["times"].items()}
    rows = []
    for name, (base, target) in LATENCY_TARGETS.items():
        r = np.median(times[name]) / np.median(times[base])
        q1, q3 = np.percentile(times[name] / times[base], [25, 75])
        rows.append((name, base, np.median(times[name]), np.median(times[base]), r, q1, q3, target))
    return rows


def write(data, md_path, png_path):
    s = Suite(data.get("suite", {}))
    ceiling_case = data.get("suite", {}).get("ceiling", {})
    ceiling = {(e["dtype"], e["d_aug"]): e["gflops"] for e in ceiling_case.get("ceiling", [])}
    lines = [
        "# Benchmark results\n",
        "Written by `bench/bench.py` (see bench/README.md); the notes "
        "on what limits the figures are in bench/analysis.md.\n",
    ]
    targets = suite_targets(s, ceiling) if s.cases else []
    lat = data.get("latency")
    if lat:
        targets += [
            (
                f"{name} one-row call: ≤ {target:g}× {base}",
                f"{r:.2f}× ({t * 1e6:.1f} µs)",
                r <= target,
            )
            for name, base, t, _, r, _, _, target in latency_rows(lat)
        ]
    if targets:
        lines += ["## Targets\n", "| target | measured | status |", "|---|---|---|"]
        lines += [f"| {t} | {m} | {'**met**' if ok else '**missed**'} |" for t, m, ok in targets]
        lines.append("")
    if s.cases:
        m = data["suite_machine"]
        lines += [
            "## Suite\n",
            f"`bench.py suite` at `{m['commit']}`, {m['date']}; CPU **{m['cpu']}**, "
            f"{m['cpus']} CPUs, load average {m['load']:.2f} at the start. Each case runs in a "
            "fresh process and again (up to 3 times, the least disturbed kept) while other "
            "processes took over 10% of the CPUs. Times are medians of 7 (small), 5 (medium) "
            "or 3 (large) calls; JAX's first call of a process traces and compiles. Ours uses "
            "its default threads, NumPy and JAX theirs (both cores). scikit-learn is "
            "LogisticRegression (lbfgs); its predict_proba uses the record's posterior means.\n",
        ]
        for size in SIZES:
            if any(k.split("_")[1:2] == [size] for k in s.cases):
                size_tables(s, size, lines)
        if ceiling:
            lines += [
                "## NumPy's matrix multiply rate\n",
                "A block of rows × d_aug by d_aug × d_aug, "
                "both cores, best block of 4,096, 20,000 and 200,000 rows.\n",
                "| precision | d_aug | GFLOP/s |",
                "|---|---|---:|",
            ]
            lines += [f"| {dt} | {d_aug} | {g:.1f} |" for (dt, d_aug), g in ceiling.items()]
            lines.append("")
        plot(s, png_path)
        lines += [f"![fit time against n]({os.path.basename(png_path)})\n"]
    if lat:
        m = lat["machine"]
        lines += [
            "## One-row calls\n",
            f"`bench.py latency` at `{m['commit']}`, {m['date']}; CPU "
            f"**{m['cpu']}**, load average {m['load']:.2f} before, {m['load_after']:.2f} after. "
            f"d = 16, K = 5, float64, one row; medians over {lat['rounds']} rounds of "
            f"{lat['calls']} calls per function, the order rotating; in brackets the "
            "interquartile range of the per-round ratios.\n",
            "| call | time | baseline | ratio | target |",
            "|---|---:|---|---|---|",
        ]
        for name, base, t, tb, r, q1, q3, target in latency_rows(lat):
            lines.append(
                f"| {name} | {t * 1e6:.1f} µs | {base} {tb * 1e6:.2f} µs | {r:.2f}× "
                f"({q1:.2f}–{q3:.2f}) | ≤ {target:g}× |"
            )
        lines.append("")
    with open(md_path, "w") as f:
        f.write("\n".join(lines))


def write_isa(isa, md_path):
    with open(md_path, "w") as f:
        f.write("\n".join(isa_lines(isa)))
