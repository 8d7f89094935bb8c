#!/usr/bin/env bash
# kill -9 trials of an import: each trial imports objects with distinct bodies into a fresh copy
# of one data folder, kills the tool at a random moment, and counts what is left in the content
# folder that the index does not name (content files and temporary files), then opens the
# store once more ("stats") and counts again.
#   bench/admin/kill_trials.sh [QORVAN_ADMIN] [TRIALS]
# Needs the sqlite3 program (Debian's sqlite3 package) to count the index's contents without
# the tool opening the store.
set -euo pipefail
tool="$(realpath "${1:-build/bin/qorvan-admin}")"
trials="${2:-200}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$tool" --home "$scratch/template" init --password-stdin <<<"kill trial password" >/dev/null
mkdir -p "$scratch/in"
for i in $(seq 1 400); do
  printf '{"url": "http://example.com/%d", "content_type": "text/plain", "body_base64": "%s"}\n' \
    "$i" "$(printf 'body %d %s' "$i" "$RANDOM" | base64 -w0)"
done >"$scratch/in/objects.jsonl"

left() {  # files in the content folder that the index does not name
  local home="$1" files rows
  files=$(find "$home/content" -type f | wc -l)
  rows=$(sqlite3 "$home/cache.db" "SELECT count(*) FROM contents")
  echo $((files - rows))
}

temporary() {  # named temporary files (".import-…", "<id>.XXXXXX")
  find "$1/content" -type f \( -name '.import-*' -o -name '*.*' \) ! -name '.unfinished-*' | wc -l
}

tempTotal=0 tempAfterOpen=0 trialsLeaving=0 leftTotal=0 trialsLeavingAfterOpen=0 leftAfterOpen=0 killedMidway=0
for t in $(seq 1 "$trials"); do
  home="$scratch/h$t"
  cp -a "$scratch/template" "$home"
  "$tool" --home "$home" import "$scratch/in/objects.jsonl" >/dev/null 2>&1 &
  pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 400)))"
  if kill -9 "$pid" 2>/dev/null; then killedMidway=$((killedMidway + 1)); fi
  wait "$pid" 2>/dev/null || true
  tempTotal=$((tempTotal + $(temporary "$home")))
  n=$(left "$home")
  leftTotal=$((leftTotal + n))
  [ "$n" -gt 0 ] && trialsLeaving=$((trialsLeaving + 1))
  "$tool" --home "$home" stats >/dev/null
  tempAfterOpen=$((tempAfterOpen + $(temporary "$home")))
  n=$(left "$home")
  leftAfterOpen=$((leftAfterOpen + n))
  [ "$n" -gt 0 ] && trialsLeavingAfterOpen=$((trialsLeavingAfterOpen + 1))
  rm -rf "$home"
done
echo "trials: $trials (killed while running: $killedMidway)"
echo "right after the kill: $trialsLeaving trials left files the index does not name, $leftTotal files in all ($tempTotal of them temporary files)"
echo "after the next open:  $trialsLeavingAfterOpen trials left files the index does not name, $leftAfterOpen files in all ($tempAfterOpen of them temporary files)"
