#!/usr/bin/env bash
# The agent program as the Mac meets it, beside its references in the same
# run: the Linux Kelvara started as a user starts it (a throwaway settings
# folder, paired with a made-up Mac, its real wiring), in a network
# namespace of its own where it may broadcast.
#
#   bench-agent.sh AGENT REF_DIR OUT_DIR
#
# - signed GET /v1/info with wrk (1 thread x 1 connection, 2 x 32, 4 x 64
#   keep-alive connections; a Lua script signs each request with the
#   signature of its second) against the agent and against Go's net/http
#   doing the same check (bench/ref/inforef) with an answer of the agent's
#   size;
# - fast-link goodput of a kcp-go client (bench/ref/kcpclient) downloading
#   the 64 MiB Mac package through the agent's own fast link and through
#   kcp-go's server bridging to the same agent (bench/ref/kcpref -bridge).
#
# The servers (agent and references) run on KELVARA_BENCH_SERVER_CPUS
# (default 0-1), the clients on KELVARA_BENCH_CLIENT_CPUS (default 2-5).
# KELVARA_BENCH_SECONDS (default 4) per wrk run, KELVARA_BENCH_DOWNLOADS
# (default 3) downloads per side. KELVARA_BENCH_PROFILE=1 records the agent
# with perf under the 64-connection load and prints its top costs.
# Prints "ratio ..." lines (ours over the reference; above 1 is faster) and
# the load average before and after each run.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "$1")
ref=$(realpath "$2")
out=$(realpath -m "$3")
IP=/usr/sbin/ip

if [ -z "${KELVARA_BENCH_NETNS:-}" ]; then
  command -v wrk >/dev/null || { echo "bench-agent: wrk is missing (scripts/deps-debian.sh --bench)" >&2; exit 1; }
  mkdir -p "$out"
  NS=(-n)
  [ "$(id -u)" = 0 ] || NS=(-r -n)
  exec unshare "${NS[@]}" --fork --kill-child env KELVARA_BENCH_NETNS=1 bash "$0" "$@"
fi

server_cpus=${KELVARA_BENCH_SERVER_CPUS:-0-1}
client_cpus=${KELVARA_BENCH_CLIENT_CPUS:-2-5}
secs=${KELVARA_BENCH_SECONDS:-4}
downloads=${KELVARA_BENCH_DOWNLOADS:-3}
on_server=(taskset -c "$server_cpus")
on_client=(taskset -c "$client_cpus")

