#!/usr/bin/env bash
# The main job: sets up .venv if needed with what it needs (scikit-learn,
# whose bundled digits data it uses, matplotlib and tqdm; not the test
# extras, the unit tests or the sanitizer build), builds the package, then fits
# the softmax model on the digits and prints accuracy, log-loss, calibration
# error and timings.
# Arguments are passed to scripts/digits.py (see --help there).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
VELTOR_SETUP=main bash scripts/setup_env.sh
exec .venv/bin/python scripts/digits.py "$@"
