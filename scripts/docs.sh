#!/usr/bin/env bash
# Writes the API reference of the public modules, generated from their
# docstrings by pdoc, as HTML into build/docs (or the directory given), to
# read, not to commit; scripts/api_reference.py says which modules, and a
# warning of pdoc's fails the build (tests/test_docs.py runs it in CI).
# Uses .venv, which bash scripts/setup_env.sh makes with pdoc (the [test]
# extra).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exec .venv/bin/python scripts/api_reference.py "${1:-build/docs}"
