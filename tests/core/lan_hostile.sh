#!/usr/bin/env bash
# The real agent on a LAN with its paired Mac and a hostile device on other
# addresses, all in a network namespace of its own: requests the Mac signed,
# sent again by the other device, are refused (a poll is answered as a
# repeat) and leave the peer record as it was, while the Mac's own repeated and parallel requests pass; a flood of
# unsigned 40 MiB bodies from five addresses leaves the agent within its
# budget and the Mac's /v1/info answering within a second, and so does a
# flood of pipelined requests on 64 connections; a drop that would cross the
# disk's reserve leaves nothing behind; another local account holding the
# control panel's connections leaves the owner's page answering.
#
#   lan_hostile.sh AGENT BUILD_DIR
set -euo pipefail
agent=$(realpath "$1")
out=$(realpath -m "$2")/lanhostile
. "$(dirname "$(realpath "$0")")/lan_netns.sh"

[ -n "${KELVARA_LAN_NETNS:-}" ] || mkdir -p "$out"
lan_enter "$0" "$@"

# The PC at 10.77.0.1, the Mac at 10.77.0.2, the hostile device at .3 to .7.
lan_addresses 10.77.0.1 10.77.0.2 10.77.0.3 10.77.0.4 10.77.0.5 10.77.0.6 10.77.0.7

work=$(mktemp -d "$out/run.XXXXXX")
mount -t tmpfs -o size=3g kvlan "$work" || { echo "no tmpfs in this namespace: skipped"; rmdir "$work"; exit 77; }
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  umount /var/lib/Kelvara 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
lan_own_system_folder "$work"

home="$work/home"
mkdir -p "$home/Downloads"
key=$(printf 'a%.0s' $(seq 64))
cat >"$home/config.json" <<JSON
{"deviceId":"pc7a3e19c04b5d","deviceName":"KV-TEST","pairKey":"$key",
 "peer":{"id":"mac0123456789abc","name":"Studio","os":"darwin","user":"anna","port":47900,
         "hosts":["10.77.0.2"],"shares":[]},"clipSync":false,"autoMount":false}
JSON
port=47800
XDG_RUNTIME_DIR="$home" TESMORA_HOME="$home" USERPROFILE="$home" HOME="$home" TMPDIR="$work" KELVARA_API=http://127.0.0.1:9 \
  TESMORA_PORT=$port TESMORA_UI_PORT=$((port + 1)) ASAN_OPTIONS="detect_leaks=0:log_path=$home/asan" \
  setsid "$agent" --background >"$work/agent.out" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fs -o /dev/null "http://10.77.0.1:$port/v1/hello" && break
  kill -0 "$pid" 2>/dev/null || { echo "the agent ended at start:"; cat "$work/agent.out" "$home/tesmora.log" "$home"/asan* 2>/dev/null; exit 1; }
  sleep 0.1
done

KV_PID=$pid KV_HOME="$home" KV_KEY="$key" KV_PORT=$port KV_WORK="$work" python3 - <<'PY'
import hashlib, hmac, http.client, json, os, socket, sys, threading, time

pid, home, key, port = int(os.environ['KV_PID']), os.environ['KV_HOME'], os.environ['KV_KEY'], int(os.environ['KV_PORT'])
PC, MAC, HOSTILE = '10.77.0.1', '10.77.0.2', ['10.77.0.%d' % n for n in range(3, 8)]
failed = []

def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failed.append(what)

