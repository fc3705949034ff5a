#!/usr/bin/env bash
# Sets up .venv if needed, builds the package and runs the test suite (with
# qemu-user for the tests on emulated older CPUs). Arguments are passed to
# pytest; VELTOR_SOFTMAX_ISA=<level> runs it on one instruction-set level.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup_env.sh
bash scripts/setup_qemu.sh
exec .venv/bin/python -m pytest -q "$@"
