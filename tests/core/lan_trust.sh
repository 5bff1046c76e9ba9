#!/usr/bin/env bash
# No device on the LAN can become the Mac. The real agent, its paired Mac
# and a hostile device on addresses of a veth LAN in a network namespace of
# their own:
#  - forged beacons of the Mac's id plus unsigned /v1/info answers change
#    nothing saved, and a file sent from the panel reaches the Mac;
#  - the Mac's own identical and parallel requests pass from its address:
#    two volume steps in one second, six desktop requests at once (one
#    session kept), window streams, drops and polls in one second, a retry
#    5 s later, and its requests after it moved;
#  - a signature the Mac used is refused from any other place, as it stands
#    and with each unsigned field changed, over TCP, IPv6 and the fast link:
#    through the fast link with the Mac's own address as the datagrams'
#    source, after the agent restarts, into the sign-in host, and from the
#    Mac's former address once its reuse time is over.
#
#   lan_trust.sh AGENT BUILD_DIR
set -euo pipefail
agent=$(realpath "$1")
out=$(realpath -m "$2")/lantrust
here=$(dirname "$(realpath "$0")")
. "$(dirname "$(realpath "$0")")/lan_netns.sh"

[ -n "${KELVARA_LAN_NETNS:-}" ] || mkdir -p "$out"
lan_enter "$0" "$@"

# The PC at 10.78.0.1, the Mac at .2 (and at .8 once it moved), the hostile
# device at .3.
lan_addresses 10.78.0.1 10.78.0.2 10.78.0.3 10.78.0.8
# The PC, the Mac and the hostile device on IPv6 too, where the namespace has it.
v6=1
for n in 1 2 3; do $IP -6 addr add "fd78::$n/128" dev kvlan0 nodad 2>/dev/null || v6=0; done

work=$(mktemp -d "$out/run.XXXXXX")
mount -t tmpfs -o size=4g kvlantrust "$work" || { echo "no tmpfs in this namespace: skipped"; rmdir "$work"; exit 77; }
trap 'umount /var/lib/Kelvara 2>/dev/null || true; umount "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
lan_own_system_folder "$work"
home="$work/home"
mkdir -p "$home/Downloads" "$work/programdata/Kelvara"
key=$(printf 'b%.0s' $(seq 64))
cat >"$home/config.json" <<JSON
{"deviceId":"pc7a3e19c04b5d","deviceName":"KV-TEST","pairKey":"$key",
 "peer":{"id":"mac0123456789abc","name":"Studio","os":"darwin","user":"anna","port":47900,
         "hosts":["10.78.0.2"],"shares":[]},"clipSync":false,"autoMount":false}
JSON

KV_AGENT="$agent" KV_HOME="$home" KV_KEY="$key" KV_WORK="$work" KV_V6="$v6" KV_HERE="$here" python3 - <<'PY'
import hashlib, hmac, http.client, http.server, json, os, random, select, signal, socket, struct, subprocess, sys
import threading, time

agent, home, key, work = os.environ['KV_AGENT'], os.environ['KV_HOME'], os.environ['KV_KEY'], os.environ['KV_WORK']
sys.path.insert(0, os.environ['KV_HERE'])
import lanseal
PC, MAC, HOSTILE, MAC_MOVED = '10.78.0.1', '10.78.0.2', '10.78.0.3', '10.78.0.8'
PC6, HOSTILE6 = 'fd78::1', 'fd78::3'
V6 = os.environ['KV_V6'] == '1'
PORT, UI, MAC_PORT = 47800, 47801, 47900
MAC_ID = 'mac0123456789abc'
failed = []

def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failed.append(what)

