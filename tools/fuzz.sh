#!/usr/bin/env bash
# Runs every fuzz target for the given seconds over a scratch copy of its seed corpus (the
# committed seeds stay as they are) and prints one line a target. A crash, a leak, a sanitizer
# report or a time-out fails the run; the input that caused it is kept under <build>/findings.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvinel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings="$root/$build/findings"
mkdir -p "$findings"
failed=0
for seeds in "$root"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  target="$root/$build/fuzz/fuzz_$name"
  corpus="$work/$name"
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  log="$work/$name.log"
  if "$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$findings/$name-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-16s %12s executions in %ss, no findings\n' "$name" "$runs" "$seconds"
  else
    failed=1
    printf '%-16s FINDING; see %s\n' "$name" "$findings"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|runtime error|Test unit written' "$log" | head -n 20 | sed 's/^/    /'
  fi
done
exit $failed
