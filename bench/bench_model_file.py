"""Saving and loading a model of K = 100 classes and d = 500 features (99 x
501 x 501 Cholesky factors: 99 MB in float32, 199 MB in float64) against
NumPy writing and reading the same arrays: np.save / np.load, one .npy file
per array (no checksum), and np.savez / np.load (one zip, CRC-32 per array).

Every round runs each way once, in an order that rotates from round to round;
loads are timed from the page cache (warm) and after the files were flushed
and dropped from it (cold: fsync, then posix_fadvise DONTNEED on those files
only). Saves are timed to a new file and over the file the previous save
wrote. Throughput is the arrays' bytes over the time. The peak memory of a
load (the peak resident set above the one before it, in a fresh process
each) is given as a multiple of the arrays' bytes. Writes bench/MODEL_FILE.md.

    .venv/bin/python bench/bench_model_file.py [--rounds 7] [--dir DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from veltor_pysdk.models.veltor_softmax import load, save
from veltor_pysdk.models.veltor_softmax.engine import record as posterior_record
from veltor_pysdk.models.veltor_softmax.engine.hyperparameters import Hyperparameters
from veltor_pysdk.models.veltor_softmax.files import model_file
from veltor_pysdk.veltor_io import VeltorModel

HERE = os.path.dirname(os.path.abspath(__file__))
K, D = 100, 500


def make_model(dtype) -> VeltorModel:
    rng = np.random.default_rng(0)
    d_aug = D + 1
    chol = np.tril(rng.standard_normal((K - 1, d_aug, d_aug), dtype=np.float32)).astype(dtype)
    diagonal = np.arange(d_aug)
    chol[:, diagonal, diagonal] = np.abs(chol[:, diagonal, diagonal]) + 1
    params = posterior_record.new_record(
        Hyperparameters(
            n_classes=K, label_base=0, w_loc=0.0, w_scale=1.0, b_loc=0.0, b_scale=1.0,
            rng_seed=0, learning_rate=1.0, num_steps=10,
        ),
        ref_class=0,
        non_ref_classes=np.arange(1, K),
        posterior=(rng.normal(size=(K - 1, d_aug)).astype(dtype), chol),
        class_counts=np.ones(K),
    )
    return VeltorModel(model_type="veltor_softmax", params=params)


def arrays_of(model: VeltorModel) -> dict:
    return {k: v for k, v in model.params.items() if v.dtype != object}


# Each way: (save(model, folder) -> files written, load(folder)).
def ours_save(model, folder):
    path = os.path.join(folder, "model.veltor")
    save(model, path)
    return [path]


def ours_load(folder):
    return load(os.path.join(folder, "model.veltor"))


def npy_save(model, folder):
    paths = []
    for key, value in arrays_of(model).items():
        paths.append(os.path.join(folder, f"{key}.npy"))
        np.save(paths[-1], value)
    return paths


def npy_load(folder):
    return {
        name[:-4]: np.load(os.path.join(folder, name))
        for name in sorted(os.listdir(folder))
        if name.endswith(".npy")
    }


def npz_save(model, folder):
    path = os.path.join(folder, "model.npz")
    np.savez(path, **arrays_of(model))
    return [path]


def npz_load(folder):
    with np.load(os.path.join(folder, "model.npz")) as archive:
        return {key: archive[key] for key in archive.files}


WAYS = {
    "save/load (this package)": (ours_save, ours_load),
    "np.save/np.load (.npy per array)": (npy_save, npy_load),
    "np.savez/np.load (.npz)": (npz_save, npz_load),
}


def drop_from_cache(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


MEMORY_CHILD = """
import ctypes, json, sys
sys.path.insert(0, sys.argv[1])
import bench, bench_model_file
way, folder = sys.argv[2], sys.argv[3]
ctypes.CDLL("libc.so.6").malloc_trim(0)  # the set-up's freed memory back to the system
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak RSS starts again from here
before = bench.status("VmRSS")
result = bench_model_file.WAYS[way][1](folder)
print(json.dumps(bench.status("VmHWM") - before))
"""


def peak_load_memory(way, folder):
    result = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, HERE, way, folder],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(result.stdout)


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def run(rounds, base):
    rows = []
    for dtype in (np.float32, np.float64):
        model = make_model(dtype)
        nbytes = sum(v.nbytes for v in arrays_of(model).values())
        times = {way: {"save": [], "overwrite": [], "warm": [], "cold": []} for way in WAYS}
        names = list(WAYS)
        folders = {way: tempfile.mkdtemp(dir=base) for way in WAYS}
        for r in range(rounds):
            order = names[r % len(names) :] + names[: r % len(names)]
            for way in order:
                save_fn, load_fn = WAYS[way]
                folder = folders[way]
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
                t, paths = timed(lambda: save_fn(model, folder))
                times[way]["save"].append(t)
                t, paths = timed(lambda: save_fn(model, folder))
                times[way]["overwrite"].append(t)
                t, loaded = timed(lambda: load_fn(folder))
                times[way]["warm"].append(t)
                del loaded
                drop_from_cache(paths)
                t, loaded = timed(lambda: load_fn(folder))
                times[way]["cold"].append(t)
                del loaded
        # the two passes over the arrays that save and load add to the I/O
        parts = {
            "record check": min(
                timed(lambda: posterior_record.check_record(model.params))[0] for _ in range(rounds)
            ),
            "CRC-32C": min(
                timed(lambda: [model_file._crc32c(v) for v in arrays_of(model).values()])[0]
                for _ in range(rounds)
            ),
        }
        for way in WAYS:
            memory = peak_load_memory(way, folders[way])
            rows.append((np.dtype(dtype).name, nbytes, way, times[way], memory / nbytes, parts))
        for folder in folders.values():
            shutil.rmtree(folder)
        del model
    return rows


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6


def report(rows, rounds, load_before, load_after):
    lines = [
        "# Model files: save and load speed",
        "",
        "Written by `bench/bench_model_file.py`. A model of K = 100 classes and d = 500",
        "features; throughput is the arrays' bytes over the time, median over the rounds",
        "(range in brackets); every round ran each way once, in rotating order. Cold",
        "loads read files flushed and dropped from the page cache; the peak memory of",
        "a load is the peak resident set it added, as a multiple of the arrays' bytes.",
        "",
        f"- CPU: {cpu_model()} ({os.cpu_count()} logical CPUs)",
        f"- rounds: {rounds}; load average before {load_before}, after {load_after}",
        "",
        "| precision | arrays | way | save MB/s (new file) | save MB/s (over the file) "
        "| load MB/s (warm) | load MB/s (cold) | load peak memory |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for precision, nbytes, way, t, memory, _ in rows:
        cells = []
        for key in ("save", "overwrite", "warm", "cold"):
            values = [mbps(nbytes, s) for s in t[key]]
            cells.append(f"{statistics.median(values):.0f} [{min(values):.0f}-{max(values):.0f}]")
        lines.append(
            f"| {precision} | {nbytes / 1e6:.0f} MB | {way} | "
            + " | ".join(cells)
            + f" | {memory:.2f}x |"
        )
    lines += [
        "",
        "Of the time of this package's save and load, the passes over the arrays (fastest of the rounds):",
        "",
    ]
    for precision, nbytes, way, _, _, parts in rows[:: len(WAYS)]:
        lines.append(
            f"- {precision} ({nbytes / 1e6:.0f} MB): "
            + ", ".join(f"{name} {seconds * 1e3:.1f} ms" for name, seconds in parts.items())
        )
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument(
        "--dir", default=None, help="where the files are written (default: a temporary folder)"
    )
    parser.add_argument("--out", default=os.path.join(HERE, "MODEL_FILE.md"))
    args = parser.parse_args()
    load_before = " ".join(f"{x:.2f}" for x in os.getloadavg())
    rows = run(args.rounds, args.dir)
    load_after = " ".join(f"{x:.2f}" for x in os.getloadavg())
    text = report(rows, args.rounds, load_before, load_after)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