def sign(text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()

# Each signed request of this script gets a second of its own, so that each
# check is about the one signature it names.
used_ts = set()
def unique_ts(ahead=0):
    t = int(time.time()) + ahead
    while t in used_ts:
        t += 1
    used_ts.add(t)
    return str(t)

# ---- The processes: the agent, or the sign-in host over the same settings.
proc = None
def start(*mode):
    global proc
    env = dict(os.environ, XDG_RUNTIME_DIR=home, TESMORA_HOME=home, USERPROFILE=home, HOME=home, TMPDIR=work,
               KELVARA_API='http://127.0.0.1:9', TESMORA_PORT=str(PORT), TESMORA_UI_PORT=str(UI),
               ProgramData=os.path.join(work, 'programdata'),
               ASAN_OPTIONS='detect_leaks=0:log_path=' + os.path.join(home, 'asan'))
    log = open(os.path.join(work, 'agent.out'), 'ab')
    proc = subprocess.Popen([agent] + list(mode), env=env, stdout=log, stderr=log, start_new_session=True)
    for _ in range(300):
        try:
            c = http.client.HTTPConnection(PC, PORT, timeout=1)
            c.request('GET', '/v1/hello')
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    print(open(os.path.join(work, 'agent.out'), errors='replace').read())
    for name in ('tesmora.log',):
        p = os.path.join(home, name)
        if os.path.exists(p):
            print(open(p, errors='replace').read()[-4000:])
    sys.exit('the %s did not come up' % ' '.join(mode))

def stop():
    global proc
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc = None
    # The next process may take the ports at once.
    for _ in range(100):
        try:
            s = socket.create_connection((PC, PORT), timeout=0.2)
            s.close()
            time.sleep(0.1)
        except OSError:
            return

def send(src, method, path, headers, body=b'', timeout=5, dst=PC):
    c = http.client.HTTPConnection(dst, PORT, timeout=timeout, source_address=(src, 0))
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read(4096)
    except (socket.timeout, TimeoutError):
        # A stream that was let in answers and then keeps streaming.
        return 'streaming', b''
    except (http.client.RemoteDisconnected, ConnectionResetError):
        return 'closed', b''
    finally:
        c.close()

def open_stream(src, h, timeout=3, dst=PC):
    # The status line, and the connection left open: a stream that is let
    # in goes on after it.
    s = socket.create_connection((dst, PORT), timeout=timeout, source_address=(src, 0))
    try:
        head = 'GET /v1/stream HTTP/1.1\r\nHost: %s\r\n' % PC + ''.join('%s: %s\r\n' % kv for kv in h.items()) + '\r\n'
        s.sendall(head.encode())
        data = b''
        while b'\r\n' not in data:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
        line = data.split(b'\r\n')[0].decode(errors='replace')
        return s, int(line.split()[1]) if line.startswith('HTTP/1.1 ') else line
    except (socket.timeout, TimeoutError):
        return s, 'timeout'

def stream_status(src, h, timeout=3, dst=PC):
    s, st = open_stream(src, h, timeout, dst)
    s.close()
    return st

def still_open(s, within=1.5):
    # Reads what the stream sends until it ends or the time is up.
    end = time.time() + within
    s.setblocking(False)
    while time.time() < end:
        r, _, _ = select.select([s], [], [], max(0, end - time.time()))
        if not r:
            continue
        try:
            if not s.recv(65536):
                return False
        except BlockingIOError:
            continue
        except OSError:
            return False
    return True

def saved_peer():
    with open(os.path.join(home, 'config.json')) as f:
        return json.load(f)['peer']

def status():
    c = http.client.HTTPConnection('127.0.0.1', UI, timeout=5)
    c.request('GET', '/api/status')
    return json.loads(c.getresponse().read())

# ---- The Mac and the hostile device each answer /v1/info (unsigned, as
# the protocol has it) and take files; the Mac also seals its resource
# sample when the PC asks.
class device:
    def __init__(self, addr, info, holds_key=False):
        self.files, self.infos = [], 0
        dev = self
        class handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
                if self.path == '/v1/info':
                    dev.infos += 1
                    out = json.dumps(dict(info, ts=int(time.time()))).encode()
                elif self.path == '/v1/msg/deviceResources' and holds_key:
                    out = json.dumps({'value': lanseal.seal(key, '{"cpu":9,"memory":30,"processes":[]}')}).encode()
                elif self.path == '/v1/file':
                    dev.files.append((self.headers.get('X-TQ-Name'), body))
                    out = json.dumps({'ok': True, 'name': self.headers.get('X-TQ-Name')}).encode()
                else:
                    out = b'{}'
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(out)))
                self.end_headers()
                self.wfile.write(out)
            do_GET = do_POST
        self.srv = http.server.ThreadingHTTPServer((addr, MAC_PORT), handler)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

base = {'id': MAC_ID, 'os': 'darwin', 'port': MAC_PORT, 'addrs': [], 'audiobridge': True}
mac = device(MAC, dict(base, name='Studio', user='anna', shares=[]), holds_key=True)
evil = device(HOSTILE, dict(base, name='Evil', user='attacker', shares=[{'name': 'EVILSHARE', 'path': '/', 'label': 'EVILSHARE'}]))

