#!/usr/bin/env bash
# The main job: sets up .venv if needed (with scikit-learn, whose bundled
# digits data it uses), builds the package, then fits the softmax model on the
# digits and prints accuracy, log-loss, calibration error and timings.
# Arguments are passed to scripts/digits.py (see --help there).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup_env.sh "scikit-learn>=1.3"
exec .venv/bin/python scripts/digits.py "$@"
