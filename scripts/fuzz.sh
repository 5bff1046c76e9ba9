#!/usr/bin/env bash
# Builds the libFuzzer targets (linux-fuzz preset) and runs each one: first
# its kept regression inputs, then fuzzing from its seed corpus (the kept one
# and the one the build makes with real tools). Fails on any crash, leak,
# time-out, memory blow-up or sanitizer report.
#
#   scripts/fuzz.sh            every target for FUZZ_SECONDS (default 60), from
#                              random seeds, growing build/linux-fuzz/fuzz-corpus
#   scripts/fuzz.sh --smoke    every target for FUZZ_SMOKE_RUNS inputs (default
#                              2000) from seed FUZZ_SMOKE_SEED (default 1) and
#                              the seeds alone, nothing an earlier run found:
#                              the same run on every machine, so a smoke that
#                              passed once passes again
#
# FUZZ_JOBS targets run at once (default: the number of processors);
# FUZZ_TARGETS="kcp wire" picks targets; FUZZ_BUILD_DIR moves the build.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
[[ "${1:-}" == "--smoke" ]] && smoke=1
if ((smoke)); then
  runs=${FUZZ_SMOKE_RUNS:-2000}
  seed=${FUZZ_SMOKE_SEED:-1}
else
  seconds=${FUZZ_SECONDS:-60}
fi
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-build/linux-fuzz}

if [[ "$build" == build/linux-fuzz ]]; then
  cmake --preset linux-fuzz >/dev/null
else
  cmake --preset linux-fuzz -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

targets=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  for t in $FUZZ_TARGETS; do targets+=("$t"); done
else
  for src in fuzz/*_fuzz.cpp; do
    t=$(basename "$src" _fuzz.cpp)
    targets+=("$t")
  done
fi

# A smaller quarantine and shorter allocation stacks keep the fuzzers
# from paging in fresh memory on every input (about 1.5 times the speed);
# use-after-free within the quarantine is still caught.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=8:max_malloc_fill_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

logs="$build/fuzz-logs"
mkdir -p "$logs" "$build/fuzz-artifacts"

# One target: regressions, then fuzzing. Writes its log and a summary line.
run_one() {
  local t=$1 bin="$build/fuzz/${t}_fuzz" log="$logs/$t.log" sum="$logs/$t.summary"
  local work="$build/fuzz-corpus/$t" seeds="fuzz/corpus/$t" dict="fuzz/dict/$t.dict"
  local args=(-timeout=10 -rss_limit_mb=2560 -print_final_stats=1 -print_funcs=0 -print_pcs=0
    "-artifact_prefix=$build/fuzz-artifacts/$t-")
  : >"$log"
  rm -f "$sum"
  if [[ ! -x "$bin" ]]; then
    echo "$t: no binary at $bin" >"$log"
    echo "$t FAIL 0 0 0 0 0 0" >"$sum"
    return
  fi
  [[ -f "$dict" ]] && args+=("-dict=$dict")

  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    if ! "$bin" "${args[@]}" fuzz/regressions/"$t"/* >>"$log" 2>&1; then
      echo "$t FAIL 0 0 0 0 0 0" >"$sum"
      return
    fi
  fi

  # The smoke starts from the same corpus every time: what an earlier run
  # found would change the run.
  if ((smoke)); then
    work="$build/fuzz-smoke-corpus/$t"
    rm -rf "$work"
  fi
  mkdir -p "$work"
  local dirs=("$work")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  [[ -d "$build/fuzz-seeds/$t" ]] && dirs+=("$build/fuzz-seeds/$t")
  local rc=0 bound
  if ((smoke)); then
    # Without comparison-guided mutation: the values it lifts from compares
    # include pointers, which differ from run to run.
    bound=(-runs="$runs" -seed="$seed" -use_cmp=0)
  else
    bound=(-max_total_time="$seconds")
  fi
  local start ms
  start=$(date +%s%N)
  "$bin" "${args[@]}" "${bound[@]}" "${dirs[@]}" >>"$log" 2>&1 || rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  local execs cov ft corp edges
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
  ft=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
  corp=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -o 'corp: [0-9]*' | grep -o '[0-9]*' || true)
  edges=$(grep -o 'Loaded 1 modules *([0-9]* inline 8-bit counters)' "$log" | head -1 | grep -o '([0-9]*' | tr -d '(' || true)
  local verdict=ok
  if ((rc != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz check failed|SUMMARY: ' "$log"; then
    verdict=FAIL
  fi
  echo "$t $verdict ${execs:-0} ${cov:-0} ${ft:-0} ${corp:-0} ${edges:-0} $ms" >"$sum"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
total=0
printf '%-12s %-5s %12s %9s %8s %8s %7s %8s\n' target result executions "exec/s" cov features corpus seconds
for t in "${targets[@]}"; do
  sum="$logs/$t.summary"
  if [[ ! -f "$sum" ]]; then
    echo "$t: no result" >&2
    failed=1
    continue
  fi
  read -r name verdict execs cov ft corp edges ms <"$sum"
  total=$((total + execs))
  pct=""
  ((edges > 0)) && pct=$(awk -v c="$cov" -v e="$edges" 'BEGIN { printf " (%.1f%% of %d)", 100 * c / e, e }')
  printf '%-12s %-5s %12d %9d %8s %8d %7d %8s\n' "$name" "$verdict" "$execs" $((execs * 1000 / (ms > 0 ? ms : 1))) \
    "$cov" "$ft" "$corp" "$((ms / 1000)).$((ms % 1000 / 100))"
  [[ -n "$pct" ]] && printf '%-12s       edges covered%s\n' "" "$pct"
  if [[ "$verdict" != ok ]]; then
    failed=1
    echo "---- $t failed; the end of $logs/$t.log:" >&2
    tail -n 40 "$logs/$t.log" >&2
    echo "---- inputs kept in $build/fuzz-artifacts/$t-*; keep the one that shows the fault in fuzz/regressions/$t/" >&2
  fi
done
echo "total executions: $total"
exit "$failed"