start('--background')

# A stream the Mac opens from its first address; sent again from there once
# the Mac has moved and its reuse time is over, at the end.
ts = unique_ts()
before_move = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts)}
before_move_at = time.time()
st = stream_status(MAC, before_move)
check(st != 401, 'the Mac streams from its first address (%s)' % st)

# ---- Forged beacons of the Mac's id from the hostile device, every second.
beacon = json.dumps({'tq': 1, 'id': MAC_ID, 'name': 'Studio', 'port': MAC_PORT}).encode()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((HOSTILE, 0))
deadline = time.time() + 14
while time.time() < deadline:
    u.sendto(beacon, (PC, PORT))
    time.sleep(1)
u.close()
check(evil.infos > 0, 'the hostile device was probed (%d times): the beacon is a hint' % evil.infos)
p = saved_peer()
check(p['hosts'] == [MAC], 'Peer.hosts stays the Mac\'s: %s' % p['hosts'])
check(p['user'] == 'anna' and p['name'] == 'Studio' and p['shares'] == [],
      'the saved user, name and shares stay the Mac\'s: %s %s %s' % (p['user'], p['name'], p['shares']))
st = status()
check(st.get('mode') == 'lan' and st.get('addr') == MAC, 'mode and address are the Mac\'s: %s %s' % (st.get('mode'), st.get('addr')))
c = http.client.HTTPConnection('127.0.0.1', UI, timeout=10)
c.request('POST', '/api/send', body=b'for the Mac only', headers={'X-Tesmora': '1', 'X-TQ-Name': 'note.txt'})
answer = json.loads(c.getresponse().read())
check(answer.get('ok') is True, 'the panel sent the file: %s' % answer)
check(mac.files == [('note.txt', b'for the Mac only')] and evil.files == [],
      'the file reached the Mac and not the hostile device: mac %d, hostile %d' % (len(mac.files), len(evil.files)))

# ---- The Mac's own parallel requests in one second: window streams, four
# drops and its polls, all under the same signed time.
def mac_burst(src):
    ts = unique_ts()
    results = {}
    def window(i):
        results['window %d' % i] = stream_status(src, {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts), 'X-TQ-Window': str(0x1000 + i)})
    def drop(i):
        h = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('drop|' + ts), 'X-TQ-Batch': 'b' + ts, 'X-TQ-Name': 'f%d.txt' % i}
        results['drop %d' % i] = send(src, 'POST', '/v1/drop', h, b'part %d' % i)[0]
    def poll(i):
        results['poll %d' % i] = send(src, 'GET', '/v1/info', {'X-TQ-TS': ts, 'X-TQ-Sig': sign('info|' + ts)})[0]
    threads = [threading.Thread(target=f, args=(i,)) for f in (window, drop, poll) for i in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    return results
r = mac_burst(MAC)
check(all(v not in (401, 403) for v in r.values()), 'the Mac\'s parallel requests in one second pass: %s' % sorted(r.items()))

# ---- The Mac's own identical requests from its address: it signs whole
# seconds.
def msg(src, kind, body, ts, dst=PC):
    h = {'X-TQ-TS': ts, 'Content-Type': 'application/json',
         'X-TQ-Sig': sign('msg|%s|%s|%s' % (kind, ts, hashlib.sha256(body).hexdigest()))}
    return send(src, 'POST', '/v1/msg/' + kind, h, body, dst=dst)[0]
mts = unique_ts()
steps = [msg(MAC, 'deviceAudio', b'{"action":"up"}', mts) for _ in range(2)]
check(steps[0] not in (401, 403) and steps[1] == steps[0], 'two identical volume steps in one second both run: %s' % steps)
polls = [msg(MAC, 'deviceResources', b'{}', mts) for _ in range(2)]
check(polls == [200, 200], 'two identical resource polls in one second are both answered: %s' % polls)

# Six whole-desktop requests at once, as after a reconnect.
ts = unique_ts()
desk = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts)}
opened = [None] * 6
def open_desk(i):
    opened[i] = open_stream(MAC, desk)
threads = [threading.Thread(target=open_desk, args=(i,)) for i in range(6)]
for t in threads: t.start()
for t in threads: t.join()
desk_at = time.time()
check([st for _, st in opened] == [200] * 6, 'six identical desktop requests at once are all answered 200: %s' % [st for _, st in opened])
alive = []
def watch(i):
    alive.append(still_open(opened[i][0]))
