#!/usr/bin/env bash
# What a cold build of one preset costs: builds it from nothing with ccache
# off in a folder of its own (build/cost-PRESET), then prints the CPU seconds
# of the whole build and the translation units that took longest.
#
#   scripts/build-cost.sh PRESET [TARGET...]    e.g. linux-asan, windows, linux-tsan base_tests
#
# JOBS sets the parallel jobs (default 3), TOP how many units are listed
# (default 25). The times per unit come from ninja's log (wall clock of each
# compile, so a loaded machine stretches them; the CPU total does not).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: build-cost.sh PRESET [TARGET...]}
shift
dir=build/cost-$preset
rm -rf "$dir"
cmake --preset "$preset" -B "$dir" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
times=$(mktemp)
trap 'rm -f "$times"' EXIT
start=$(date +%s.%N)
CCACHE_DISABLE=1 /usr/bin/time -f "%U %S" -o "$times" cmake --build "$dir" -j "${JOBS:-3}" "${targets[@]}" >"$dir.log" 2>&1 ||
  { tail -n 30 "$dir.log" >&2; exit 1; }
end=$(date +%s.%N)
read -r user sys <"$times"
awk -v u="$user" -v s="$sys" -v a="$start" -v b="$end" -v p="$preset" \
  'BEGIN { printf "%s: %.0f CPU-s (%.1f CPU-min), %.0f s wall\n", p, u + s, (u + s) / 60, b - a }'
echo "costliest steps (s, wall clock):"
awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" | sort -rn | head -n "${TOP:-25}"
