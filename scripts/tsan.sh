#!/usr/bin/env bash
# The suites that run threads, under ThreadSanitizer (linux-tsan preset):
# tasks and the HTTP server in base; the App, reconcile, pairing, the peer
# server and messages, and the fast link in core; the stream host and the
# Mac viewer whole; and in each other subsystem the parts with threads of
# their own: the panel's server, status and device-status sampler and
# notice watcher; the app windows' watcher; the bridge's clipboard sync,
# drop and drag-out servers and shell; the updater, its download and route,
# the elevated runner and remote care; the SYSTEM host's per-connection
# tasks, input and video streams, launcher, boot keeper and sign-in host.
# Any report fails the run.
#
# TSAN_FILTER_<SUITE> (BASE, CORE, STREAM, MACVIEWER, PANEL, APPWINDOWS,
# BRIDGE, UPKEEP, SYSTEMHOST) replaces that suite's gtest filter;
# TSAN_SUITES="bridge upkeep" runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TSAN_BUILD_DIR:-build/linux-tsan}
declare -A filter=(
  [base]=${TSAN_FILTER_BASE:-'Tasks.*:Http.*:HttpLoop.*'}
  [core]=${TSAN_FILTER_CORE:-'App.*:Reconcile*:Pair*:PeerServer.*:Messages.*:Kcp*:Fast*:ErrTap.*'}
  [streamhost]=${TSAN_FILTER_STREAM:-'*'}
  [macviewer]=${TSAN_FILTER_MACVIEWER:-'*'}
  [panel]=${TSAN_FILTER_PANEL:-'DeviceStatus.*:PanelStatus.*:PanelServer.*:PanelAction.*:NoticeWatcher.*'}
  [appwindows]=${TSAN_FILTER_APPWINDOWS:-'Watch.*:WatchHelpers.*:AppStreamLists.*:LaunchApp.*'}
  [bridge]=${TSAN_FILTER_BRIDGE:-'ClipSync.*:BridgeParts.*:Drop*:DragOut*:DragInjector.*:ShellHost.*:ShellLink.*:ShellPty.*:FileReceive.*'}
  [upkeep]=${TSAN_FILTER_UPKEEP:-'BeginUpdate.*:OpenUpdate.*:UpdateLoop.*:UpdateWatch.*:UpdateRoute.*:FinishUpdate.*:Runner.*:Elevation*:RemoteCare.*'}
  [systemhost]=${TSAN_FILTER_SYSTEMHOST:-'BootKeeper.*:HostProtocol.*:HostClient.*:HostInput.*:HostVideo.*:Launcher.*:SignInHost.*:HostStranger.*:RegisterWithHost.*'}
)
suites=(base core streamhost macviewer panel appwindows bridge upkeep systemhost)
if [[ -n "${TSAN_SUITES:-}" ]]; then
  read -r -a suites <<<"$TSAN_SUITES"
fi

if [[ "$build" == build/linux-tsan ]]; then
  cmake --preset linux-tsan >/dev/null
else
  cmake --preset linux-tsan -B "$build" >/dev/null
fi
targets=()
for s in "${suites[@]}"; do targets+=(--target "${s}_tests"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export KELVARA_SOURCE_DIR=$PWD KELVARA_BUILD_DIR=$build
# The sanitizer's shadow memory needs the classic address layout; newer
# kernels randomise mappings beyond what this runtime expects.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

status=0
failed=()
for s in "${suites[@]}"; do
  echo "==> ${s}_tests under ThreadSanitizer"
  if ! "${run[@]}" "$build/${s}_tests" --gtest_color=no --gtest_brief=1 "--gtest_filter=${filter[$s]}"; then
    status=1
    failed+=("$s")
  fi
done
if ((status)); then
  echo "ThreadSanitizer suites failed: ${failed[*]} (a data race report or a failing test above)" >&2
fi
exit "$status"
