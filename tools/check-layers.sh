#!/usr/bin/env bash
# Run by the build: every subsystem includes only the folders below it (and itself), so a
# header of a higher layer included from a lower one fails the build. Prints the offending
# lines and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A allowed=(
  [core]="core"
  [platform]="core platform"
  [home]="core platform home"
  [system]="core platform system"
  [library]="core platform home library"
  [releases]="core platform home system library releases"
  [hub]="core platform home library releases hub"
  [server]="core platform home system library releases server"
  [dashboard]="core platform home system library releases hub server dashboard"
  [cli]="core platform home system library releases hub server dashboard cli"
)
status=0
for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  ok=" ${allowed[$folder]:-} "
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
