#!/usr/bin/env bash
# Builds the release benchmarks (build/linux with KELVARA_BENCH) and the Go
# reference servers of bench/ref, runs every benchmark program, and prints
# how ours compare with the references measured in the same run.
#
# The Go programs build offline: GOPATH mode over Debian's Go sources in
# /usr/share/gocode, no module proxy.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
out=build/linux/bench
scripts/deps-debian.sh --bench

cmake --preset linux -DKELVARA_BENCH=ON >/dev/null
cmake --build --preset linux -j "$jobs"

mkdir -p "$out/ref" "$out/results"
for ref in bench/ref/*/; do
  name=$(basename "$ref")
  (cd "$ref" && env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOPROXY=off GOTOOLCHAIN=local \
    GOCACHE="$PWD/../../../$out/ref/cache" go build -o "../../../$out/ref/$name" .)
done
export KELVARA_BENCH_REF="$PWD/$out/ref"

# KELVARA_BENCH_CPUS (e.g. 2-7) pins every program to those cores, and
# with it what it starts (the references, wrk, the kcp-go client), so ours
# and each reference run on the same ones. KELVARA_BENCH_REPS (e.g. 3) runs
# each benchmark that many times and compares the medians. KELVARA_BENCH
# (a regular expression over the program names, e.g. 'peer|fastlink|json';
# "agent" stands for the real agent's run) runs only those programs.
pin=()
[ -n "${KELVARA_BENCH_CPUS:-}" ] && pin=(taskset -c "$KELVARA_BENCH_CPUS")
reps=()
[ -n "${KELVARA_BENCH_REPS:-}" ] && reps=(--benchmark_repetitions="$KELVARA_BENCH_REPS" --benchmark_report_aggregates_only=true)
rm -f "$out/results"/*.json "$out/results/load.txt" "$out/results/agent-ratios.txt"
for b in "$out"/*_bench; do
  [ -x "$b" ] || continue
  [[ $(basename "$b") =~ ${KELVARA_BENCH:-.} ]] || continue
  # The machine's load before and after each program: figures taken while
  # other work runs are not final.
  echo "$(basename "$b") start $(cat /proc/loadavg)" >>"$out/results/load.txt"
  "${pin[@]}" "$b" "${reps[@]}" --benchmark_out="$out/results/$(basename "$b").json" --benchmark_out_format=json
  echo "$(basename "$b") end $(cat /proc/loadavg)" >>"$out/results/load.txt"
done
# The agent program itself beside its references (scripts/bench-agent.sh):
# the figures that say how the Mac is served.
agent_status=0
if [[ agent =~ ${KELVARA_BENCH:-.} ]]; then
  scripts/bench-agent.sh build/linux/Kelvara "$out/ref" "$out/results" || agent_status=$?
fi
echo "pinned to cores: ${KELVARA_BENCH_CPUS:-none}; repetitions: ${KELVARA_BENCH_REPS:-1}"
status=0
jsons=("$out/results"/*.json)
if [[ -e ${jsons[0]} ]]; then
  echo "== in-process benchmarks (the App with fakes, in the benchmark's own process)"
  python3 bench/ratios.py --load "$out/results/load.txt" "${jsons[@]}" || status=$?
fi
if [[ agent =~ ${KELVARA_BENCH:-.} ]]; then
  echo "== the real agent (build/linux/Kelvara in a network namespace of its own; see scripts/bench-agent.sh)"
  if [[ -s $out/results/agent-ratios.txt ]]; then cat "$out/results/agent-ratios.txt"; else echo "ratio real agent: missing (see above)"; fi
  ((agent_status == 0)) || status=$agent_status
fi
exit "$status"
