#!/usr/bin/env bash
# Runs every benchmark; each prints its figure beside the peer it is compared with. The peers
# (htop, top, hyperfine, nginx, curl, openssl) are installed by tools/install-deps.sh bench.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
echo "== startup_bench.py"
python3 "$here/bench/startup_bench.py" "$build/tarvinel"
echo "== tty_bench.py"
python3 "$here/bench/tty_bench.py" "$build/tarvinel"
