#!/usr/bin/env bash
# The main job as far as it is built, on a simulated Mac in a throw-away home.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/tarvinel"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvinel-try.XXXXXX")
server=
cleanup() {
  "$bin" stop >/dev/null 2>&1 || true  # should a step have failed with the server up
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$root/$build/tools/make-mac" "$work/mac" --memory-gib 32 --chip "Apple M2 Max" >/dev/null
export TARVINEL_SIMULATED_MACOS="$work/mac" TARVINEL_HOME="$work/home"
unset TARVINEL_API_URL TARVINEL_HF_URL TARVINEL_ERRORS

step() { printf '\n\033[1m$ %s\033[0m\n' "tarvinel $*"; "$bin" "$@"; }

echo "A simulated Apple-silicon Mac (macOS 15.1, 32 GiB) in $work/mac, home $work/home."
step --version
step doctor
step doctor --json
step state

# The development release service on a loopback port of its own, with a small signed catalog.
"$root/$build/tools/release-kit" init "$work/release"
"$root/$build/tools/release-kit" serve --root "$work/release" --port-file "$work/port" >/dev/null &
server=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
export TARVINEL_API_URL="http://127.0.0.1:$(cat "$work/port")"
export TARVINEL_HF_URL="$TARVINEL_API_URL"
echo
echo "Release service and Hugging Face-like hub: $TARVINEL_API_URL (signed with the development key)"
step models available

step update --runtime-only

# The whole update, which also replaces the program, on a copy of it: the development release
# ships a build of this program, which must answer --version before it takes the copy's place.
mkdir -p "$work/bin"
cp "$bin" "$work/bin/tarvinel"
bin="$work/bin/tarvinel"
printf '\n\033[1m$ %s\033[0m\n' "tarvinel update   (a copy of the program, in $work/bin)"
"$bin" update
ls "$work/bin" | sed 's/^/  /'
step --version

# A pull interrupted by Ctrl-C (slowed to 0.2 Mbit/s so there is time to interrupt it), then
# pulled again: the partial file is resumed with a range request.
printf '\n\033[1m$ %s\033[0m\n' "tarvinel pull tiny-qwen3 --limit-mbps 0.2   (interrupted after 1 s)"
"$bin" pull tiny-qwen3 --limit-mbps 0.2 &
pid=$!
sleep 1
kill -INT "$pid"
wait "$pid" || true
ls -l "$TARVINEL_HOME/models/tiny-qwen3/" | sed 's/^/  /'
step pull tiny-qwen3 --progress json
step hf search tiny
step hf inspect tarvinel-demo/Tiny-Qwen3
step hf pull tarvinel-demo/Tiny-Qwen3
step models

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 18011)
step serve tiny-qwen3 --port "$port" --detach
for _ in $(seq 100); do "$bin" status | grep -q '^Serving' && break; sleep 0.1; done
step status

printf '\n\033[1m$ %s\033[0m\n' "curl http://127.0.0.1:$port/v1/chat/completions"
curl -s "http://127.0.0.1:$port/v1/chat/completions" -H 'Content-Type: application/json' \
  -d '{"model": "tiny-qwen3", "messages": [{"role": "user", "content": "Hello, Mac!"}]}'
echo
step status --json
step logs

# The dashboard, as a person at a terminal sees it: run in a private tmux terminal of 90 x 30,
# moved to the server page with the arrow keys, captured, and quit with q.
if command -v tmux >/dev/null; then
  printf '\n\033[1m$ %s\033[0m\n' "tarvinel   (the dashboard, in a 90 x 30 terminal, after → →)"
  sock="tarvinel-try-$$"
  tmux -L "$sock" -f /dev/null new-session -d -x 90 -y 30 \
    "env TARVINEL_SIMULATED_MACOS='$TARVINEL_SIMULATED_MACOS' TARVINEL_HOME='$TARVINEL_HOME' TARVINEL_API_URL='$TARVINEL_API_URL' '$bin'; sleep 5"
  for _ in $(seq 100); do tmux -L "$sock" capture-pane -p | grep -q 'Discover models' && break; sleep 0.1; done
  tmux -L "$sock" send-keys Right Right
  for _ in $(seq 100); do tmux -L "$sock" capture-pane -p | grep -q 'Uptime' && break; sleep 0.1; done
  tmux -L "$sock" capture-pane -p | sed 's/[[:space:]]*$//'
  tmux -L "$sock" send-keys q
  sleep 0.3
  tmux -L "$sock" kill-server 2>/dev/null || true
fi

step stop
step status

cat <<MSG

Try the dashboard's offline preview in your terminal (simulated models and server; nothing is
installed, downloaded or started; q or Esc quits):
  $build/tarvinel demo

Open the real dashboard in your own terminal (arrows and clicks move around, q or Esc quits):
  $build/tools/make-mac /tmp/mymac
  $build/tools/release-kit init /tmp/myrelease && $build/tools/release-kit serve --root /tmp/myrelease &
  TARVINEL_SIMULATED_MACOS=/tmp/mymac TARVINEL_HOME=/tmp/myhome TARVINEL_API_URL=http://127.0.0.1:<port> $build/tarvinel

Try more on your own, with the same two settings:
  $build/tools/make-mac /tmp/mymac --macos 14.7.1 --no-metal     # or --intel, --rosetta, --memory-gib 16,
                                                            #    --profiler-delay 20, --without sysctl
  TARVINEL_SIMULATED_MACOS=/tmp/mymac TARVINEL_HOME=/tmp/myhome $build/tarvinel doctor
  $build/tools/release-kit init /tmp/myrelease && $build/tools/release-kit serve --root /tmp/myrelease
  TARVINEL_API_URL=http://127.0.0.1:<port> TARVINEL_HF_URL=http://127.0.0.1:<port> $build/tarvinel models available
  $build/tarvinel --help
MSG
