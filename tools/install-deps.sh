#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build pkg-config git curl openssl clang libclang-rt-14-dev
  libcurl4-openssl-dev libmicrohttpd-dev libssl-dev libarchive-dev libboost-dev
  nlohmann-json3-dev libcli11-dev libexpected-dev libfmt-dev libfast-float-dev libutf8proc-dev
  libtermpaint-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev tmux
  clang-format-14 mandoc groff-base zsh fish ruby python3
  iproute2 nftables
)
# iproute2 and nftables: the tests' lab of network namespaces that stands in for several Macs
# (Linux test machines only).
# make check-macos installs its compiler with npm, and the client tests their libraries; Debian's
# own npm when none is there.
command -v npm >/dev/null || debian_packages+=(npm)
brew_packages=(
  cmake ninja pkg-config curl libmicrohttpd openssl@3 libarchive boost nlohmann-json cli11
  tl-expected fmt fast_float utf8proc termpaint re2 googletest google-benchmark cpp-httplib tmux node
)
# The peers the benchmarks measure the program against (make bench asks for them).
if [[ "${1:-}" == bench ]]; then
  debian_packages+=(htop nginx-light hyperfine valgrind)
  brew_packages+=(htop nginx hyperfine)  # valgrind does not run on Apple silicon
fi

if [[ "$(uname -s)" == Darwin ]]; then
  command -v brew >/dev/null || { echo "install Homebrew first: https://brew.sh" >&2; exit 1; }
  missing=()
  for p in "${brew_packages[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
  exec "$(dirname "$0")/install-clients.sh"
fi

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The client libraries the e2e tests drive, from the npm registry.
exec "$(dirname "$0")/install-clients.sh"
