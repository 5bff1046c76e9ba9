#!/usr/bin/env bash
# `make test`: every stage in turn, each one timed. The table of stage times
# (wall clock and CPU minutes of everything the stage ran) prints at the end,
# also when a stage fails; the first failure ends the run.
#
#   test-all.sh [STAGE...]    the stages by name (default: all, in order)
set -euo pipefail
cd "$(dirname "$0")/.."

all=(deps build-linux test-linux build-windows test-windows test-e2e test-fuzz-smoke test-tsan)
stages=("$@")
((${#stages[@]})) || stages=("${all[@]}")

names=() walls=() cpus=() results=()
times_file=$(mktemp)
summary() {
  rm -f "$times_file"
  local total_wall=0 total_cpu=0 i
  echo
  echo "stage times (wall clock, CPU of all processes the stage ran):"
  for i in "${!names[@]}"; do
    printf '  %-16s %7.1f s  %6.1f CPU-min  %s\n' "${names[$i]}" "${walls[$i]}" "${cpus[$i]}" "${results[$i]}"
    total_wall=$(awk -v a="$total_wall" -v b="${walls[$i]}" 'BEGIN{print a+b}')
    total_cpu=$(awk -v a="$total_cpu" -v b="${cpus[$i]}" 'BEGIN{print a+b}')
  done
  printf '  %-16s %7.1f s  %6.1f CPU-min  (%d processors)\n' total "$total_wall" "$total_cpu" "$(nproc)"
}
trap summary EXIT

for s in "${stages[@]}"; do
  start=$(date +%s.%N)
  # `times` counts the CPU of every finished child that was waited for (make
  # and all below it); daemons a stage leaves behind, such as the Wine server,
  # are not in it. It must run in this shell, not in a command substitution's
  # subshell, which has no children of its own yet.
  times >"$times_file"
  before=$(awk 'NR==2 {print $1" "$2}' "$times_file")
  echo "==> $s"
  rc=0
  make --no-print-directory "$s" || rc=$?
  end=$(date +%s.%N)
  times >"$times_file"
  after=$(awk 'NR==2 {print $1" "$2}' "$times_file")
  cpu=$(awk -v b="$before" -v a="$after" '
    function secs(t,   m, s) { m = t; sub(/m.*/, "", m); s = t; sub(/^[0-9]+m/, "", s); sub(/s$/, "", s); return m * 60 + s }
    BEGIN { split(b, x, " "); split(a, y, " "); printf "%.1f", (secs(y[1]) + secs(y[2]) - secs(x[1]) - secs(x[2])) / 60 }')
  names+=("$s")
  walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f", b-a}')")
  cpus+=("$cpu")
  if ((rc)); then
    results+=("FAILED (exit $rc)")
    exit "$rc"
  fi
  results+=("ok")
done
trap - EXIT
summary
echo "all suites passed"
