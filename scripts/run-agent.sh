#!/usr/bin/env bash
# `make run`: starts Kelvara.exe under Wine with a throwaway settings folder,
# and beside it the development forwarder (kelvara-panel-forward.exe, never
# shipped) that shows the control panel to this machine's browser. Prints
# the address that works once the panel answers through it, and opens it
# when a browser is there.
#
#   run-agent.sh path/to/Kelvara.exe [path/to/kelvara-panel-forward.exe]
#
# The panel itself (TESMORA_UI_PORT, default 47801) serves only Windows
# programs of its own user, so a Linux browser is refused there; the
# forwarder is one such program and listens on KELVARA_RUN_PORT (default:
# the panel's port + 1). KELVARA_RUN_OPEN=0 opens no browser.
set -euo pipefail
exe=${1:?usage: run-agent.sh path/to/Kelvara.exe [path/to/kelvara-panel-forward.exe]}
forward=${2:-$(dirname "$exe")/kelvara-panel-forward.exe}
here=$(cd "$(dirname "$0")" && pwd)
[[ -f $exe ]] || { echo "no agent at $exe" >&2; exit 1; }
[[ -f $forward ]] || { echo "no forwarder at $forward" >&2; exit 1; }

# A Wine prefix of its own, not the tests' one: Wine's server owns every
# socket, so the agent's network is that of whoever started the server. Its
# own prefix starts its own server here, and `make run` inside a network
# namespace keeps the agent's beacons inside it too.
export KELVARA_WINEPREFIX=${KELVARA_WINEPREFIX:-$HOME/.cache/kelvara-wine-run}

home=$(mktemp -d /tmp/kelvara-home.XXXXXX)
ui=${TESMORA_UI_PORT:-47801}
view=${KELVARA_RUN_PORT:-$((ui + 1))}
# Wine's Z: drive is the Linux root.
export TESMORA_HOME="Z:${home//\//\\}"
export TESMORA_UI_PORT=$ui
echo "settings folder: $home"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$here/wine-run.sh" "$exe" --background &
agent=$!
pids+=("$agent")

# Waits up to $2 half-seconds for the command in $3... to succeed while the
# process $1 lives.
wait_for() {
  local pid=$1 tries=$2 i
  shift 2
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 2
    sleep 0.5
  done
  return 1
}
ping_ok() { [[ "$(curl -s --max-time 2 "http://127.0.0.1:$1/api/ping" || true)" == tesmora ]]; }
page_ok() { [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$view/" || true)" == 200 ]]; }

rc=0
wait_for "$agent" 240 ping_ok "$ui" || rc=$?
case $rc in
  0) ;;
  2) echo "the agent ended before it answered" >&2; exit 1 ;;
  *) echo "the agent did not answer on port $ui within 120 s" >&2; exit 1 ;;
esac

"$here/wine-run.sh" "$forward" "$view" "$ui" &
fwd=$!
pids+=("$fwd")
rc=0
wait_for "$fwd" 120 page_ok || rc=$?
if ((rc)); then
  echo "the panel did not show through the forwarder on port $view" >&2
  exit 1
fi

url="http://127.0.0.1:$view/"
echo "Kelvara is running: open the control panel at $url"
echo "(the agent's own port $ui serves only Windows programs of this user; Ctrl-C stops both)"
if [[ ${KELVARA_RUN_OPEN:-1} != 0 && -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] && command -v xdg-open >/dev/null; then
  xdg-open "$url" >/dev/null 2>&1 || true
fi

# Ends with whichever of the two ends first.
wait -n "$agent" "$fwd" || true
