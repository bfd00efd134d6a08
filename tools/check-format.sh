#!/usr/bin/env bash
# Whether every C++ source is as clang-format 14 writes it (.clang-format); with --fix, makes it
# so. Another major version formats differently, so it is refused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=
for candidate in clang-format-14 /opt/homebrew/opt/llvm@14/bin/clang-format /usr/local/opt/llvm@14/bin/clang-format clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then tool=$candidate; break; fi
done
if [[ -z "$tool" ]]; then
  echo "clang-format 14 is needed and none is installed (Debian: clang-format-14)"
  exit 1
fi
version=$("$tool" --version)
if [[ ! "$version" =~ version\ 14\. ]]; then
  echo "clang-format 14 is needed; found: $version"
  exit 1
fi
cd "$root"
if [[ -d .git ]]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find src tests bench tools fuzz -name '*.cpp' -o -name '*.h' | sort)
fi
if [[ "${1:-}" == --fix ]]; then
  "$tool" -i "${files[@]}"
  exit 0
fi
if ! report=$("$tool" --dry-run --Werror "${files[@]}" 2>&1); then
  echo "not as clang-format 14 writes them (make format fixes them):"
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /'
  exit 1
fi
echo "every source is as clang-format 14 writes it"
