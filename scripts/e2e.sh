#!/usr/bin/env bash
# Browser tests of the control page (node's test runner, playwright-core,
# Debian's chromium) against the real agent: KELVARA_AGENT, or the Linux
# build in build/linux-asan, built here when needed. The npm packages come
# from scripts/node-deps.sh.
#
# The run gets a network namespace of its own (loopback plus a veth pair with
# a private address and a Tailscale-range one), so the agent's discovery
# beacons and everything the tests start stay inside it; a pid namespace ends
# whatever they started when the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/bin/chromium ] || { echo "chromium is missing: run scripts/deps-debian.sh" >&2; exit 1; }
[ -d panel/page/node_modules/playwright-core ] || scripts/node-deps.sh

if [ -z "${KELVARA_AGENT:-}" ]; then
  cmake --preset linux-asan >/dev/null
  cmake --build --preset linux-asan --target Kelvara
  KELVARA_AGENT=build/linux-asan/Kelvara
fi
KELVARA_AGENT="$(realpath "$KELVARA_AGENT")"
[ -x "$KELVARA_AGENT" ] || { echo "no agent at $KELVARA_AGENT" >&2; exit 1; }
export KELVARA_AGENT

IP=/usr/sbin/ip
[ -x "$IP" ] || IP=ip
# root makes the namespaces directly; anyone else through a user namespace.
# /proc is mounted afresh for the pid namespace, so process ids the agent
# reads there are its own namespace's.
# Each test file runs a real agent and, for the page, a Chromium: four files
# at once on 8 cores, one for every two cores on a smaller machine, where
# four would starve the agents' starts. A file that failed runs once more
# with half as many beside it.
cores=$(nproc)
jobs=$((cores / 2))
((jobs >= 1)) || jobs=1
((jobs <= 4)) || jobs=4
again=$(((jobs + 1) / 2))
NS=(-n --pid --mount-proc)
[ "$(id -u)" = 0 ] || NS=(-r "${NS[@]}")
unshare "${NS[@]}" --fork true 2>/dev/null || { echo "e2e: network and pid namespaces (unshare ${NS[*]}) are needed" >&2; exit 1; }
# An X server started in these namespaces would take the lock files of the X
# servers outside (their processes are not in its pid namespace) for stale
# ones, so the tests that start one choose a display number that no lock
# file or socket names (tests/e2e/desktop.test.js).
unshare "${NS[@]}" --fork --kill-child bash -c "
  set -e
  $IP link set lo up
  $IP link add kve0 type veth peer name kve1
  $IP addr add 10.77.9.1/24 dev kve0
  $IP addr add 100.101.102.103/32 dev kve0
  $IP link set kve0 up
  $IP link set kve1 up
  export KELVARA_E2E_NETNS=1 KELVARA_E2E_LAN=10.77.9.1 KELVARA_E2E_TAILNET=100.101.102.103
  # The agents' ports are claimed in one folder for the whole run.
  KELVARA_E2E_PORTS=\$(mktemp -d /tmp/kv-e2e-ports.XXXXXX)
  export KELVARA_E2E_PORTS
  out=\$(mktemp /tmp/kv-e2e-out.XXXXXX)
  # The agents' homes and drops lie on a volume of the run's own, so how
  # full the machine's disk is never decides whether a received file fits
  # beside the disk's reserve.
  tmp=\$(mktemp -d /tmp/kv-e2e-tmp.XXXXXX)
  mount -t tmpfs -o size=6g kve2e \"\$tmp\" && export TMPDIR=\$tmp
  trap 'umount \"\$tmp\" 2>/dev/null || true; rm -rf \"\$KELVARA_E2E_PORTS\" \"\$out\" \"\$tmp\"' EXIT
  if [ \$# -eq 0 ]; then set -- tests/e2e/; fi
  # A file with a failing test runs once more on its own (a loaded machine's
  # timing); the first run's failure stays in the log above.
  set -o pipefail
  if node --test --test-concurrency=$jobs \"\$@\" | tee \"\$out\"; then exit 0; fi
  files=\$(grep -o \"location: '[^:']*\" \"\$out\" | sed \"s/^location: '//\" | sort -u)
  [ -n \"\$files\" ] || exit 1
  echo \"e2e: once more, the files that failed: \"\$files
  node --test --test-concurrency=$again \$files
" e2e "$@"
