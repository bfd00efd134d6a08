#!/usr/bin/env bash
# Runs one of the client-library scripts here with a Node.js the libraries support (20 or
# later): the system's, else the one tools/install-clients.sh unpacked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=
for candidate in "$(command -v node || true)" "$here/../../build-node/bin/node"; do
  [[ -n "$candidate" && -x "$candidate" ]] || continue
  major=$("$candidate" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if ((major >= 20)); then node=$candidate; break; fi
done
[[ -n "$node" ]] || { echo "client tests: Node.js 20 or later is needed; run make deps" >&2; exit 2; }
[[ -d "$here/node_modules/openai" && -d "$here/node_modules/@anthropic-ai/sdk" && -d "$here/node_modules/ollama" ]] ||
  { echo "client tests: the client libraries are not installed; run make deps" >&2; exit 2; }
exec "$node" --test --test-reporter=spec "$here/$1"
