#!/usr/bin/env bash
# Runs every fuzz target for the given seconds over a scratch copy of its seed corpus (the
# committed seeds stay as they are), the given number of targets at a time, and prints one line a
# target in name order. A crash, a leak, a sanitizer report or a time-out fails the run; the input
# that caused it is kept under <build>/findings.
set -euo pipefail
build=${1:-build-asan}
seconds=${2:-60}
jobs=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvinel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings="$root/$build/findings"
mkdir -p "$findings"

# One target: its log and its exit status, under the scratch folder.
run() {
  local name=$1 corpus="$work/$1"
  mkdir -p "$corpus"
  cp "$root/fuzz/corpus/$name"/* "$corpus"/
  local rc=0
  "$root/$build/fuzz/fuzz_$name" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$name-" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
}

names=()
for seeds in "$root"/fuzz/corpus/*/; do
  names+=("$(basename "$seeds")")
done
running=0
for name in "${names[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${names[@]}"; do
  log="$work/$name.log"
  if [[ "$(cat "$work/$name.rc" 2>/dev/null)" == 0 ]]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-16s %12s executions in %ss, no findings\n' "$name" "$runs" "$seconds"
  else
    failed=1
    printf '%-16s FINDING; see %s\n' "$name" "$findings"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|runtime error|Test unit written' "$log" | head -n 20 | sed 's/^/    /'
  fi
done
exit $failed
