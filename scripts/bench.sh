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

rm -f "$out/results"/*.json
for b in "$out"/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_out="$out/results/$(basename "$b").json" --benchmark_out_format=json
done
python3 bench/ratios.py "$out/results"/*.json