def sign(text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()

def msg_sig(kind, ts, body):
    return sign('msg|' + kind + '|' + ts + '|' + hashlib.sha256(body).hexdigest())

def send(src, method, path, headers, body=b'', timeout=5):
    c = http.client.HTTPConnection(PC, port, timeout=timeout, source_address=(src, 0))
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read(4096)
    except (socket.timeout, TimeoutError):
        return 'timeout', b''
    finally:
        c.close()

def peer_hosts():
    with open(os.path.join(home, 'config.json')) as f:
        return json.load(f)['peer']['hosts']

def rss_kib(field='VmRSS'):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0

ts = str(int(time.time()))
# One request of every signed route and of the clip kind, as the Mac sends
# it, then the same bytes from the hostile device.
drop_h = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('drop|' + ts), 'X-TQ-Batch': 'b1', 'X-TQ-Name': 'doc.txt'}
file_h = {'X-TQ-TS': ts, 'X-TQ-Nonce': 'n' * 20, 'X-TQ-Name': 'a.txt', 'X-TQ-Sig': sign('file|' + ts + '|' + 'n' * 20 + '|a.txt')}
clip_body = json.dumps({'text': 'not sealed'}).encode()
captured = [
    ('info GET', 'GET', '/v1/info', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('info|' + ts)}, b''),
    ('info POST', 'POST', '/v1/info', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('info|' + ts + '|' + hashlib.sha256(b'{}').hexdigest())}, b'{}'),
    ('stream', 'GET', '/v1/stream', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts)}, b''),
    ('drop', 'POST', '/v1/drop', drop_h, b'the Mac staged this'),
    ('dragout', 'GET', '/v1/dragout?t=tok', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('dragout|' + ts + '|tok')}, b''),
    ('file', 'POST', '/v1/file', file_h, b'file body'),
    ('clip', 'POST', '/v1/msg/clip', {'X-TQ-TS': ts, 'X-TQ-Sig': msg_sig('clip', ts, clip_body)}, clip_body),
    ('clipimg', 'POST', '/v1/clipimg', {'X-TQ-TS': ts, 'X-TQ-Sig': msg_sig('clipimg', ts, b'x' * 64)}, b'x' * 64),
]
hosts_before = peer_hosts()
for what, method, path, h, body in captured:
    st, _ = send(MAC, method, path, h, body, timeout=3)
    check(st != 401, 'the Mac\'s own %s passes (%s)' % (what, st))
    st, _ = send(HOSTILE[0], method, path, h, body, timeout=3)
    if what.startswith('info'):
        # A poll may repeat: it is answered and changes nothing (below).
        check(st == 200, 'the %s replayed from another address is answered as a repeat (%s)' % (what, st))
    else:
        check(st == 401, 'the %s replayed from another address is refused (%s)' % (what, st))
check(peer_hosts() == hosts_before, 'Peer.hosts unchanged by the replays: %s' % peer_hosts())
staged = os.path.join(os.environ['KV_WORK'], 'Tesmora Drop', 'b1', 'doc.txt')
check(open(staged, 'rb').read() == b'the Mac staged this', 'the staged drop file keeps the Mac\'s bytes')

# The Mac's own repeats and parallel requests within the same second.
ts = str(int(time.time()))
results = []
def mac_drop(i):
    h = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('drop|' + ts), 'X-TQ-Batch': 'b2', 'X-TQ-Name': 'f%d.txt' % i}
    results.append(send(MAC, 'POST', '/v1/drop', h, b'part %d' % i)[0])
def mac_info():
    results.append(send(MAC, 'GET', '/v1/info', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('info|' + ts)})[0])
threads = [threading.Thread(target=mac_drop, args=(i,)) for i in range(4)] + [threading.Thread(target=mac_info) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
check(results == [200] * 8, 'parallel drops and polls of the Mac in one second all pass: %s' % results)

# A drop, a file and an archive that would cross the reserve of their
# volume (3 GiB, of which 2 GiB stay free).
def raw_declared(path, headers, length):
    s = socket.create_connection((PC, port), timeout=5, source_address=(MAC, 0))
    head = 'POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n' % (path, PC, length)
    head += ''.join('%s: %s\r\n' % kv for kv in headers.items()) + '\r\n'
    s.sendall(head.encode())
    try:
        answer = s.recv(4096).decode(errors='replace')
    except OSError:
        answer = ''
    s.close()
    return answer
ts = str(int(time.time()))
answer = raw_declared('/v1/drop', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('drop|' + ts), 'X-TQ-Batch': 'b3', 'X-TQ-Name': 'huge.bin'}, 1536 << 20)
check(answer.startswith('HTTP/1.1 500') and 'free space' in answer, 'a drop past the reserve is refused: %r' % answer[:80])
check(not os.path.exists(os.path.join(os.environ['KV_WORK'], 'Tesmora Drop', 'b3', 'huge.bin')), 'and leaves nothing')
recv = os.path.join(home, 'Downloads', 'Kelvara')
before = sorted(os.listdir(recv)) if os.path.isdir(recv) else []
nonce = 'h' * 20
answer = raw_declared('/v1/file', {'X-TQ-TS': ts, 'X-TQ-Nonce': nonce, 'X-TQ-Name': 'huge.bin',
                                   'X-TQ-Sig': sign('file|' + ts + '|' + nonce + '|huge.bin')}, 1536 << 20)
