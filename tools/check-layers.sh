#!/usr/bin/env bash
# Run by the build: every subsystem includes only the folders below it (and itself), so a
# header of a higher layer included from a lower one fails the build. Prints the offending
# lines and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The folders each folder may include (itself and what lies below it). A case statement rather
# than an associative array, for the bash 3.2 that macOS ships.
allowed() {
  case "$1" in
    core) echo "core" ;;
    platform) echo "core platform" ;;
    home) echo "core platform home" ;;
    system) echo "core platform system" ;;
    library) echo "core platform home library" ;;
    releases) echo "core platform home system library releases" ;;
    hub) echo "core platform home library releases hub" ;;
    server) echo "core platform home system library releases server" ;;
    dashboard) echo "core platform home system library releases hub server dashboard" ;;
    cli) echo "core platform home system library releases hub server dashboard cli" ;;
  esac
}
status=0
for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  ok=" $(allowed "$folder") "
  if [[ "$ok" == "  " ]]; then
    echo "src/$folder: a folder the layer table does not know"
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"${line#*:}")
    if [[ "$ok" != *" $target "* ]]; then
      echo "upward include: ${line#"$root/"}"
      status=1
    fi
  done < <(grep -nE '^#include "[a-z_]+/' "$dir"*.h "$dir"*.cpp 2>/dev/null || true)
done
exit $status
