#!/usr/bin/env bash
# Installs the Debian packages the tests need when they are missing:
# doctest-dev (the C++ unit tests' framework) and, on x86-64, qemu-user (the
# tests run the package under its emulation of older CPUs: Nehalem for the
# x86-64 baseline, Haswell for AVX2). Needs root and apt-get; without them it
# says what to install, and the tests that need it are skipped (or, under CI,
# fail).
set -euo pipefail
missing=()
[ -f /usr/include/doctest/doctest.h ] || missing+=(doctest-dev)
if [ "$(uname -m)" = x86_64 ] && ! command -v qemu-x86_64 >/dev/null 2>&1; then
    missing+=(qemu-user)
fi
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
    echo "missing: ${missing[*]} (Debian packages): the tests that need them are skipped" >&2
fi
