#!/usr/bin/env bash
# Creates .venv (CPython 3.13 when available) if it is missing, installs the
# build and test requirements, and builds and installs the package into it,
# with the C++ unit tests (when doctest is installed) in the same CMake tree,
# build/dev. Used by the other scripts; extra pip packages may be passed as
# arguments.
#
# VELTOR_SETUP=main sets up what the main job needs and no more: the extras
# it imports (scikit-learn, matplotlib, tqdm), and on a fresh tree only the
# instruction-set level this CPU loads (VELTOR_LEVELS=cpu), without the unit
# tests and the sanitizer build. The CMake tree is the tests' (build/dev)
# either way, and a kept tree keeps its levels and unit tests, so whichever
# of the README's two commands runs second recompiles nothing the first
# compiled.
#
# The package builds while pip fetches and installs its requirements (the
# build is bound by the CPU, the downloads by the network); with everything
# present, nothing is fetched.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find_python() {
    if command -v python3.13 >/dev/null 2>&1 && python3.13 -c '' 2>/dev/null; then
        echo python3.13; return
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    echo python3
}

if [ ! -x .venv/bin/python ]; then
    "$(find_python)" -m venv .venv
fi
PY=.venv/bin/python
# Build requirements are installed into the venv so the build can reuse its
# CMake tree (build/dev) between runs instead of starting over in a fresh
# isolated environment; Ninja compiles on every core (Make would compile one
# file at a time).
"$PY" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "nanobind>=2.4" "cmeel-eigen>=3.4" ninja "$@"
if [ "${VELTOR_SETUP:-test}" = main ]; then
    extras=(sklearn plot progress)
    # A fresh tree builds the level this CPU loads; a kept tree keeps its
    # levels (every level when configured without the setting) and
    # VELTOR_TESTS (OFF in a fresh one).
    levels=cpu
    if [ -f build/dev/CMakeCache.txt ]; then
        levels=$(sed -n 's/^VELTOR_LEVELS:[A-Z]*=//p' build/dev/CMakeCache.txt)
        levels=${levels:-all}
    fi
    options=(-C "cmake.define.VELTOR_LEVELS=$levels")
else
    # The test extra holds every other extra, so that every test runs.
    extras=(test)
    options=(-C cmake.define.VELTOR_LEVELS=all -C cmake.define.VELTOR_TESTS=ON)
fi
mkdir -p build
"$PY" scripts/requirements.py "${extras[@]}" >build/requirements.txt
"$PY" -m pip install -q --disable-pip-version-check -r build/requirements.txt &
requirements=$!
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    -C build-dir=build/dev "${options[@]}" .
wait $requirements
