"""Fit speed of every instruction-set level of the build, against the CPU's
peak multiply-add rate and the NumPy transcription.

    .venv/bin/python bench/bench_isa.py [--rounds 3] [--repeat 3]
        [--levels LEVEL ...] [--build NAME=PATH ...] [--out bench/ISA.md]

The medium fit (n = 20,000, d = 32, K = 10, 20 sweeps; bench_fit.py's
problem) in float64 and float32, timed in a fresh process per level
(VELTOR_SOFTMAX_ISA) and per other build given with --build (a directory
holding another installation of the package, put first on PYTHONPATH, e.g.
one made with ``pip install --target DIR . -C cmake.define.VELTOR_NATIVE=ON``).
Every round runs every level, every build and the NumPy transcription
(tests/numpy_reference.py) once each, in an order that alternates from round
to round, so that a busy minute of the machine falls on all of them. Each
compiled fit is checked against the transcription's result.

The peak is measured by peak_fma.cpp, compiled here for each level (needs a
C++ compiler: $CXX or c++), with as many threads as the fit uses. The fit's
work is counted as the minimal number of multiply-adds: d_aug (d_aug + 1)
(x^T S x over the upper triangle with the logits column, and the lower
triangle of the gram) plus 2 d_aug (the right-hand side and the logits of the
class moved last) per row and class step.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")
DTYPES = ("float64", "float32")


def fit_fmas(n, d, K, sweeps):
    d_aug = d + 1
    return n * (K - 1) * sweeps * (d_aug * (d_aug + 1) + 2 * d_aug)


# ---------------------------------------------------------------------------
# Worker: one process, one implementation, every precision
# ---------------------------------------------------------------------------


def worker(impl, repeat, save):
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import bench_fit

    from veltor_pysdk import config

    X, y = bench_fit.make_problem()
    args = (X, y, bench_fit.K, 0, 0.0, 1.0, 0.0, 2.0, 0, 0.8, bench_fit.SWEEPS)
    out = {"times": {}}
    if impl == "numpy":
        import numpy_reference

        fit = numpy_reference.fit
    else:
        from veltor_pysdk.models.veltor_softmax import build_info
        from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit

        out["build_info"] = build_info()
    arrays = {}
    for name in DTYPES:
        dtype = np.dtype(name).type
        config.update("jax_enable_x64", name == "float64")
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            if impl == "numpy":
                beta_mean = fit(*args, dtype)["beta_mean"]
            else:
                beta_mean = veltor_softmax_fit(*args).params["beta_mean"]
            times.append(time.perf_counter() - start)
        out["times"][name] = times
        arrays[name] = beta_mean
    np.savez(save, **arrays)
    print("RESULT " + json.dumps(out))


def run_worker(impl, env_extra, repeat, save):
    env = dict(os.environ)
    env.pop("VELTOR_SOFTMAX_ISA", None)
    env.update(env_extra)
    r = subprocess.run(
        [
            sys.executable,
            os.path.abspath(__file__),
            "--worker",
            impl,
            "--repeat",
            str(repeat),
            "--save",
            save,
        ],
        env=env,
        capture_output=True,
        text=True,
        cwd=ROOT,
        check=False,
    )
    lines = [line for line in r.stdout.splitlines() if line.startswith("RESULT ")]
    if r.returncode != 0 or not lines:
        raise RuntimeError(f"{impl} {env_extra} failed:\n{r.stdout}\n{r.stderr}")
    return json.loads(lines[-1][len("RESULT ") :])


# ---------------------------------------------------------------------------
# Peak multiply-add rate per level
# ---------------------------------------------------------------------------


def level_flags(level):
    if level == "native":
        return ["-march=native"]
    if level.startswith("x86-64"):
        return [f"-march={level}"]
    return []


@functools.cache
def peak_program(level):
    """peak_fma.cpp compiled for `level`."""
    os.makedirs(OUT, exist_ok=True)
    exe = os.path.join(OUT, "peak_fma_" + level.replace("-", "_"))
    compiler = os.environ.get("CXX", "c++")
    subprocess.run(
        [
            compiler,
            "-O2",
            "-std=c++17",
            *level_flags(level),
            "-ffp-contract=fast",
            "-pthread",
            os.path.join(HERE, "peak_fma.cpp"),
            "-o",
            exe,
        ],
        check=True,
    )
    return exe


def peak_rates(level, threads, seconds):
    """{precision: best scalar multiply-adds per second} of `threads` threads."""
    r = subprocess.run(
        [peak_program(level), str(threads), str(seconds)],
        check=True,
        capture_output=True,
        text=True,
    )
    best = {}
    for line in r.stdout.splitlines():
        precision, _, _, rate = line.split()
        name = "float64" if precision == "double" else "float32"
        best[name] = max(best.get(name, 0.0), float(rate))
    return best


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average():
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def fmt_ms(seconds):
    return f"{seconds * 1e3:.0f}" if seconds >= 0.1 else f"{seconds * 1e3:.1f}"


def write_report(path, info, peaks, results, numpy_times, fmas, default, levels):
    best_peak = {p: max(peaks[level][p] for level in peaks) for p in DTYPES}
    L = ["# Fit speed per instruction-set level\n"]
    L.append(
        f"Written by `bench/bench_isa.py` on {info['date']}. CPU: **{info['cpu']}**, "
        f"{info['threads']} threads; load average {info['load_before']} before, "
        f"{info['load_after']} after. Medium fit: n = 20,000, d = 32, K = 10, 20 sweeps; "
        f"{fmas / 1e9:.2f} G multiply-adds counted (d_aug (d_aug + 1) + 2 d_aug per row and "
        f"class step). {info['rounds']} rounds, each running every row once (best of "
        f"{info['repeat']} calls) and the NumPy transcription once, in alternating order.\n"
    )
    L.append("## Peak multiply-add rate (peak_fma.cpp)\n")
    L.append("| level | float64 GFMA/s | float32 GFMA/s |\n|---|---:|---:|")
    for level, rates in peaks.items():
        L.append(f"| {level} | {rates['float64'] / 1e9:.1f} | {rates['float32'] / 1e9:.1f} |")
    L.append(
        f"\nScalar multiply-adds per second of {info['threads']} threads, best over the chain "
        "counts and the rounds.\n"
    )
    for name in DTYPES:
        ref = statistics.median(numpy_times[name])
        L.append(f"## Medium fit, {name}\n")
        L.append(
            "| build | best [ms] | median [ms] | range [ms] | GFMA/s | of its level's peak | "
            "of the CPU's peak | × NumPy, best to best (rounds) |"
        )
        L.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for label, res in results.items():
            times = [min(t) for t in res["times"][name]]
            best, med = min(times), statistics.median(times)
            level = res["level"]
            own = peaks[level][name]
            ratios = [n / o for n, o in zip(res["numpy_rounds"][name], times)]
            mark = " (default)" if label == default else ""
            L.append(
                f"| {label}{mark} | {fmt_ms(best)} | {fmt_ms(med)} | "
                f"{fmt_ms(min(times))}–{fmt_ms(max(times))} | {fmas / best / 1e9:.1f} | "
                f"{fmas / best / own:.0%} | {fmas / best / best_peak[name]:.0%} | "
                f"{min(numpy_times[name]) / best:.1f}× ({min(ratios):.1f}–{max(ratios):.1f}) |"
            )
        L.append(
            f"\nNumPy transcription: median {ref:.2f} s "
            f"({min(numpy_times[name]):.2f}–{max(numpy_times[name]):.2f} s).\n"
        )
    L.append(
        "GFMA/s, the fractions of peak and the speed-up are from the best times (a busy "
        "machine only ever slows a run down); in brackets the speed-ups of single rounds, "
        "NumPy's time of the round over the build's.\n"
    )
    with open(path, "w") as fh:
        fh.write("\n".join(L))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3, help="timed calls per round and build")
    parser.add_argument(
        "--build",
        action="append",
        default=[],
        metavar="NAME=PATH",
        help="another installation of the package to time beside the levels",
    )
    parser.add_argument("--levels", nargs="+", help="only these levels (default: all available)")
    parser.add_argument(
        "--peak-seconds", type=float, default=0.3, help="per chain count, precision and round"
    )
    parser.add_argument("--out", default=os.path.join(HERE, "ISA.md"))
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--save", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.repeat, args.save)
        return

    sys.path.insert(0, HERE)
    import bench_fit

    from veltor_pysdk.models.veltor_softmax import build_info

    here = build_info()
    info = {
        "cpu": cpu_model(),
        "threads": here["num_threads"],
        "rounds": args.rounds,
        "repeat": args.repeat,
        "load_before": load_average(),
        "date": time.strftime("%Y-%m-%d %H:%M"),
    }
    levels = [level for level in here["isa_available"] if not args.levels or level in args.levels]
    configs = {level: {"VELTOR_SOFTMAX_ISA": level} for level in levels}
    for spec in args.build:
        name, _, path = spec.partition("=")
        configs[name] = {"PYTHONPATH": os.path.abspath(path)}
    print(
        f"CPU: {info['cpu']}; levels {', '.join(levels)} (default {here['isa']}); "
        f"load {info['load_before']}",
        flush=True,
    )

    os.makedirs(OUT, exist_ok=True)
    results = {
        name: {"times": {p: [] for p in DTYPES}, "numpy_rounds": {p: [] for p in DTYPES}}
        for name in configs
    }
    numpy_times = {p: [] for p in DTYPES}
    peaks = {}
    order = ["numpy", *configs]
    for rnd in range(args.rounds):
        times = {}
        for name in order if rnd % 2 == 0 else order[::-1]:
            save = os.path.join(OUT, f"isa_{name}.npz")
            if name == "numpy":
                res = run_worker("numpy", {}, 1, save)
            else:
                res = run_worker("ours", configs[name], args.repeat, save)
                results[name]["level"] = res["build_info"]["isa"]
            times[name] = res["times"]
            print(
                f"round {rnd + 1} {name}: "
                + ", ".join(f"{p} {min(t) * 1e3:.0f} ms" for p, t in res["times"].items()),
                flush=True,
            )
        for p in DTYPES:
            numpy_times[p].append(times["numpy"][p][0])
            for name in configs:
                results[name]["times"][p].append(times[name][p])
                results[name]["numpy_rounds"][p].append(times["numpy"][p][0])
        check_agreement(configs)
        # The peak in every round too: a busy machine only ever lowers it.
        for level in sorted({res["level"] for res in results.values()}):
            rates = peak_rates(level, info["threads"], args.peak_seconds)
            peaks[level] = {p: max(peaks.get(level, {}).get(p, 0.0), rates[p]) for p in DTYPES}
            print(
                f"round {rnd + 1} peak {level}: "
                + ", ".join(f"{p} {r / 1e9:.1f} GFMA/s" for p, r in rates.items()),
                flush=True,
            )

    info["load_after"] = load_average()
    fmas = fit_fmas(bench_fit.N, bench_fit.D, bench_fit.K, bench_fit.SWEEPS)
    write_report(args.out, info, peaks, results, numpy_times, fmas, here["isa"], levels)
    print(f"wrote {args.out}")


def check_agreement(configs):
    """Every compiled fit against the transcription: 1e-9 relative in float64,
    1e-3 in float32 (bench_fit.py's tolerances)."""
    want = np.load(os.path.join(OUT, "isa_numpy.npz"))
    for name in configs:
        got = np.load(os.path.join(OUT, f"isa_{name}.npz"))
        for p, rtol in (("float64", 1e-9), ("float32", 1e-3)):
            scale = float(np.max(np.abs(want[p])))
            np.testing.assert_allclose(
                got[p], want[p], rtol=rtol, atol=rtol * scale, err_msg=f"{name} {p}"
            )


if __name__ == "__main__":
    main()
