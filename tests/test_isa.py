"""Instruction-set levels: the choice made at import, build_info(), agreement
between levels, and the portable build on older CPUs (emulated by qemu-user).
"""

import json
import os
import platform
import shutil
import subprocess
import sys
from importlib import metadata

import isa_smoke
import numpy as np
import pytest

from veltor_pysdk.models.veltor_softmax import _isa, build_info

HERE = os.path.dirname(os.path.abspath(__file__))
SMOKE = os.path.join(HERE, "isa_smoke.py")

INTEL = {
    "vendor": "GenuineIntel",
    "family": 6,
    "model": 143,
    "name": "",
    "levels": ["x86-64", "x86-64-v2", "x86-64-v3", "x86-64-v4"],
}
ZEN4 = dict(INTEL, vendor="AuthenticAMD", family=0x19, model=0x11)
ZEN5 = dict(ZEN4, family=0x1A, model=0x02)
HASWELL = dict(INTEL, levels=["x86-64", "x86-64-v2", "x86-64-v3"])
NEHALEM = dict(INTEL, levels=["x86-64", "x86-64-v2"])
X86_BUILD = ["x86-64-v4", "x86-64-v3", "x86-64"]


def run_python(args, env_changes, prefix=()):
    env = {k: v for k, v in os.environ.items() if k != _isa.ENVIRONMENT_VARIABLE}
    env.update(env_changes)
    return subprocess.run(
        [*prefix, sys.executable, *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )


@pytest.mark.parametrize(
    "cpu, built, expected",
    [
        (INTEL, X86_BUILD, "x86-64-v4"),
        (ZEN4, X86_BUILD, "x86-64-v4"),  # 512-bit operations split in two, and still faster
        (ZEN5, X86_BUILD, "x86-64-v4"),
        (HASWELL, X86_BUILD, "x86-64-v3"),
        (NEHALEM, X86_BUILD, "x86-64"),
        (ZEN4, ["x86-64-v4", "x86-64"], "x86-64-v4"),
        (dict(INTEL, vendor="", levels=[]), ["generic"], "generic"),
        (NEHALEM, ["native"], "native"),
    ],
)
def test_default_level(cpu, built, expected):
    runnable = _isa.runnable_levels(built, cpu)
    assert _isa.choose_level(None, built, runnable, cpu) == expected


def test_the_default_level_is_the_fastest_on_every_cpu_measured():
    # bench/cpus.json: the medium fit per level on each CPU measured (bench.py isa)
    with open(os.path.join(HERE, os.pardir, "bench", "cpus.json")) as f:
        measured = json.load(f)
    assert measured
    for entry in measured:
        cpu = {
            "vendor": entry["vendor"],
            "family": entry["family"],
            "model": entry["model"],
            "name": entry["cpu"],
            "levels": ["x86-64-v2", *entry["levels"]],
        }
        runnable = _isa.runnable_levels(X86_BUILD, cpu)
        assert _isa.default_level(runnable, cpu) == entry["fastest"], entry["cpu"]


@pytest.mark.parametrize(
    "requested, cpu, message",
    [
        ("avx9", INTEL, "unknown level"),
        ("generic", INTEL, "not in this build"),
        ("x86-64-v4", HASWELL, "this CPU lacks its instructions"),
        ("x86-64-v3", NEHALEM, "this CPU lacks its instructions"),
    ],
)
def test_a_level_that_cannot_run_is_refused(requested, cpu, message):
    runnable = _isa.runnable_levels(X86_BUILD, cpu)
    with pytest.raises(ImportError, match=message) as raised:
        _isa.choose_level(requested, X86_BUILD, runnable, cpu)
    text = str(raised.value)
    assert text.startswith(f"VELTOR_SOFTMAX_ISA={requested!r}")
    assert "available here are " + ", ".join(runnable) in text


def test_an_unknown_level_fails_the_import_naming_the_variable():
    r = run_python(
        ["-c", "import veltor_pysdk.models.veltor_softmax"],
        {_isa.ENVIRONMENT_VARIABLE: "x86-64-v9"},
    )
    assert r.returncode != 0
    assert "ImportError: VELTOR_SOFTMAX_ISA='x86-64-v9': unknown level" in r.stderr
    assert ", ".join(_isa.available) in r.stderr


def test_build_info_describes_the_core_in_use():
    info = build_info()
    forced = os.environ.get(_isa.ENVIRONMENT_VARIABLE) or None
    assert info["isa_forced"] == forced
    assert info["isa"] == (forced or _isa.default_level(info["isa_available"], _isa.cpu))
    assert info["isa"] in info["isa_available"]
    assert set(info["isa_available"]) <= set(info["isa_built"])
    assert info["version"] == metadata.version("veltor_pysdk")
    assert info["compiler"].split()[0] in ("GNU", "Clang", "AppleClang")
    assert info["num_threads"] >= 1
    if platform.machine() in ("x86_64", "AMD64"):
        assert info["isa_built"] in (X86_BUILD, ["native"])
        assert "x86-64" in _isa.cpu["levels"]


def test_extension_modules_export_their_init_function_alone():
    # Nothing of one level's core can be bound to a caller of another level.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm (binutils)")
    folder = os.path.dirname(_isa.__file__)
    modules = [f for f in os.listdir(folder) if f.startswith("_") and f.endswith(".so")]
    assert len(modules) == len(_isa.built) + 1  # the levels and _cpu
    for name in modules:
        out = subprocess.run(
            [nm, "-D", "--defined-only", os.path.join(folder, name)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + name.split(".")[0]], name


@pytest.fixture(scope="module")
def here_results():
    return isa_smoke.results()


def smoke_results(tmp_path, env_changes, prefix=()):
    out = tmp_path / "results.npz"
    r = run_python([SMOKE, str(out)], env_changes, prefix)
    assert r.returncode == 0, r.stderr
    return np.load(out)


def assert_agree(got, want):
    """float64 to 1e-9 relative, float32 to 1e-4 (of each array's largest
    value), labels exactly."""
    assert set(got.files) - {"isa"} == set(want)
    for key, expected in want.items():
        if expected.dtype.kind == "f":
            rtol = 1e-9 if expected.dtype == np.float64 else 1e-4
            scale = float(np.max(np.abs(expected)))
            np.testing.assert_allclose(
                got[key], expected, rtol=rtol, atol=rtol * scale, err_msg=key
            )
        else:
            np.testing.assert_array_equal(got[key], expected, err_msg=key)


@pytest.mark.parametrize("level", _isa.available)
def test_every_level_agrees_with_the_level_in_use(level, here_results, tmp_path):
    got = smoke_results(tmp_path, {_isa.ENVIRONMENT_VARIABLE: level})
    assert got["isa"] == level
    assert_agree(got, here_results)


@pytest.mark.qemu
@pytest.mark.skipif(platform.machine() != "x86_64", reason="emulates x86-64 CPUs")
@pytest.mark.parametrize("cpu, expected", [("Nehalem", "x86-64"), ("Haswell", "x86-64-v3")])
def test_older_cpu_picks_its_level_and_agrees(cpu, expected, here_results, tmp_path):
    # qemu-user's CPU models lack the instructions of the levels above: a
    # single one in the code of a lower level would stop the process here.
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        if os.environ.get("CI"):
            pytest.fail("qemu-x86_64 is missing (scripts/setup_system.sh installs it)")
        pytest.skip("needs qemu-x86_64 (Debian package qemu-user)")
    got = smoke_results(tmp_path, {}, prefix=(qemu, "-cpu", cpu))
    assert got["isa"] == expected
    assert_agree(got, here_results)
