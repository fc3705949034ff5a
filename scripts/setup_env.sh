#!/usr/bin/env bash
# Creates .venv (CPython 3.13 when available) if it is missing, installs the
# build and test requirements, and builds and installs the package into it,
# with the C++ unit tests (when doctest is installed) in the same CMake tree,
# build/dev. Used by the other scripts; extra pip packages may be passed as
# arguments.
#
# VELTOR_SETUP=main sets up what the main job needs and no more: the extras
# it imports (scikit-learn, matplotlib, tqdm) and the package, without the
# test extras and, on a fresh tree, without the unit tests and the sanitizer
# build. The CMake tree is the tests' (build/dev) either way, so whichever
# of the README's two commands runs second recompiles nothing the first
# compiled; a tree configured with the unit tests keeps them.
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
"$PY" -m pip install -q --disable-pip-version-check --upgrade pip
# Build requirements are installed into the venv so the build can reuse its
# CMake tree (build/dev) between runs instead of starting over in a fresh
# isolated environment.
"$PY" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "nanobind>=2.4" "cmeel-eigen>=3.4" "$@"
if [ "${VELTOR_SETUP:-test}" = main ]; then
    # VELTOR_TESTS is left as the tree has it (OFF in a fresh one)
    target=".[sklearn,plot,progress]"
    options=()
else
    # The test extra holds every other extra, so that every test runs.
    target=".[test]"
    options=(-C cmake.define.VELTOR_TESTS=ON)
fi
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir=build/dev "${options[@]}" "$target"
