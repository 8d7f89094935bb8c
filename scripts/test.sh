#!/usr/bin/env bash
# Builds everything and runs every test, then says how many ran and which were skipped and why.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
results="$PWD/build/Testing/ctest-results.xml"
rm -f "$results"
rc=0
# Passing tests keep their whole output in the results, where the reasons of the cases skipped
# inside them stand (CTest keeps only their first kilobyte by default).
ctest --preset default --output-junit "$results" --test-output-size-passed 8000000 "$@" || rc=$?
echo
python3 scripts/ctest-summary.py "$results" || true
exit "$rc"