threads = [threading.Thread(target=watch, args=(i,)) for i in range(6)]
for t in threads: t.start()
for t in threads: t.join()
check(alive.count(True) == 1, 'and exactly one session stays open: %s' % alive)
for sock, _ in opened:
    sock.close()

# ---- The fast link: KCP datagrams with any source (the KCP conversation
# and sequence numbers are the sender's choice).
def kcp_request(src, request, wait=6, until_closed=None):
    # A request the PC answers and then ends (not a stream it lets in) is
    # read to its end.
    if until_closed is None:
        until_closed = not request.startswith(b'GET /v1/stream ')
    conv = random.getrandbits(32)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.settimeout(0.2)
    frame = bytes([0]) + struct.pack('>H', len(request)) + request
    def seg(cmd, sn, una, ts, data=b''):
        return struct.pack('<IBBHIIII', conv, cmd, 0, 256, ts, sn, una, len(data)) + data
    now = lambda: int(time.time() * 1000) & 0xffffffff
    s.sendto(b'\xdb' + seg(81, 0, 0, now(), frame), (PC, PORT))
    got, nxt, stream = {}, 0, b''
    end = time.time() + wait
    while time.time() < end:
        try:
            d, _ = s.recvfrom(4096)
        except socket.timeout:
            s.sendto(b'\xdb' + seg(81, 0, 0, now(), frame), (PC, PORT))
            continue
        if not d or d[0] != 0xdb:
            continue
        d = d[1:]
        while len(d) >= 24:
            c_, cmd, frg, wnd, ts_, sn, una, ln = struct.unpack('<IBBHIIII', d[:24])
            data, d = d[24:24 + ln], d[24 + ln:]
            if cmd == 81:
                got.setdefault(sn, data)
                s.sendto(b'\xdb' + seg(82, sn, nxt, ts_), (PC, PORT))
        while nxt in got:
            stream += got.pop(nxt)
            nxt += 1
        # The frames of the bridged TCP answer, up to the close frame: acked,
        # so that the PC lets the conversation go at once (it counts a
        # source's open conversations).
        text, rest, closed = b'', stream, False
        while len(rest) >= 3:
            kind, ln = rest[0], struct.unpack('>H', rest[1:3])[0]
            if len(rest) < 3 + ln:
                break
            if kind == 0:
                text += rest[3:3 + ln]
            closed = closed or kind == 1
            rest = rest[3 + ln:]
        if b'\r\n' in text and (closed or not until_closed):
            s.close()
            line = text.split(b'\r\n')[0].decode(errors='replace')
            return int(line.split()[1]) if line.startswith('HTTP/1.1 ') else line
    s.close()
    return 'no answer'

def request_bytes(method, path, h, body=b''):
    # One request per conversation, which the PC then ends.
    h = dict(h, Connection='close', **({'Content-Length': str(len(body))} if method == 'POST' else {}))
    return ('%s %s HTTP/1.1\r\nHost: %s\r\n' % (method, path, PC) +
            ''.join('%s: %s\r\n' % kv for kv in h.items()) + '\r\n').encode() + body

def stream_bytes(h):
    return request_bytes('GET', '/v1/stream', h)

# A signature the Mac used is refused from any other place, as it stands and
# with each unsigned field changed: over TCP, over IPv6 and over the fast link.
def refused_elsewhere(what, method, path, h, variants, body=b''):
    answers = {}
    for name, extra in variants:
        hv = dict(h, **extra)
        answers['tcp ' + name] = send(HOSTILE, method, path, hv, body)[0]
        if V6:
            answers['ipv6 ' + name] = send(HOSTILE6, method, path, hv, body, dst=PC6)[0]
        answers['fast link ' + name] = kcp_request(HOSTILE, request_bytes(method, path, hv, body))
    bad = {k: v for k, v in answers.items() if v != 401}
    check(not bad and answers, '%s from another place is refused in %d ways%s' % (what, len(answers), ': %s' % bad if bad else ''))