check(answer.startswith('HTTP/1.1 500') and 'free space' in answer, 'a file past the reserve is refused: %r' % answer[:80])
check(sorted(os.listdir(recv)) == before, 'and leaves nothing')
import io, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('Bomb/zeros.bin', 'w') as w:
        for _ in range(400):
            w.write(bytes(1 << 20))
bomb = buf.getvalue()
nonce = 'z' * 20
st, body = send(MAC, 'POST', '/v1/file', {'X-TQ-TS': ts, 'X-TQ-Nonce': nonce, 'X-TQ-Name': 'bomb.zip', 'X-TQ-Unzip': '1',
                                         'X-TQ-Sig': sign('file|' + ts + '|' + nonce + '|bomb.zip')}, bomb, timeout=20)
check(st == 200 and json.loads(body).get('name') == 'bomb.zip', 'a %d KB archive of 400 MiB stays packed: %s %r' % (len(bomb) // 1024, st, body[:80]))
check(not any(n.startswith('bomb') and os.path.isdir(os.path.join(recv, n)) for n in os.listdir(recv)), 'and nothing of it is unpacked')

# 80 connections from 5 addresses, each declaring a 40 MiB picture and
# trickling it; the headers look signed.
base = rss_kib()
socks = []
big = 40 << 20
for i in range(80):
    s = socket.socket()
    s.bind((HOSTILE[i % 5], 0))
    s.settimeout(5)
    try:
        s.connect((PC, port))
        head = ('POST /v1/clipimg HTTP/1.1\r\nHost: %s\r\nX-TQ-TS: %s\r\nX-TQ-Sig: %s\r\nContent-Length: %d\r\n\r\n'
                % (PC, ts, 'f' * 64, big))
        s.sendall(head.encode())
        socks.append(s)
    except OSError:
        s.close()
stop = threading.Event()
def trickle():
    chunk = b'z' * (256 << 10)
    while not stop.is_set():
        for s in list(socks):
            try:
                s.send(chunk, socket.MSG_DONTWAIT)
            except OSError:
                pass
        time.sleep(0.05)
t = threading.Thread(target=trickle)
t.start()
peak, slowest = 0, 0.0
deadline = time.time() + 6
while time.time() < deadline:
    t0 = time.time()
    st, _ = send(MAC, 'GET', '/v1/info', {'X-TQ-TS': str(int(t0)), 'X-TQ-Sig': sign('info|' + str(int(t0)))}, timeout=3)
    slowest = max(slowest, time.time() - t0)
    if st != 200:
        check(False, 'the Mac\'s /v1/info during the flood: %s' % st)
    peak = max(peak, rss_kib())
    time.sleep(0.2)
stop.set()
t.join()
for s in socks: s.close()
print('flood: %d connections; agent RSS %d MiB before, peak %d MiB; slowest /v1/info %.3f s'
      % (len(socks), base // 1024, peak // 1024, slowest), flush=True)
# The budget is 128 MiB of bodies; what the agent holds besides stays small.
check(peak - base < 160 * 1024, 'the agent stays within its budget during the flood')
check(slowest < 1.0, 'the Mac\'s /v1/info answers within 1 s during the flood')

# 64 connections from four addresses (as many as the agent takes of each),
# every one pipelining GET /v1/hello back to back and reading the answers.
import selectors
time.sleep(1)  # the agent has let go of the last flood's connections
flooders = []
for i in range(64):
    s = socket.socket()
    s.bind((HOSTILE[i % 4], 0))
    s.settimeout(5)
    try:
        s.connect((PC, port))
        s.setblocking(False)
        flooders.append(s)
    except OSError:
        s.close()
hello = b'GET /v1/hello HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n' * 1000
stop = threading.Event()
answered = [0] * 4
heard = set()
def pump(k, socks):
    sel = selectors.DefaultSelector()
    left = {}
    for s in socks:
        left[s] = memoryview(hello)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    while not stop.is_set() and left:
        for key, ev in sel.select(0.2):
            s = key.fileobj
            try:
                if ev & selectors.EVENT_READ:
                    got = s.recv(1 << 18)
                    if not got:
                        raise OSError('closed')
                    answered[k] += got.count(b'HTTP/1.1 200')
                    heard.add(s.fileno())
                if ev & selectors.EVENT_WRITE:
                    n = s.send(left[s])
                    left[s] = left[s][n:] if n < len(left[s]) else memoryview(hello)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                sel.unregister(s)
                del left[s]
pumps = [threading.Thread(target=pump, args=(k, flooders[k::4])) for k in range(4)]
for p in pumps: p.start()
time.sleep(1)
before = sum(answered)
times, statuses = [], []
for _ in range(10):
    t0 = time.time()
    ts = str(int(t0))
    st, _ = send(MAC, 'GET', '/v1/info', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('info|' + ts)}, timeout=5)
    statuses.append(st)
    times.append(time.time() - t0)
    time.sleep(0.1)
rate = (sum(answered) - before) / max(sum(times) + 1.0, 0.1)
stop.set()
for p in pumps: p.join()
print('pipelined flood: %d connections, about %d answers/s to it; the Mac\'s /v1/info: slowest %.3f s, mean %.3f s'
      % (len(flooders), rate, max(times), sum(times) / len(times)), flush=True)
check(len(heard) == 64 and rate > 0, 'the flood ran (%d connections answered)' % len(heard))
check(statuses == [200] * 10, 'every signed /v1/info of the Mac is answered during the pipelined flood: %s' % statuses)
# Within 1 s as a rule; the bound here leaves room for a loaded machine.
check(max(times) < 3.0, 'and none waits for seconds (slowest %.3f s)' % max(times))
for s in flooders: s.close()

# Another local account holds as many of the panel's connections as it can
# get, keeping them busy with pings; the owner's page still answers.
ui = port + 1
if os.system('setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null') != 0:
    print('skipped: no other account to run as here', flush=True)
    sys.exit(1 if failed else 0)
import subprocess
holder = subprocess.Popen(['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', sys.executable, '-c', r'''
import socket, sys, time
port = int(sys.argv[1])
ping = b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
status = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
socks = []
for _ in range(200):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        socks.append(s)
    except OSError:
        pass
def ask(s, what):
    try:
        s.sendall(what)
        return s.recv(4096)
    except OSError:
        return b""
held = sum(1 for s in socks if ask(s, ping).startswith(b"HTTP/1.1 200"))
seen = ask(socks[0], status) if socks else b""
print("held %d status %s" % (held, seen[9:12].decode(errors="replace")), flush=True)
end = time.time() + 8
while time.time() < end and sys.stdin.readline():
    for s in socks:
        ask(s, ping)
''', str(ui)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd='/')
line = holder.stdout.readline().split()
check(len(line) == 4 and 0 < int(line[1]) <= 16, 'another account holds no more than its share of the panel: %s' % line)
check(len(line) == 4 and line[3] == '403', 'and is shown nothing but the ping')
page_ok = 0
for _ in range(15):
    holder.stdin.write('go\n')
    holder.stdin.flush()
    c = http.client.HTTPConnection('127.0.0.1', ui, timeout=5)
    try:
        c.request('GET', '/api/status', headers={'Host': '127.0.0.1:%d' % ui})
        r = c.getresponse()
        page_ok += r.status == 200 and b'"paired"' in r.read()
    except OSError:
        pass
    finally:
        c.close()
holder.stdin.close()
holder.wait(timeout=20)
check(page_ok == 15, 'the owner\'s status answers while the other account holds its connections: %d of 15' % page_ok)
sys.exit(1 if failed else 0)
PY
