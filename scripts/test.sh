#!/usr/bin/env bash
# Sets up .venv and the Debian packages the tests need if they are missing,
# builds the package, runs pytest while the C++ unit tests compile, then the
# unit tests of the instruction-set levels this CPU runs (only
# VELTOR_SOFTMAX_ISA's when it is set) and the sanitizer build's. Arguments
# are passed to pytest. It fails when either fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup_system.sh
bash scripts/setup_env.sh
read -r default levels < <(.venv/bin/python -c "
from veltor_pysdk.models.veltor_softmax import build_info
info = build_info()
print(info['isa'], ' '.join(info['isa_available']))")
if [ -n "${VELTOR_SOFTMAX_ISA:-}" ]; then
    levels=$VELTOR_SOFTMAX_ISA
fi
# The sanitizer build runs once: with the default level, or with none forced.
tests="unit_(${levels// /|})"
[ "$default" = "${VELTOR_SOFTMAX_ISA:-$default}" ] && tests="$tests|unit_ubsan"
if [ -n "${CI:-}" ]; then no_tests=error; else no_tests=ignore; fi
# The unit tests compile while pytest runs (the package is installed), so
# that the compiler takes the cores the suite leaves idle rather than taking
# turns with it; niced, so that the suite's own threads come first.
nice -n 19 cmake --build build/dev --target unit_tests >build/unit_tests.log 2>&1 &
unit_build=$!
# Quiet unless the arguments set pytest's verbosity: a second -q would hide
# the summary line.
quiet=-q
for arg in "$@"; do
    case "$arg" in -q* | -v* | --quiet | --verbose) quiet= ;; esac
done
status=0
.venv/bin/python -m pytest $quiet "$@" || status=$?
if ! wait $unit_build; then
    cat build/unit_tests.log
    echo "the C++ unit tests did not build" >&2
    exit 1
fi
ctest --test-dir build/dev --output-on-failure --no-tests=$no_tests -R "^($tests)\$" || status=1
exit $status