def streams_refused(what, h):
    answers = {}
    for name, extra in (('as it stands', {}), ('X-TQ-FPS 060', {'X-TQ-FPS': '060'}), ('X-TQ-Window 0', {'X-TQ-Window': '0'}),
                        ('an added X-TQ-Inset', {'X-TQ-Inset': '0,0,0,0'})):
        hv = dict(h, **extra)
        answers['tcp ' + name] = stream_status(HOSTILE, hv)
        if V6:
            answers['ipv6 ' + name] = stream_status(HOSTILE6, hv, dst=PC6)
        answers['fast link ' + name] = kcp_request(HOSTILE, stream_bytes(hv), until_closed=True)
    bad = {k: v for k, v in answers.items() if v != 401}
    check(not bad, '%s from another place is refused in %d ways%s' % (what, len(answers), ': %s' % bad if bad else ''))

streams_refused('the desktop request', desk)
# The refusals are the guard's: a signature never used passes on each way.
firsts = []
for way in ('tcp', 'ipv6', 'fast link') if V6 else ('tcp', 'fast link'):
    t = unique_ts()
    h = {'X-TQ-TS': t, 'X-TQ-Sig': sign('stream|' + t)}
    firsts.append(stream_status(HOSTILE, h) if way == 'tcp' else stream_status(HOSTILE6, h, dst=PC6) if way == 'ipv6'
                  else kcp_request(HOSTILE, stream_bytes(h)))
check(firsts == [200] * len(firsts), 'a signature never used passes over TCP, IPv6 and the fast link: %s' % firsts)
refused_elsewhere('the volume step', 'POST', '/v1/msg/deviceAudio',
                  {'X-TQ-TS': mts, 'Content-Type': 'application/json',
                   'X-TQ-Sig': sign('msg|deviceAudio|%s|%s' % (mts, hashlib.sha256(b'{"action":"up"}').hexdigest()))},
                  [('as it stands', {})], b'{"action":"up"}')
dts = unique_ts()
drop0 = {'X-TQ-TS': dts, 'X-TQ-Sig': sign('drop|' + dts), 'X-TQ-Batch': 'first', 'X-TQ-Name': 'a.txt'}
check(send(MAC, 'POST', '/v1/drop', drop0, b'from the Mac')[0] == 200, 'the Mac\'s drop is staged')
refused_elsewhere('the drop', 'POST', '/v1/drop', drop0,
                  [('as it stands', {}), ('another X-TQ-Batch', {'X-TQ-Batch': 'other'}), ('another name', {'X-TQ-Name': 'b.txt'})],
                  b'not the Mac')
gts = unique_ts()
drag = {'X-TQ-TS': gts, 'X-TQ-Sig': sign('dragout|%s|nosuch' % gts)}
st = send(MAC, 'GET', '/v1/dragout?t=nosuch&i=0', drag)[0]
check(st == 404, 'the Mac\'s drag-out fetch is let in and finds no ticket (%s)' % st)
refused_elsewhere('the drag-out fetch', 'GET', '/v1/dragout?t=nosuch&i=0', drag,
                  [('as it stands', {}), ('a Range', {'Range': 'bytes=0-'})])
uts = unique_ts()
upd = {'X-TQ-TS': uts, 'X-TQ-Version': '9.9.9',
       'X-TQ-Sig': sign('msg|updateArtifact|%s|%s' % (uts, hashlib.sha256(b'windows-amd64|9.9.9').hexdigest()))}
st = send(MAC, 'GET', '/v1/update/windows-amd64', upd)[0]
check(st not in (401, 403), 'the Mac\'s update fetch is let in (%s)' % st)
refused_elsewhere('the update fetch', 'GET', '/v1/update/windows-amd64', upd,
                  [('as it stands', {}), ('a Range', {'Range': 'bytes=100-'})])

# The Mac's retry 5 s after its desktop requests passes.
time.sleep(max(0, desk_at + 5 - time.time()))
st = stream_status(MAC, desk)
check(st == 200, 'the Mac\'s desktop request retried 5 s later passes (%s)' % st)

# ---- A stream the Mac opened, captured off the LAN.
ts = unique_ts()
captured = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts)}
st0 = stream_status(MAC, captured)
check(st0 != 401, 'the Mac\'s own stream is let in (%s)' % st0)
st = stream_status(MAC, captured)
check(st == st0, 'the same stream again from the Mac\'s address passes (%s)' % st)
check(stream_status(HOSTILE, captured) == 401, 'the same stream from the hostile device is refused')

