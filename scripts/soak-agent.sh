#!/usr/bin/env bash
# The real agent under a paired Mac's ordinary traffic for a while, its
# resident memory, threads and descriptors sampled: signed POST /v1/info
# every second, the deviceResources and apps messages every 2 s, notices
# every 4 s, and a 4 MiB download through the fast link (kcp-go client)
# every 30 s. In a network namespace of its own, like bench-agent.sh.
#
#   soak-agent.sh AGENT REF_DIR OUT_DIR [MINUTES]
#
# Prints one sample line every 10 s and, at the end, where the memory lies
# (the main heap, other anonymous mappings by size, thread stacks).
# KELVARA_SOAK_ENV (e.g. MALLOC_ARENA_MAX=2) is added to the agent's
# environment.
set -euo pipefail
agent=$(realpath "$1")
ref=$(realpath "$2")
out=$(realpath -m "$3")
minutes=${4:-5}
IP=/usr/sbin/ip

if [ -z "${KELVARA_SOAK_NETNS:-}" ]; then
  mkdir -p "$out"
  NS=(-n)
  [ "$(id -u)" = 0 ] || NS=(-r -n)
  exec unshare "${NS[@]}" --fork --kill-child env KELVARA_SOAK_NETNS=1 bash "$0" "$@"
fi

$IP link set lo up
work=$(mktemp -d "$out/soak.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ln "$agent" "$work/Kelvara" 2>/dev/null || cp "$agent" "$work/Kelvara"
size=$((4 << 20))
head -c "$size" /dev/urandom >"$work/Tesmora-mac-arm64.zip"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
home="$work/home"
mkdir -p "$home"
cat >"$home/config.json" <<EOF
{"deviceId":"pc7a3e19c04b5d","deviceName":"KV-SOAK","pairKey":"$key",
 "peer":{"id":"mac51c0ffee2b9d","name":"Soak Mac","os":"darwin","user":"anna","port":47800,"hosts":[]}}
EOF
port=47800
env ${KELVARA_SOAK_ENV:-} XDG_RUNTIME_DIR="$home" TESMORA_HOME="$home" USERPROFILE="$home" \
  KELVARA_API=http://127.0.0.1:9 TESMORA_PORT=$port TESMORA_UI_PORT=$((port + 1)) ASAN_OPTIONS="detect_leaks=0" \
  setsid "$work/Kelvara" --background >"$work/agent.out" 2>&1 &
apid=$!
pids+=("$apid")
for _ in $(seq 300); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/v1/hello" && break
  kill -0 "$apid" 2>/dev/null || { echo "the agent ended at start:"; cat "$work/agent.out"; exit 1; }
  sleep 0.1
done

python3 - "$key" "$port" "$((minutes * 60))" "$apid" "$ref/kcpclient" "$size" <<'EOF'
import hashlib, hmac, http.client, json, os, subprocess, sys, time
key, port, secs, pid, kcp, size = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
sign = lambda text: hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
sha = lambda b: hashlib.sha256(b).hexdigest()
conn = None
def call(path, body, sig_text):
    global conn
    for attempt in range(2):
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            ts = str(int(time.time()))
            conn.request("POST", path, body, {"X-TQ-TS": ts, "X-TQ-Sig": sign(sig_text(ts)),
                                              "Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            return r.status
        except (OSError, http.client.HTTPException):
            conn = None
    return 0
def status():
    v = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, rest = line.partition(":")
        if k in ("VmRSS", "Threads"):
            v[k] = rest.split()[0]
    v["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return v
start = time.time()
tick = 0
bad = 0
kcp_runs = 0
while time.time() - start < secs:
    me = json.dumps({"id": "mac51c0ffee2b9d", "name": "Soak Mac", "os": "darwin", "user": "anna", "port": 47800,
                     "addrs": [], "shares": None, "ts": int(time.time())}).encode()
    if call("/v1/info", me, lambda ts: "info|" + ts + "|" + sha(me)) != 200: bad += 1
    kinds = ["deviceResources"] + (["apps"] if tick % 2 == 0 else []) + (["notices"] if tick % 4 == 0 else [])
    for kind in kinds:
        body = b'{"since":"0"}' if kind == "notices" else b"{}"
        # answers other than 200 (a kind this PC lacks) are ordinary too
        call("/v1/msg/" + kind, body, lambda ts: "msg|" + kind + "|" + ts + "|" + sha(body))
    if tick % 30 == 5:
        kcp_runs += 1
        r = subprocess.run([kcp, "-addr", f"127.0.0.1:{port}", "-path", "/mac/arm64", "-size", size, "-n", "1",
                            "-stall", "30s"], capture_output=True)
        if r.returncode != 0: bad += 1
    if tick % 10 == 0:
        s = status()
        print(f"t={int(time.time() - start):4d}s rss={int(s['VmRSS']) / 1024:.1f} MB threads={s['Threads']} "
              f"fds={s['fds']} failed={bad} downloads={kcp_runs}", flush=True)
    tick += 1
    time.sleep(max(0, start + tick - time.time()))
s = status()
print(f"end: rss={int(s['VmRSS']) / 1024:.1f} MB threads={s['Threads']} fds={s['fds']} failed={bad}")
EOF
echo "idle 20 s:"
sleep 20
grep -E 'VmRSS|Threads' "/proc/$apid/status" | tr '\n' ' '
echo
# Where the resident memory lies: the main heap, anonymous mappings (thread
# arenas of the allocator are 64 MiB reservations; thread stacks 8 MiB),
# and the rest.
python3 - "$apid" <<'EOF'
import re, sys
pid = sys.argv[1]
maps = []  # [lo, hi, perms, name, rss kB]
for line in open(f"/proc/{pid}/smaps"):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
    if m:
        maps.append([int(m[1], 16), int(m[2], 16), m[3], m[4], 0])
    elif line.startswith("Rss:") and maps:
        maps[-1][4] += int(line.split()[1])
groups = {}
def add(g, rss):
    e = groups.setdefault(g, [0, 0])
    e[0] += 1
    e[1] += rss
i = 0
while i < len(maps):
    lo, hi, perms, name, rss = maps[i]
    nxt = maps[i + 1] if i + 1 < len(maps) else None
    prev = maps[i - 1] if i > 0 else None
    if name == "[heap]":
        add("allocator: main arena ([heap])", rss)
    elif name:
        add("files (program, libraries) and [stack]/[vdso]", rss)
    elif perms == "---p":
        pass
    elif nxt and not nxt[3] and nxt[2] == "---p" and nxt[0] == hi and nxt[1] - lo == 64 << 20:
        add("allocator: thread arenas (64 MiB heaps)", rss)
        i += 1
    elif prev and not prev[3] and prev[2] == "---p" and prev[1] == lo and hi - lo >= (8 << 20) - (1 << 16):
        add("thread stacks (8 MiB each)", rss)
    else:
        add("other anonymous (large allocations, buffers)", rss)
    i += 1
for g, (n, rss) in sorted(groups.items(), key=lambda x: -x[1][1]):
    print(f"  {g:48s} {n:4d} mappings  {rss / 1024:7.1f} MB resident")
EOF
kill -0 "$apid" || { echo "the agent ended:"; cat "$work/agent.out"; exit 1; }
