"""What the sparse benchmarks share: the machine's description, timing in
alternating rounds, and the peak memory of a call."""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench import cpu_model  # noqa: E402


def cpu_flags() -> str:
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = line.split()
                return "AVX-512" if "avx512f" in flags else ("AVX2" if "avx2" in flags else "")
    return ""


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def machine() -> dict:
    return dict(cpu=cpu_model(), isa=cpu_flags(), cpus=os.cpu_count(), load=load())


def rounds(calls: dict, count: int, on_result=None) -> dict:
    """Runs every call once per round, in an order that alternates round by
    round (forward, then backward); {name: [seconds per round]}."""
    names = list(calls)
    times = {name: [] for name in names}
    for r in range(count):
        for name in names if r % 2 == 0 else names[::-1]:
            start = time.perf_counter()
            result = calls[name]()
            times[name].append(time.perf_counter() - start)
            if on_result:
                on_result(name, result)
    return times


def timing_summary(runs: dict) -> dict:
    """Per name, the median and best wall and CPU seconds of its rounds
    (dicts with wall, cpu and sweeps), and the sweeps of its first."""
    import statistics

    return {
        name: dict(wall_median=statistics.median(d["wall"] for d in done),
                   wall_best=min(d["wall"] for d in done),
                   cpu_median=statistics.median(d["cpu"] for d in done),
                   cpu_best=min(d["cpu"] for d in done), sweeps=done[0]["sweeps"])
        for name, done in runs.items()
    }


def status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak() -> int:
    """Restarts the peak RSS from the current RSS; returns the current RSS."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status("VmRSS")


def peak_since_reset() -> int:
    return status("VmHWM")


def plug_in(beta_mean):
    """What a user would write for a diagonal record's plug-in prediction of
    one CSR row: the row times the means as a (d, K) array, NumPy's softmax."""
    import numpy as np

    W_T = np.ascontiguousarray(beta_mean[:, :-1].T)
    bias = beta_mean[:, -1].copy()

    def predict(x):
        logits = (x @ W_T)[0] + bias
        p = np.exp(logits - logits.max())
        return p / p.sum()

    return predict
