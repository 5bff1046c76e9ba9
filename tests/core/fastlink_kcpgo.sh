#!/usr/bin/env bash
# Downloads of a 64 MiB Mac package through the real agent's fast link with
# kcp-go as the client (bench/ref/kcpclient, built offline from Debian's Go
# packages), each checked byte for byte; then the same with 5 % of the
# datagrams lost both ways (UDP only). The run gets a network namespace of
# its own.
#
#   fastlink_kcpgo.sh AGENT BUILD_DIR
#
# KELVARA_KCPGO_DOWNLOADS (default 2) downloads of each kind, up to
# KELVARA_KCPGO_PARALLEL (default 1) at once; the long run is
# KELVARA_KCPGO_DOWNLOADS=20.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
agent=$(realpath "$1")
out=$(realpath -m "$2")/kcpgo
downloads=${KELVARA_KCPGO_DOWNLOADS:-2}
IP=/usr/sbin/ip
TC=/usr/sbin/tc

if [ -z "${KELVARA_KCPGO_NETNS:-}" ]; then
  mkdir -p "$out"
  (cd "$src/bench/ref/kcpclient" && env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOPROXY=off \
    GOTOOLCHAIN=local GOCACHE="$out/cache" go build -o "$out/kcpclient" .)
  NS=(-n)
  [ "$(id -u)" = 0 ] || NS=(-r -n)
  exec unshare "${NS[@]}" --fork --kill-child env KELVARA_KCPGO_NETNS=1 bash "$0" "$@"
fi

$IP link set lo up
work=$(mktemp -d "$out/run.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The agent serves the Mac package from beside its own executable. It runs
# in a session of its own: its end must not reach this script.
ln "$agent" "$work/Kelvara" 2>/dev/null || cp "$agent" "$work/Kelvara"
size=$((64 << 20))
head -c "$size" /dev/urandom >"$work/Tesmora-mac-arm64.zip"
sum=$(sha256sum "$work/Tesmora-mac-arm64.zip" | cut -d' ' -f1)
home="$work/home"
mkdir -p "$home"
echo '{"deviceId":"pc7a3e19c04b5d","deviceName":"KV-TEST"}' >"$home/config.json"
port=47800
XDG_RUNTIME_DIR="$home" TESMORA_HOME="$home" USERPROFILE="$home" KELVARA_API=http://127.0.0.1:9 TESMORA_PORT=$port \
  TESMORA_UI_PORT=$((port + 1)) ASAN_OPTIONS="detect_leaks=0:log_path=$home/asan" \
  setsid "$work/Kelvara" --background >"$work/agent.out" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/v1/hello" && break
  kill -0 "$pid" 2>/dev/null || { echo "the agent ended at start:"; cat "$work/agent.out"; exit 1; }
  sleep 0.1
done

fetch() {
  "$out/kcpclient" -addr "127.0.0.1:$port" -path /mac/arm64 -size "$size" -sha256 "$sum" -n "$downloads" \
    -parallel "${KELVARA_KCPGO_PARALLEL:-1}" -stall 30s
}
echo "== $downloads downloads"
fetch
echo "== $downloads downloads with 5 % datagram loss"
# UDP only (the agent's own bridge to its peer server is TCP on loopback):
# tc netem where the kernel has it, else an nftables rule that drops at
# random (a datagram passes the output hook once, whichever way it goes).
if ! { $TC qdisc add dev lo root handle 1: prio && $TC qdisc add dev lo parent 1:3 handle 30: netem loss 5% &&
  $TC filter add dev lo parent 1:0 protocol ip u32 match ip protocol 17 0xff flowid 1:3; } 2>/dev/null; then
  $TC qdisc del dev lo root 2>/dev/null || true
  if ! { nft add table inet kvloss &&
    nft add chain inet kvloss out '{ type filter hook output priority 0; }' &&
    nft add rule inet kvloss out meta l4proto udp numgen random mod 100 '<' 5 drop; }; then
    # The clean downloads above passed; this kernel can drop nothing on purpose.
    echo "neither netem nor nftables works in this kernel: the lossy downloads are skipped"
    exit 77
  fi
fi
fetch

kill -0 "$pid" || { echo "the agent ended:"; cat "$work/agent.out"; exit 1; }
if ls "$home"/asan* >/dev/null 2>&1; then
  cat "$home"/asan*
  exit 1
fi
echo "all downloads byte for byte"
