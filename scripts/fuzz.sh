#!/usr/bin/env bash
# Fuzzes every target for N seconds (default 300) with libFuzzer, all at once: the listing
# (server replies through a whole refresh), the nginx cache file reader, the settings hive
# parser, server.conf, the import's JSON lines, the URL encoding/decoding pair, and (small and
# quick to cover, for a quarter of N) the Squid swap file and swap.state readers and the Apache
# header reader; the XML document against pugixml as its oracle; and what a client may send to the
# local server (frames and the gate, seeded with recorded sessions, its log lines silenced). Each target's output goes to build-fuzz/logs/<target>.log; the end of each is
# printed, target by target, once all are done. New finds are kept in fuzz/corpus/<target>-new; merge the
# interesting ones into fuzz/corpus/<target>. Exits non-zero when any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
scripts/install-deps.sh
# name, then the longest input: an nginx cache file may have a header of 64 KiB before its body;
# then, for some, the part of N they run.
targets=(listing:16384 nginx-cachefile:70000 hive:16384 serverconf:4096 importline:8192 urlcoding:4096
         squid-swapfile:8192:4 apache-header:8192:4 xmldiff:16384 server-frames:65536)
cmake --preset fuzz >/dev/null
binaries=()
for entry in "${targets[@]}"; do
  name="${entry%%:*}"
  binaries+=("fuzz_${name//-/_}")
done
cmake --build --preset fuzz --target "${binaries[@]}"
mkdir -p build-fuzz/artifacts build-fuzz/logs
pids=()
for entry in "${targets[@]}"; do
  IFS=: read -r name maxlen part <<<"$entry"
  time=$(( seconds / ${part:-1} > 0 ? seconds / ${part:-1} : 1 ))
  mkdir -p "fuzz/corpus/$name-new"
  quiet=()
  [ "$name" = server-frames ] && quiet=(-close_fd_mask=2)
  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "build-fuzz/bin/fuzz_${name//-/_}" "${quiet[@]}" \
    -max_total_time="$time" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "fuzz/corpus/$name-new" "fuzz/corpus/$name" \
    >"build-fuzz/logs/$name.log" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!targets[@]}"; do
  name="${targets[$i]%%:*}"
  status=0
  wait "${pids[$i]}" || status=$?
  echo "-- $name (exit $status)"
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 60 "build-fuzz/logs/$name.log"
  else
    tail -n 3 "build-fuzz/logs/$name.log"
  fi
done
exit "$failed"