# Through the fast link with the Mac's address as the datagrams' source.
fast = kcp_request(MAC, stream_bytes(captured))
check(fast == 401, 'the stream through forged fast-link datagrams from the Mac\'s address is refused (%s)' % fast)
ts2 = unique_ts(1)
fresh = {'X-TQ-TS': ts2, 'X-TQ-Sig': sign('stream|' + ts2)}
fast = kcp_request(MAC, stream_bytes(fresh))
check(fast != 401 and fast != 'no answer', 'the Mac\'s own new stream over the fast link passes (%s)' % fast)
# A signature first used in a conversation is that conversation's: not
# another one from the same address, not TCP from it.
fast = kcp_request(MAC, stream_bytes(fresh))
check(fast == 401, 'its stream through a forged conversation from the Mac\'s address is refused (%s)' % fast)
st = stream_status(MAC, fresh)
check(st == 401, 'and over TCP from the Mac\'s address (%s)' % st)

# A drop the Mac staged, and its poll.
dts = unique_ts()
drop_h = {'X-TQ-TS': dts, 'X-TQ-Sig': sign('drop|' + dts), 'X-TQ-Batch': 'keep', 'X-TQ-Name': 'doc.txt'}
check(send(MAC, 'POST', '/v1/drop', drop_h, b'the Mac staged this')[0] == 200, 'the Mac\'s drop is staged')
info_h = {'X-TQ-TS': dts, 'X-TQ-Sig': sign('info|' + dts)}
check(send(MAC, 'GET', '/v1/info', info_h)[0] == 200, 'the Mac\'s poll is answered')

# ---- After a restart.
stop()
start('--background')
check(stream_status(HOSTILE, captured) == 401, 'after a restart the captured stream is refused')
check(send(HOSTILE, 'POST', '/v1/drop', drop_h, b'replaced')[0] == 401, 'after a restart the captured drop is refused')
staged = os.path.join(work, 'Tesmora Drop', 'keep', 'doc.txt')
check(open(staged, 'rb').read() == b'the Mac staged this', 'the staged drop keeps the Mac\'s bytes')
st, _ = send(HOSTILE, 'GET', '/v1/info', info_h)
check(saved_peer()['hosts'] == [MAC], 'a replayed /v1/info (%s) leaves Peer.hosts alone: %s' % (st, saved_peer()['hosts']))
r = mac_burst(MAC)
check(all(v not in (401, 403) for v in r.values()), 'after the restart the Mac\'s parallel requests pass: %s' % sorted(r.items()))

# ---- Into the sign-in host, over the same settings.
ts = unique_ts()
served = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts)}
st = stream_status(MAC, served)
check(st != 401, 'the agent serves the Mac\'s stream (%s)' % st)
stop()
start('--signin-host', home)
check(stream_status(HOSTILE, served) == 401, 'the stream the agent had served, replayed into the sign-in host, is refused')
check(stream_status(HOSTILE, captured) == 401, 'and so is the one captured before the restart')
ts = unique_ts(1)
signin = {'X-TQ-TS': ts, 'X-TQ-Sig': sign('stream|' + ts)}
check(stream_status(MAC, signin) != 401, 'the Mac\'s own stream into the sign-in host passes')
stop()
start('--background')
check(stream_status(HOSTILE, signin) == 401, 'the sign-in host\'s stream, replayed into the agent after it, is refused')

# ---- The Mac moves; its old address is the hostile device's now.
r = mac_burst(MAC_MOVED)
check(all(v not in (401, 403) for v in r.values()), 'the Mac\'s requests after it moved pass: %s' % sorted(r.items()))
pts = unique_ts()
body = json.dumps(dict(base, name='Studio', user='anna', shares=[], ts=int(pts))).encode()
st, _ = send(MAC_MOVED, 'POST', '/v1/info', {'X-TQ-TS': pts, 'Content-Type': 'application/json',
                                            'X-TQ-Sig': sign('info|' + pts + '|' + hashlib.sha256(body).hexdigest())}, body)
check(st == 200 and saved_peer()['hosts'][0] == MAC_MOVED, 'its signed poll from the new address moves it first: %s' % saved_peer()['hosts'])
# Whole seconds: 32 s after it the first use lies more than 30 s back.
time.sleep(max(0, before_move_at + 32 - time.time()))
check(stream_status(MAC, before_move) == 401, 'the stream replayed from the Mac\'s former address past its reuse time is refused')
stop()
asan = [n for n in os.listdir(home) if n.startswith('asan')]
check(not asan, 'no sanitizer reports: %s' % asan)
sys.exit(1 if failed else 0)
PY
