#!/usr/bin/env bash
# Installs qemu-user (Debian package) when qemu-x86_64 is missing on an x86-64
# machine: the tests run the package under its emulation of older CPUs
# (Nehalem: x86-64 baseline, Haswell: AVX2). Needs root and apt-get; without
# them it says what to install and the tests that need it are skipped.
set -euo pipefail
[ "$(uname -m)" = x86_64 ] || exit 0
command -v qemu-x86_64 >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user >/dev/null
else
    echo "qemu-x86_64 not found: install the Debian package qemu-user to run the qemu tests" >&2
fi
