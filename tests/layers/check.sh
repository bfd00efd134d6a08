#!/usr/bin/env bash
# The layering the build states: an upward or sideways include does not compile, the same
# include compiles where the graph allows it, and no source reaches around the include views
# with a relative path. Run by CTest with the build folder.
set -uo pipefail
build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
status=0
expect() {  # expect fail|build target [the header whose include must be what fails]
  local want=$1 target=$2 header=${3:-} out
  out=$(cmake --build "$build" --target "$target" 2>&1)
  local rc=$?
  if [[ $want == fail && $rc -eq 0 ]]; then
    echo "$target compiled, but its include crosses the layers"
    status=1
  elif [[ $want == fail && $out != *"$header"* ]]; then
    echo "$target failed for another reason:"
    echo "$out" | tail -20
    status=1
  elif [[ $want == build && $rc -ne 0 ]]; then
    echo "$target did not compile:"
    echo "$out" | tail -20
    status=1
  fi
}
expect fail layer_probe_upward dashboard/ui.h
expect fail layer_probe_sideways system/system.h
expect build layer_probe_allowed
expect fail layer_probe_pure_model platform/files.h
expect build layer_probe_pure_runtime
expect fail layer_probe_effects_model tui/effects.h
expect build layer_probe_effects_runtime
# Each subsystem links exactly the subsystems it includes, as the build declares them.
while IFS=: read -r name direct; do
  included=$(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$src/src/$name" |
    sed -E 's/.*"([a-z_]+)\//\1/' | grep -vx "$name" | sort -u | xargs)
  declared=$(echo $direct | tr ' ' '\n' | sort -u | xargs)
  if [[ $included != "$declared" ]]; then
    echo "$name links [$declared] but includes [$included]"
    status=1
  fi
done < "$build/include-views/graph.txt"
if hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\.\.?/' "$src/src"); then
  echo "relative includes reach around the layers:"
  echo "${hits//$src\//}"
  status=1
fi
[[ $status -eq 0 ]] && echo "the layers hold: upward and sideways includes fail, the dashboard's model cannot reach the platform, allowed includes compile, each subsystem links what it includes"
exit $status
