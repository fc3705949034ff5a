#!/usr/bin/env bash
# The main job: sets up .venv if needed (with every extra: scikit-learn, whose
# bundled digits data it uses, and matplotlib), builds the package, then fits
# the softmax model on the digits and prints accuracy, log-loss, calibration
# error and timings.
# Arguments are passed to scripts/digits.py (see --help there).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup_env.sh
exec .venv/bin/python scripts/digits.py "$@"
