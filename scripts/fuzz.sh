#!/usr/bin/env bash
# Fuzzes the listing for N seconds (default 300) with libFuzzer; new finds are kept in
# fuzz/corpus/listing-new (merge the interesting ones into fuzz/corpus/listing).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_listing
mkdir -p fuzz/corpus/listing-new build-fuzz/artifacts
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 build-fuzz/bin/fuzz_listing \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/artifacts/ \
  fuzz/corpus/listing-new fuzz/corpus/listing
