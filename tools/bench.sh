#!/usr/bin/env bash
# Runs every benchmark; each prints its figure beside the peer it is compared with.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
