#!/usr/bin/env bash
# Puts termpaint's pinned release tarball (the one Debian's source package carries) at $1 and
# checks its SHA-256. On Debian it comes through apt's source lists, which this enables for the
# main archive when they are missing; elsewhere CMake downloads the same bytes itself.
set -euo pipefail
dest=$1
sha=30f4355629bd3999a2b3bd4c6d241e3165f625509832aa40e399d511ddf1ec98
check() { [[ -f "$dest" ]] && [[ "$(sha256sum "$dest" | cut -d' ' -f1)" == "$sha" ]]; }
check && exit 0

command -v apt-get >/dev/null || { echo "termpaint-source: apt-get is needed to fetch termpaint's source" >&2; exit 1; }
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
uris() { apt-get source --print-uris -qq termpaint 2>/dev/null | grep -o "'[^']*orig\.tar\.gz'" | tr -d "'" | head -1; }
uri=$(uris || true)
if [[ -z "$uri" ]]; then
  # The machine's own mirror, for source packages too.
  mirror=$(grep -hoE '^URIs: *[^ ]+/debian$' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1 | sed 's/^URIs: *//')
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  if [[ -n "$mirror" ]]; then
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" "$suite" | "${sudo[@]}" tee /etc/apt/sources.list.d/tarvinel-deb-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
      "${sudo[@]}" tee /etc/apt/sources.list.d/tarvinel-deb-src.list >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
  uri=$(uris || true)
fi
[[ -n "$uri" ]] || { echo "termpaint-source: apt knows no source package termpaint" >&2; exit 1; }
mkdir -p "$(dirname "$dest")"
curl -fsSL --retry 3 -o "$dest.tmp" "$uri" || { echo "termpaint-source: download of $uri failed" >&2; exit 1; }
mv "$dest.tmp" "$dest"
check || { echo "termpaint-source: $dest does not have SHA-256 $sha" >&2; rm -f "$dest"; exit 1; }
