"""The online study's measurements; each part writes its raw results into
results/<part>.json, and `report` writes RESULTS.md from them.

    OPENBLAS_NUM_THREADS=1 /path/to/python bench/online/measure.py streams
    ... measure.py late_class | reference | update_example | cost
    ... measure.py report
"""

from __future__ import annotations

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

RESULTS = os.path.join(HERE, "results")


def _save(part: str, value) -> None:
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, part + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=1)
    os.replace(path + ".tmp", path)


def _load(part: str):
    path = os.path.join(RESULTS, part + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def streams() -> None:
    import streams as st

    done = _load("streams") or {}
    for name, n_chunks in st.STREAMS:
        for shuffled in (False, True):
            for fit_first in (False, True):
                for ref_rule in ("first batch", "batch"):
                    key = f"{name}|{n_chunks}|{'shuffled' if shuffled else 'given'}|" \
                          f"{'fit + stream' if fit_first else 'stream'}|{ref_rule}"
                    if key in done:
                        continue
                    print(key, flush=True)
                    done[key] = st.run_case(name, n_chunks, shuffled, fit_first, ref_rule)
                    _save("streams", done)


if __name__ == "__main__":
    globals()[sys.argv[1]]()
