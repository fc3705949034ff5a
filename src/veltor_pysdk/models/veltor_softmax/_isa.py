"""Which build of the compiled core this process uses.

The core is compiled once per instruction-set level from the same sources,
as one extension module each: ``_core_x86_64`` (x86-64 baseline, SSE2),
``_core_x86_64_v3`` (AVX2 and FMA) and ``_core_x86_64_v4`` (AVX-512) on
x86-64, ``_core_generic`` on other architectures, ``_core_native`` alone in a
build made with ``-DVELTOR_NATIVE=ON``. ``_cpu`` (baseline code, so that it
runs anywhere) tells which levels the processor and the operating system
support.

The default is the highest level the processor runs: on every CPU measured
it is the fastest (bench/ISA.md, "Measured CPUs": an AVX-512 Xeon, and AMD
Zen 4, which runs each 512-bit operation as two 256-bit halves yet fits 1.4
to 1.5 times as fast at x86-64-v4 as at x86-64-v3, with half the instructions
and twice the registers). ``VELTOR_SOFTMAX_ISA=<level>`` in the environment
forces a level.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
from types import ModuleType

from . import _cpu

ENVIRONMENT_VARIABLE = "VELTOR_SOFTMAX_ISA"

# Every level a build can hold, from the most to the least capable.
LEVELS = ("native", "x86-64-v4", "x86-64-v3", "x86-64", "generic")


def module_name(level: str) -> str:
    return "_core_" + level.replace("-", "_")


def built_levels() -> list[str]:
    """The levels whose module this installation holds, best first."""
    return [
        level for level in LEVELS if importlib.util.find_spec(f"{__package__}.{module_name(level)}")
    ]


def runnable_levels(built: list[str], cpu: dict) -> list[str]:
    """The built levels the CPU runs, best first. A native or generic build
    runs where it was built."""
    return [level for level in built if level in ("native", "generic") or level in cpu["levels"]]


def default_level(runnable: list[str], cpu: dict) -> str:
    """The highest runnable level (see above: the fastest on every CPU
    measured)."""
    return runnable[0]


def choose_level(requested: str | None, built: list[str], runnable: list[str], cpu: dict) -> str:
    """The level to load: `requested` (the environment variable's value) if
    given, else the default; ImportError if that cannot be loaded here."""
    if not runnable:
        raise ImportError("this installation of veltor_pysdk holds no compiled core")
    if requested is None:
        return default_level(runnable, cpu)
    if requested in runnable:
        return requested
    if requested not in LEVELS:
        reason = "unknown level (levels: " + ", ".join(LEVELS) + ")"
    elif requested not in built:
        reason = "not in this build"
    else:
        reason = "this CPU lacks its instructions"
    raise ImportError(
        f"{ENVIRONMENT_VARIABLE}={requested!r}: {reason}; "
        f"the levels available here are {', '.join(runnable)}"
    )


cpu = _cpu.cpu_info()
built = built_levels()
available = runnable_levels(built, cpu)
forced = os.environ.get(ENVIRONMENT_VARIABLE, "").strip() or None
isa = choose_level(forced, built, available, cpu)


def load() -> ModuleType:
    """The extension module of the chosen level."""
    return importlib.import_module(f".{module_name(isa)}", __package__)
