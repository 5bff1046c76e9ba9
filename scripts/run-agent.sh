#!/usr/bin/env bash
# Starts Kelvara.exe under Wine with a throwaway settings folder and prints
# the control-panel address once the agent answers.
set -euo pipefail
exe=${1:?usage: run-agent.sh path/to/Kelvara.exe}
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d /tmp/kelvara-home.XXXXXX)
ui=${TESMORA_UI_PORT:-47801}
export TESMORA_HOME="$(winepath -w "$home" 2>/dev/null || echo "$home")"
export TESMORA_UI_PORT=$ui
echo "settings folder: $home"
"$here/wine-run.sh" "$exe" --background &
agent=$!
trap 'kill $agent 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 120); do
  if [ "$(curl -s --max-time 1 "http://127.0.0.1:$ui/api/ping" || true)" = "tesmora" ]; then
    echo "Kelvara is running: control panel at http://127.0.0.1:$ui/"
    wait $agent
    exit $?
  fi
  if ! kill -0 $agent 2>/dev/null; then
    echo "the agent ended before it answered" >&2
    wait $agent || true
    exit 1
  fi
  sleep 0.5
done
echo "the agent did not answer on port $ui within 60 s" >&2
exit 1
