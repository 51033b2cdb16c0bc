#!/usr/bin/env bash
# The style gate: every C++ source is formatted as .clang-format says, and
# clang-tidy (.clang-tidy: bugprone-*, performance-*, a function-size limit of
# 60 lines) has no warning on the product's own sources (app, device, upgrade,
# release, station, service, sim, flash, stationui, bench) in a configured build folder.
#   scripts/check-style.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || { echo "check-style: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

# --- Formatting ---------------------------------------------------------------
unformatted=$(git ls-files '*.cpp' '*.h' | while read -r f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"
done)
if [ -n "$unformatted" ]; then
  echo "check-style: not formatted as .clang-format says (run clang-format -i on them):" >&2
  printf '  %s\n' $unformatted >&2
  exit 1
fi
echo "check-style: every C++ source is formatted"

# --- clang-tidy -----------------------------------------------------------------
[ -f "$build_dir/compile_commands.json" ] || cmake -S . -B "$build_dir" >/dev/null
files=$(git ls-files 'app/*.cpp' 'device/*.cpp' 'upgrade/*.cpp' 'release/*.cpp' 'station/*.cpp' 'service/*.cpp' 'sim/*.cpp' 'flash/*.cpp' 'stationui/*.cpp' 'bench/*.cpp')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# clang-tidy exits non-zero on a file it cannot compile (its "error:" lines show why).
tidy_ok=1
printf '%s\n' $files | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet >"$log" 2>/dev/null || tidy_ok=0
pattern='^[^ ]+:[0-9]+:[0-9]+: (warning|error):'
found=$(grep -cE "$pattern" "$log" || true)
count=$(printf '%s\n' $files | wc -l)
if [ "$found" -gt 0 ] || [ $tidy_ok -eq 0 ]; then
  grep -A3 -E "$pattern" "$log" >&2
  echo "check-style: clang-tidy: $found warning(s) or error(s) in $count files" >&2
  exit 1
fi
echo "check-style: clang-tidy: no warning in $count files"
