#!/usr/bin/env bash
# Fuzzes each target for N seconds (default 300) with libFuzzer: the listing (server replies
# through a whole refresh) and the nginx cache file reader. New finds are kept in
# fuzz/corpus/<target>-new; merge the interesting ones into fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_listing fuzz_nginx_cachefile
mkdir -p build-fuzz/artifacts
for target in listing nginx-cachefile; do
  binary="build-fuzz/bin/fuzz_${target//-/_}"
  mkdir -p "fuzz/corpus/$target-new"
  echo "-- $target"
  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "$binary" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/artifacts/ \
    "fuzz/corpus/$target-new" "fuzz/corpus/$target"
done