$IP link set lo up
work=$(mktemp -d "$out/agent.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
load() { echo "  load $1: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# The agent serves the Mac package from beside its own executable.
ln "$agent" "$work/Kelvara" 2>/dev/null || cp "$agent" "$work/Kelvara"
size=$((64 << 20))
head -c "$size" /dev/urandom >"$work/Tesmora-mac-arm64.zip"
sum=$(sha256sum "$work/Tesmora-mac-arm64.zip" | cut -d' ' -f1)
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
home="$work/home"
mkdir -p "$home"
cat >"$home/config.json" <<EOF
{"deviceId":"pc7a3e19c04b5d","deviceName":"KV-BENCH","pairKey":"$key",
 "peer":{"id":"mac51c0ffee2b9d","name":"Bench Mac","os":"darwin","user":"anna","port":47800,"hosts":[]}}
EOF
port=47800
XDG_RUNTIME_DIR="$home" TESMORA_HOME="$home" USERPROFILE="$home" KELVARA_API=http://127.0.0.1:9 TESMORA_PORT=$port \
  TESMORA_UI_PORT=$((port + 1)) ASAN_OPTIONS="detect_leaks=0" \
  setsid "${on_server[@]}" "$work/Kelvara" --background >"$work/agent.out" 2>&1 &
apid=$!
pids+=("$apid")
for _ in $(seq 300); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/v1/hello" && break
  kill -0 "$apid" 2>/dev/null || { echo "the agent ended at start:"; cat "$work/agent.out"; exit 1; }
  sleep 0.1
done

# Signatures of "info|" + ts for every second the run may reach.
signatures() {
  python3 - "$key" "$1" <<'EOF'
import hashlib, hmac, sys, time
key, span = sys.argv[1].encode(), int(sys.argv[2])
now = int(time.time())
for ts in range(now - 5, now + span):
    print(ts, hmac.new(key, b"info|" + str(ts).encode(), hashlib.sha256).hexdigest())
EOF
}
signed_curl() {
  local ts sig
  read -r ts sig < <(signatures 1 | tail -1)
  curl -fs -H "X-TQ-TS: $ts" -H "X-TQ-Sig: $sig" "http://127.0.0.1:$1/v1/info"
}

# The reference answers what the agent answers, byte for byte in size.
answer=$(signed_curl "$port") || { echo "the agent refused a signed /v1/info"; cat "$work/agent.out"; exit 1; }
"${on_server[@]}" "$ref/inforef" -key "$key" -answer "$answer" >"$work/inforef.port" &
pids+=("$!")
kcp_bridge_out="$work/kcpref.port"
"${on_server[@]}" "$ref/kcpref" -bridge "127.0.0.1:$port" >"$kcp_bridge_out" &
pids+=("$!")
for _ in $(seq 100); do
  [ -s "$work/inforef.port" ] && [ -s "$kcp_bridge_out" ] && break
  sleep 0.1
done
ref_port=$(cut -d' ' -f2 "$work/inforef.port")
kcp_ref_port=$(cut -d' ' -f2 "$kcp_bridge_out")

lua="$work/sign.lua"
{
  echo "local sigs = {"
  signatures $((secs * 8 + 600)) | while read -r ts sig; do echo "  [\"$ts\"] = \"$sig\","; done
  echo "}"
  cat <<'EOF'
request = function()
  local ts = tostring(os.time())
  wrk.headers["X-TQ-TS"] = ts
  wrk.headers["X-TQ-Sig"] = sigs[ts] or ""
  return wrk.format("GET", "/v1/info")
end
EOF
} >"$lua"

# wrk's requests a second at port; fails on any error or non-200 answer.
wrk_rate() {
  local threads=$1 conns=$2 at=$3 res
  res=$("${on_client[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$lua" "http://127.0.0.1:$at/v1/info" 2>&1)
  if grep -q 'Non-2xx\|Socket errors' <<<"$res"; then
    echo "wrk against port $at: $res" >&2
    return 1
  fi
  awk '/Requests\/sec:/ {print $2}' <<<"$res"
}
ratio() { # what ours theirs unit
  python3 -c 'import sys; w, a, b, u = sys.argv[1:]; a, b = float(a), float(b)
print(f"ratio real agent: {w}: {a / b:.2f}x  (ours {a:.1f} {u}, reference {b:.1f} {u})")' "$@"
}

results="$work/results"
: >"$results"
echo "real agent on cores $server_cpus beside its references, clients on cores $client_cpus"
for shape in "1 1" "2 32" "4 64"; do
  read -r t c <<<"$shape"
  load "before signed /v1/info, $t x $c"
  if [ "${KELVARA_BENCH_PROFILE:-0}" = 1 ] && [ "$c" = 64 ]; then
    perf record -F 2000 -g -o "$out/agent-info.perf" -p "$apid" -- sleep "$secs" >/dev/null 2>&1 &
    perfpid=$!
  fi
  ours=$(wrk_rate "$t" "$c" "$port")
  [ -n "${perfpid:-}" ] && { wait "$perfpid" || true; perfpid=; }
  theirs=$(wrk_rate "$t" "$c" "$ref_port")
  load "after"
  ratio "signed /v1/info, wrk $t thread(s) x $c keep-alive connection(s), vs Go net/http" "$ours" "$theirs" \
    "req/s" | tee -a "$results"
done

goodput() {
  local res
  res=$("${on_client[@]}" "$ref/kcpclient" -addr "127.0.0.1:$1" -path /mac/arm64 -size "$size" -sha256 "$sum" \
    -n "$downloads" -stall 30s 2>&1) || { echo "kcp-go client against port $1: $res" >&2; return 1; }
  awk '/^goodput/ {print $2 / 1e6}' <<<"$res"
}
load "before fast link"
if [ "${KELVARA_BENCH_PROFILE:-0}" = 1 ]; then
  perf record -F 2000 -g -o "$out/agent-fastlink.perf" -p "$apid" -- sleep "$secs" >/dev/null 2>&1 &
  perfpid=$!
fi
ours=$(goodput "$port")
[ -n "${perfpid:-}" ] && { wait "$perfpid" || true; perfpid=; }
theirs=$(goodput "$kcp_ref_port")
load "after"
ratio "fast-link goodput, kcp-go client, $downloads x 64 MiB, vs kcp-go's server bridging to the same agent" \
  "$ours" "$theirs" "MB/s" | tee -a "$results"

kill -0 "$apid" || { echo "the agent ended:"; cat "$work/agent.out"; exit 1; }
echo "agent: $(awk '/VmRSS|Threads/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$apid/status")fds $(ls "/proc/$apid/fd" | wc -l)"
if [ "${KELVARA_BENCH_PROFILE:-0}" = 1 ]; then
  for f in "$out"/agent-info.perf "$out"/agent-fastlink.perf; do
    [ -f "$f" ] || continue
    echo "== top costs of the agent: $(basename "$f" .perf)"
    perf report -i "$f" --no-children --sort dso,symbol --stdio -g none 2>/dev/null | grep -E "^ +[0-9]" | head -8 | cut -c1-120
  done
fi
cp "$results" "$out/agent-ratios.txt"
