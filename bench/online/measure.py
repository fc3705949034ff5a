"""The online study's measurements; each part writes its raw results into
results/<part>.json, and `report` writes RESULTS.md from them.

    OPENBLAS_NUM_THREADS=1 /path/to/python bench/online/measure.py streams
    ... measure.py late_class | reference | update_example | cost
    ... measure.py report
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np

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
                key = (f"{name}|{n_chunks}|{'shuffled' if shuffled else 'as given'}|"
                       f"{'fit + stream' if fit_first else 'stream'}")
                if key in done:
                    continue
                print(key, flush=True)
                done[key] = st.run_case(name, n_chunks, shuffled, fit_first)
                done[key]["load"] = os.getloadavg()
                _save("streams", done)


def revisits(name: str, chunks: str = "", order: str = "") -> None:
    """The revisits of one data set's streams (of `chunks` chunks and
    `order`, "as given" or "shuffled", when given), into
    results/revisits_<name>[_<chunks>_<order>].json (a part of its own, so
    that parts can run side by side)."""
    import revisits as rv
    import streams as st

    part = "_".join(["revisits", name] + [s.replace(" ", "_") for s in (chunks, order) if s])
    done = {}
    for p in _revisit_parts():
        done.update((k, v) for k, v in (_load(p) or {}).items() if k.startswith(name + "|"))
    fit = rv.batch_fit(name)
    mine = _load(part) or {}
    for n_chunks in (n for data_set, n in st.STREAMS if data_set == name):
        for shuffled in (False, True):
            for fit_first in (False, True):
                order_name = "shuffled" if shuffled else "as given"
                key = (f"{name}|{n_chunks}|{order_name}|"
                       f"{'fit + stream' if fit_first else 'stream'}")
                if key in done or (chunks and str(n_chunks) != chunks) or (
                        order and order != order_name):
                    continue
                print(key, flush=True)
                mine[key] = rv.run_case(name, n_chunks, shuffled, fit_first, fit)
                mine[key]["load"] = os.getloadavg()
                mine[key]["machine"] = _machine()
                _save(part, mine)


def _revisit_parts() -> list[str]:
    return sorted(f[:-5] for f in os.listdir(RESULTS) if f.startswith("revisits_")
                  and f.endswith(".json"))


def late_class() -> None:
    import late

    _save("late_class", {"results": late.run(), "load": os.getloadavg()})


def reference() -> None:
    import reference as rf

    _save("reference", {"results": rf.run(), "load": os.getloadavg()})


def update_example() -> None:
    import update_example as ue

    _save("update_example", {"results": ue.run(), "load": os.getloadavg()})


def check() -> None:
    import check as ch

    _save("check", {"results": ch.run(), "load": os.getloadavg()})


def oracles() -> None:
    import oracles as orc

    _save("oracles", {"results": orc.run(), "load": os.getloadavg()})


def cost() -> None:
    import cost as c

    _save("cost", {"results": c.run(), "load": os.getloadavg()})


# ---------------------------------------------------------------------------
# RESULTS.md
# ---------------------------------------------------------------------------

TARGETS = {"mean_median": 0.15, "mean_p90": 0.4, "sd_low": 0.9, "sd_high": 1.1, "log_loss": 0.02}
NAMES = {
    "today": "today's partial_fit (per-class stored posterior as prior)",
    "mode, joint": "sequential Laplace at the mode, joint precision",
    "vi, blocks": "variational means, per-class blocks of the joint precision",
    "vi, joint": "variational means, joint Laplace precision",
    "vi, jacobian": "variational means, joint Jacobian precision (recommended)",
    "vi, jacobian, v scaled by rows": "the same, past v terms scaled by rows seen",
    "vi, v terms as 1 / rows": "variational means, past rows as Laplace + v terms shrinking as 1 / rows",
}


# where every part but `revisits` was measured (that part stores its own)
MACHINE = "AMD EPYC, 2 CPUs, AVX-512"


def _fails(a: dict) -> list[str]:
    out = []
    if a["mean_median"] > TARGETS["mean_median"]:
        out.append("mean")
    if a["mean_p90"] > TARGETS["mean_p90"]:
        out.append("p90")
    if not TARGETS["sd_low"] <= a["sd_ratio_median"] <= TARGETS["sd_high"]:
        out.append("sd")
    if abs(a["log_loss"] - a["batch_log_loss"]) > TARGETS["log_loss"]:
        out.append("log-loss")
    return out


def _summary_row(name, cov, rows):
    """One rule's row over several streams: the means' distances (median and
    worst), the sd ratios' range, the worst log-loss gap, the streams that
    meet every target."""
    med = [a["mean_median"] for a in rows]
    p90 = [a["mean_p90"] for a in rows]
    sd = [a["sd_ratio_median"] for a in rows]
    ll = [abs(a["log_loss"] - a["batch_log_loss"]) for a in rows]
    ok = sum(not _fails(a) for a in rows)
    return (f"| {name} | {cov} | {np.median(med):.3f} / {max(med):.3f} | "
            f"{np.median(p90):.3f} / {max(p90):.3f} | {min(sd):.2f}-{max(sd):.2f} | "
            f"{max(ll):.4f} | {ok} of {len(rows)} |")




def _row(a: dict) -> str:
    fails = _fails(a)
    return (f"{a['mean_median']:.3f} | {a['mean_p90']:.3f} | {a['sd_ratio_median']:.3f} | "
            f"{a['log_loss'] - a['batch_log_loss']:+.4f} | {a['tv']:.4f} | "
            f"{'yes' if not fails else 'no: ' + ', '.join(fails)}")


def _machine() -> str:
    model = "unknown"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    flags = open("/proc/cpuinfo").read()
    avx512 = "avx512f" in flags
    return f"{model}, {os.cpu_count()} CPUs{', AVX-512' if avx512 else ''}"


def _load_text(load) -> str:
    return "/".join(f"{x:.1f}" for x in load) if load else "?"


def report() -> None:
    lines = ["# Online learning: carried posteriors, late classes, the reference class", ""]
    lines += [
        "Written by `measure.py report` from `results/*.json` (`measure.py check | oracles | "
        "streams | revisits digits|synthetic | late_class | reference | update_example | "
        "cost` measure). The method and the conclusions are in README.md beside this file.", "",
        f"Machine: {MACHINE} (every part but `revisits`, whose section names its own). "
        "Load average (1/5/15 min) at the end of each part is given with "
        "it; the machine is shared, so timings are noisy (rounds alternate, best and median "
        "reported). Accuracy figures do not depend on the load.", "",
    ]
    check = _load("check")
    if check:
        lines += ["The NumPy fixed point (`vi.py`) against the package (`measure.py check`): "
                  + "; ".join(f"{name}: " + ", ".join(f"{k} {v:.1e}" for k, v in r.items())
                              for name, r in check["results"].items()) + ".", ""]
    orc = _load("oracles")
    if orc:
        lines += ["## Where the reported means come from", "",
                  "`oracles.py`: the batch mode against the batch fit's means; the sequential "
                  "Laplace at the mode against the batch mode; and, as a bound for any summary "
                  "that keeps each row's v from its own batch, every row kept with only the v of "
                  "earlier batches' rows held (stream as given, the batch fit's reference).", "",
                  "| stream | comparison | Laplace sds: median | p90 | variational sds: median | p90 |",
                  "|---|---|---:|---:|---:|---:|"]
        for case, comps in orc["results"].items():
            for comp, r in comps.items():
                lines.append(f"| {case} | {comp} | {r['Laplace sds, median']:.3f} | "
                             f"{r['Laplace sds, p90']:.3f} | {r['variational sds, median']:.3f} | "
                             f"{r['variational sds, p90']:.3f} |")
        lines.append("")
    lines += _streams_section()
    lines += _candidates_section()
    lines += _revisits_section()
    lines += _reference_section()
    lines += _late_section()
    lines += _update_section()
    lines += _cost_section()
    with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


def _streams_section() -> list[str]:
    res = _load("streams")
    if not res:
        return []
    out = ["## Targets: streams against one batch fit", "",
           "The recommended rule (`carried.py` \"vi, jacobian\"), against the estimator's batch "
           "fit on all training rows (tol 1e-10). Mean: |m - m_batch| / sd_batch over every "
           "coefficient of a feature that varies (digits has 3 constant pixels) and the biases, "
           "median and 90th percentile (targets 0.15 and 0.4), in the batch's parametrisation "
           "(its reference class); sd ratio: sd / sd_batch, median (0.9-1.1); log-loss: held-out, "
           "at the posterior mean, stream minus batch (within 0.02); TV: mean total variation "
           "of the held-out probabilities. \"laplace\" and \"vi\": the covariances reported "
           "(the batch fit's with the same setting are the yardstick, so \"vi\" measures the "
           "means in the much smaller variational sds). Reference: \"first batch\" as "
           "partial_fit takes it, \"stated\" the batch fit's given up front "
           "(`reference_class=`).", "",
           "| stream | order | start | reference | covariance | mean median | mean p90 | "
           "sd ratio | Δ log-loss | TV | targets met |",
           "|---|---|---|---|---|---:|---:|---:|---:|---:|---|"]
    loads = []
    for key, case in res.items():
        name, n, order, start = key.split("|")
        loads.append(case.get("load"))
        for ref_rule in ("first batch", "stated"):
            rec = case[ref_rule].get("vi, jacobian")
            if rec is None:
                continue
            ref = case["first batch's reference"] if ref_rule == "first batch" else case["batch fit's reference"]
            for cov in ("laplace", "vi"):
                out.append(f"| {name}, {n} chunks | {order} | {start} | {ref_rule} ({ref}) | {cov} | "
                           + _row(rec[cov]) + " |")
    out += ["", f"Load average at the end of each case: {', '.join(_load_text(l) for l in loads)}.", ""]
    return out


def _candidates_section() -> list[str]:
    res = _load("streams")
    if not res:
        return []
    import streams as st

    out = ["## Candidates", "",
           f"Every rule on the {len(res)} streams above (data set and chunks x 2 orders x 2 "
           "starts), with the batch "
           "fit's reference stated up front (today's partial_fit: its own, the first batch's). "
           "Per covariance: the median over the streams and the worst stream of the mean's "
           "median and p90 distance, the worst |Δ log-loss|, and the streams meeting every "
           "target.", "",
           "| rule | covariance | mean median: median / worst | mean p90: median / worst | "
           "sd ratio: range | worst Δ log-loss (absolute) | streams meeting all |",
           "|---|---|---:|---:|---:|---:|---:|"]
    for cand in st.CANDIDATES:
        for cov in ("laplace", "vi"):
            rows = []
            for case in res.values():
                ref_rule = "first batch" if cand == "today" else "stated"
                a = case[ref_rule].get(cand, {}).get(cov)
                if a is not None:
                    rows.append(a)
            if not rows:
                continue
            out.append(_summary_row(NAMES[cand], cov, rows))
    out += ["", "Digits (10 chunks) in detail, Laplace covariances, reference stated:", "",
            "| rule | order | start | mean median | mean p90 | sd ratio | Δ log-loss | TV | targets met |",
            "|---|---|---|---:|---:|---:|---:|---:|---|"]
    for key, case in res.items():
        name, n, order, start = key.split("|")
        if name != "digits":
            continue
        for cand in st.CANDIDATES:
            ref_rule = "first batch" if cand == "today" else "stated"
            a = case[ref_rule].get(cand, {}).get("laplace")
            if a is not None:
                out.append(f"| {NAMES[cand]} | {order} | {start} | " + _row(a) + " |")
    out.append("")
    return out


def _revisits_section() -> list[str]:
    res = {}
    for part in _revisit_parts():
        res.update(_load(part))
    if not res:
        return []
    import streams as st

    # the streams in streams.py's order
    order = [f"{name}|{n}|{o}|{s}" for name, n in st.STREAMS for o in ("as given", "shuffled")
             for s in ("stream", "fit + stream")]
    res = {k: res[k] for k in order if k in res}
    import revisits as rv

    cases = list(res.values())
    loads = ", ".join(_load_text(c["load"]) for c in cases)
    out = ["## Candidates: the v terms of the rows seen", "",
           "`revisits.py` (`carried.py` describes each rule): rules that move the v terms of the "
           "rows seen, or their whole part of (1), at each fold-in, on the streams above with "
           "the batch fit's reference stated up front. Four ran on some streams only "
           "(`revisits.SOME_STREAMS`). Per covariance, over the "
           "streams each ran on: the median and the worst stream of the mean's median and "
           "p90 distance, the sd ratios, the worst |Δ log-loss| and the streams meeting "
           "every target; then every stream with Laplace covariances. Seconds: CPU time of "
           "the NumPy prototype.", "",
           f"Machine: {cases[0]['machine']}. Load average at the end of each stream: {loads}.",
           "",
           "| rule | covariance | mean median: median / worst | mean p90: median / worst | "
           "sd ratio: range | worst Δ log-loss (absolute) | streams meeting all |",
           "|---|---|---:|---:|---:|---:|---:|"]
    for rule in rv.RULES:
        for cov in ("laplace", "vi"):
            rows = [c[rule][cov] for c in cases if rule in c]
            out.append(_summary_row(rule, cov, rows))
    out += ["", "| rule | stream | order | start | mean median | mean p90 | sd ratio | "
            "Δ log-loss | TV | targets met | seconds |",
            "|---|---|---|---|---:|---:|---:|---:|---:|---|---:|"]
    for rule in rv.RULES:
        for key, case in res.items():
            if rule not in case:
                continue
            name, n, order, start = key.split("|")
            out.append(f"| {rule} | {name}, {n} chunks | {order} | {start} | "
                       + _row(case[rule]["laplace"]) + f" | {case[rule]['seconds']:.1f} |")
    out.append("")
    return out


def _reference_section() -> list[str]:
    res = _load("reference")
    streams_res = _load("streams")
    out = ["## The reference class", ""]
    if streams_res:
        out += ["The recommended rule with the three reference rules, Laplace covariances "
                "(\"running\": the most frequent class so far, the carried state moved to it "
                "when it changes, `carried.rereference`):", "",
                "| stream | order | start | reference (first batch / batch) | rule | mean median | "
                "mean p90 | sd ratio | Δ log-loss | TV | targets met |",
                "|---|---|---|---|---|---:|---:|---:|---:|---:|---|"]
        for key, case in streams_res.items():
            name, n, order, start = key.split("|")
            first, batch_ref = case["first batch's reference"], case["batch fit's reference"]
            refs = f"{first} / {batch_ref}"
            if case["first batch's reference"] == case["batch fit's reference"]:
                continue
            for ref_rule in ("first batch", "running", "stated"):
                a = case[ref_rule]["vi, jacobian"]["laplace"]
                out.append(f"| {name}, {n} chunks | {order} | {start} | {refs} | {ref_rule} | " + _row(a) + " |")
        out.append("")
    if res:
        out += ["What the choice costs, with every row seen at once (the batch fit with the "
                "stream's reference against the batch fit), and what the stream adds (the "
                "recommended rule with the first batch's reference against the batch fit with "
                "that same reference):", "",
                "| comparison | covariance | mean median | mean p90 | sd ratio | Δ log-loss | TV |",
                "|---|---|---:|---:|---:|---:|---:|"]
        for key, v in res["results"].items():
            for cov in ("laplace", "vi"):
                a = v[cov]
                out.append(f"| {key} | {cov} | {a['mean_median']:.3f} | {a['mean_p90']:.3f} | "
                           f"{a['sd_ratio_median']:.3f} | {a['log_loss'] - a['batch_log_loss']:+.4f} | "
                           f"{a['tv']:.4f} |")
        out += ["", f"Load average: {_load_text(res.get('load'))}.", ""]
    return out


def _late_section() -> list[str]:
    res = _load("late_class")
    if not res:
        return []
    out = ["## A class that appears late", "",
           "Mean total variation of the posterior-mean probabilities from the estimator's "
           "batch fit on all rows (target 0.05 on the rows before and held out), and the rows "
           "before the late batch that are predicted as the new class. Cases (`late.py`): "
           "three draws of the clusters; the clusters with a late batch of mixed labels (the "
           "50 rows of the new class and 50 more of the old ones); digits whose class 9 "
           "arrives last (its 134 training rows after the other 1213); the synthetic set "
           "(overlapping classes) whose class 3 arrives last.", ""]
    for scenario, cands in res["results"].items():
        out += [f"**{scenario}**", "",
                "| method | TV, rows before | TV, late batch | TV, held out | rows before predicted new | seconds |",
                "|---|---:|---:|---:|---:|---:|"]
        for cand, r in cands.items():
            out.append(f"| {cand} | {r['rows before']:.3f} | {r['late batch']:.3f} | "
                       f"{r['held out']:.3f} | {r['rows before predicted as the new class']} | "
                       f"{r['seconds']:.2f} |")
        out.append("")
    out += [f"Load average: {_load_text(res.get('load'))} (the seconds are NumPy prototypes on a busy machine).", ""]
    return out


def _update_section() -> list[str]:
    res = _load("update_example")
    if not res:
        return []
    import update_example

    out = ["## veltor_softmax_update on the README's first example", "",
           "A fit of 500 rows of X ~ N(0, I_4), y = [x0 > 0] + [x1 > 1], then an update with 50 "
           "rows: all labelled 3 (the README today); 40 drawn and labelled as before plus 10 of "
           "a new cluster (x2 + 3) labelled 3; 25 and 25; or 50 of the old classes "
           "(`update_example.py`). Held out: 1000 rows of the old kind, 200 of the new cluster.",
           "",
           "| model | accuracy, the 500 | the 500 predicted as class 3 | held-out accuracy | "
           "new-cluster accuracy | TV from the batch fit, the 500 | TV, held out |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    for name, r in res["results"].items():
        def shown(key):
            value = r.get(key)
            return "" if value is None else f"{value:.3f}" if isinstance(value, float) else str(value)

        out.append(
            f"| {name} | {shown('accuracy on the 500')} | {shown('the 500 predicted as class 3')} | "
            f"{shown('held-out accuracy')} | {shown('new-cluster accuracy')} | "
            f"{shown('TV from the batch fit, the 500')} | {shown('TV from the batch fit, held out')} |")
    out += ["", "The batch fit of a design update is the design's fit on the 550 rows (num_steps "
            "10); that of the recommended partial_fit the estimator's (b_scale 1, as the example).", ""]
    return out


def _cost_section() -> list[str]:
    res = _load("cost")
    if not res:
        return []
    r = res["results"]
    peak = r["peak float64 multiply-adds per second, one thread"]
    out = ["## Cost of a batch", "",
           f"Peak float64 multiply-add rate of one thread (bench/peak_fma.cpp, x86-64-v4): "
           f"{peak / 1e9:.1f} G/s. Load average: {_load_text(res.get('load'))}. The last batch of "
           "each stream as given; 5 rounds alternating between today's call and the pieces.", ""]
    for name, c in r["cases"].items():
        out += [f"**{name}**: {c['rows']} rows, {c['class rows']} class rows of {c['d_aug']} "
                "coordinates", "",
                "| piece | best ms | median ms | multiply-adds | share of peak (best) |",
                "|---|---:|---:|---:|---:|"]
        for piece, t in c["seconds"].items():
            madds = c["multiply-adds"].get(piece)
            share = "" if madds is None else f"{madds / t['best'] / peak:.1%}"
            out.append(f"| {piece} | {1e3 * t['best']:.2f} | {1e3 * t['median']:.2f} | "
                       f"{'' if madds is None else f'{madds:.3g}'} | {share} |")
        out += ["", "| state | numbers (float64) |", "|---|---:|"]
        for k, v in c["state numbers"].items():
            out.append(f"| {k} | {v:,} |")
        out.append("")
    return out


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
