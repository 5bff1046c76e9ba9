#!/usr/bin/env bash
# The suites that run threads, under ThreadSanitizer (linux-tsan preset):
# tasks and the HTTP server in base, the App, reconcile, pairing, the peer
# server and messages, and the fast link in core; the stream host and the
# Mac viewer whole.
# Any report fails the run.
#
# TSAN_FILTER_BASE / TSAN_FILTER_CORE / TSAN_FILTER_STREAM / TSAN_FILTER_MACVIEWER
# replace the gtest filters.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TSAN_BUILD_DIR:-build/linux-tsan}
base_filter=${TSAN_FILTER_BASE:-'Tasks.*:Http.*'}
core_filter=${TSAN_FILTER_CORE:-'App.*:Reconcile*:Pair*:PeerServer.*:Messages.*:Kcp*:Fast*:ErrTap.*'}
stream_filter=${TSAN_FILTER_STREAM:-'*'}
macviewer_filter=${TSAN_FILTER_MACVIEWER:-'*'}

if [[ "$build" == build/linux-tsan ]]; then
  cmake --preset linux-tsan >/dev/null
else
  cmake --preset linux-tsan -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target base_tests core_tests streamhost_tests macviewer_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export KELVARA_SOURCE_DIR=$PWD KELVARA_BUILD_DIR=$build
# The sanitizer's shadow memory needs the classic address layout; newer
# kernels randomise mappings beyond what this runtime expects.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

status=0
"${run[@]}" "$build/base_tests" --gtest_color=no --gtest_brief=1 "--gtest_filter=$base_filter" || status=1
"${run[@]}" "$build/core_tests" --gtest_color=no --gtest_brief=1 "--gtest_filter=$core_filter" || status=1
"${run[@]}" "$build/streamhost_tests" --gtest_color=no --gtest_brief=1 "--gtest_filter=$stream_filter" || status=1
"${run[@]}" "$build/macviewer_tests" --gtest_color=no --gtest_brief=1 "--gtest_filter=$macviewer_filter" || status=1
if ((status)); then
  echo "ThreadSanitizer suites failed (a data race report or a failing test above)" >&2
fi
exit "$status"
