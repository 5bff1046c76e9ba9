#!/usr/bin/env bash
# An address is the Mac's only once it proves itself now. The real agent,
# its paired Mac and a hostile device on addresses of a veth LAN (and a
# Tailscale address) in a network namespace of their own:
#  - the Mac moved to a new LAN address, answering without "cred" and never
#    calling the PC, is found within one pass after its first beacon, and
#    files reach it, while a device that took its former address, handing
#    back the PC's own "cred", gets nothing and changes nothing saved;
#  - with the Mac asleep, that device, replaying what it heard (a "cred"
#    the Mac sent, the Mac's sealed samples, the PC's own), gets no file;
#  - after a restart, the Mac reachable only on a Tailscale address is
#    found by the scan and files reach it.
#
#   lan_proof.sh AGENT BUILD_DIR
set -euo pipefail
agent=$(realpath "$1")
out=$(realpath -m "$2")/lanproof
here=$(dirname "$(realpath "$0")")
. "$(dirname "$(realpath "$0")")/lan_netns.sh"

[ -n "${KELVARA_LAN_NETNS:-}" ] || mkdir -p "$out"
lan_enter "$0" "$@"

# The PC at 10.79.0.1, the Mac at .2 and later at .8, then only at its
# Tailscale address 100.90.0.5.
lan_addresses 10.79.0.1 10.79.0.2 10.79.0.8 100.90.0.5

work=$(mktemp -d "$out/run.XXXXXX")
mount -t tmpfs -o size=1g kvlanproof "$work" || { echo "no tmpfs in this namespace: skipped"; rmdir "$work"; exit 77; }
trap 'umount /var/lib/Kelvara 2>/dev/null || true; umount "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
lan_own_system_folder "$work"
home="$work/home"
mkdir -p "$home/Downloads" "$work/programdata/Kelvara" "$work/bin"
key=$(printf 'c%.0s' $(seq 64))
cat >"$home/config.json" <<JSON
{"deviceId":"pc7a3e19c04b5d","deviceName":"KV-TEST","pairKey":"$key",
 "peer":{"id":"mac0123456789abc","name":"Studio","os":"darwin","user":"anna","port":47900,
         "hosts":["10.79.0.2"],"shares":[]},"clipSync":false,"autoMount":false}
JSON
# Tailscale as its tool reports it: the Mac online at its Tailscale address.
cat >"$work/bin/tailscale" <<'SH'
#!/bin/sh
echo '{"BackendState":"Running","Self":{"TailscaleIPs":["100.90.0.1"]},"Peer":{"mac":{"Online":true,"TailscaleIPs":["100.90.0.5"]}}}'
SH
chmod +x "$work/bin/tailscale"

KV_AGENT="$agent" KV_HOME="$home" KV_KEY="$key" KV_WORK="$work" KV_HERE="$here" python3 - <<'PY'
import hashlib, hmac, http.client, http.server, json, os, signal, socket, subprocess, sys, threading, time

agent, home, key, work = os.environ['KV_AGENT'], os.environ['KV_HOME'], os.environ['KV_KEY'], os.environ['KV_WORK']
sys.path.insert(0, os.environ['KV_HERE'])
import lanseal

PC, OLD, MOVED, TS = '10.79.0.1', '10.79.0.2', '10.79.0.8', '100.90.0.5'
PORT, UI, MAC_PORT = 47800, 47801, 47900
MAC_ID = 'mac0123456789abc'
failed = []

def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failed.append(what)

def sign(text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()

def msg_sig(kind, ts, body):
    return sign('msg|' + kind + '|' + ts + '|' + hashlib.sha256(body).hexdigest())

# The PC's own sharing account, as its set-up leaves it.
lanseal.protect_file(home, 'share-cred.bin', 'tesmora\npc-share-pass')

proc = None
def start():
    global proc
    env = dict(os.environ, XDG_RUNTIME_DIR=home, TESMORA_HOME=home, USERPROFILE=home, HOME=home, TMPDIR=work,
               KELVARA_API='http://127.0.0.1:9', TESMORA_PORT=str(PORT), TESMORA_UI_PORT=str(UI),
               PATH=os.path.join(work, 'bin') + ':' + os.environ.get('PATH', ''),
               ProgramData=os.path.join(work, 'programdata'),
               ASAN_OPTIONS='detect_leaks=0:log_path=' + os.path.join(home, 'asan'))
    log = open(os.path.join(work, 'agent.out'), 'ab')
    proc = subprocess.Popen([agent, '--background'], env=env, stdout=log, stderr=log, start_new_session=True)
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
    sys.exit('the agent did not come up')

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
    for _ in range(100):
        try:
            socket.create_connection((PC, PORT), timeout=0.2).close()
            time.sleep(0.1)
        except OSError:
            return

def saved_peer():
    with open(os.path.join(home, 'config.json')) as f:
        return json.load(f)['peer']

def status():
    c = http.client.HTTPConnection('127.0.0.1', UI, timeout=5)
    c.request('GET', '/api/status')
    return json.loads(c.getresponse().read())

def wait_for(pred, limit=30):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False

def send_file(name, body):
    c = http.client.HTTPConnection('127.0.0.1', UI, timeout=15)
    c.request('POST', '/api/send', body=body, headers={'X-Tesmora': '1', 'X-TQ-Name': name})
    return json.loads(c.getresponse().read())

def beacon(src):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((src, 0))
    u.sendto(json.dumps({'tq': 1, 'id': MAC_ID, 'name': 'Studio', 'port': MAC_PORT}).encode(), (PC, PORT))
    u.close()

SAMPLE = json.dumps({'cpu': 12.5, 'memory': 40.1, 'processes': [], 'host': 'Studio.local', 'os': 'macOS 14.5'})
heard = {'samples': [], 'pc_cred': None, 'mac_cred': None}  # what a listener on the LAN picks up

# The Mac (holding the pair key) or a device that answers for the Mac's id.
# Each answers /v1/info unsigned, as the protocol has it, and takes files.
class device:
    def __init__(self, addr, info, mac, proofs=None):
        self.files, self.infos, self.proofs = [], 0, 0
        dev = self
        class handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
                status = 200
                if self.path == '/v1/info':
                    dev.infos += 1
                    try:
                        cred = json.loads(body).get('cred')
                    except ValueError:
                        cred = None
                    if cred:
                        heard['pc_cred'] = cred
                    answer = dict(info, ts=int(time.time()))
                    if callable(answer.get('cred')):
                        answer['cred'] = answer['cred']()
                    out = json.dumps(answer).encode()
                elif self.path == '/v1/msg/deviceResources':
                    dev.proofs += 1
                    ts = self.headers.get('X-TQ-TS', '')
                    if mac and hmac.compare_digest(self.headers.get('X-TQ-Sig', ''), msg_sig('deviceResources', ts, body)):
                        sealed = lanseal.seal(key, SAMPLE)
                        heard['samples'].append(sealed)
                        out = json.dumps({'value': sealed}).encode()
                    elif proofs:
                        out = proofs[(dev.proofs - 1) % len(proofs)]().encode()
                    else:
                        status, out = 404, b'404 page not found\n'
                elif self.path == '/v1/file':
                    dev.files.append((self.headers.get('X-TQ-Name'), body))
                    out = json.dumps({'ok': True, 'name': self.headers.get('X-TQ-Name')}).encode()
                elif self.path == '/v1/hello':
                    out = json.dumps({'app': 'tesmora', 'id': MAC_ID, 'name': info['name'], 'os': 'darwin', 'pairing': False}).encode()
                else:
                    out = b'{"ok":true}'
                self.send_response(status)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(out)))
                self.end_headers()
                self.wfile.write(out)
            do_GET = do_POST
        self.srv = http.server.ThreadingHTTPServer((addr, MAC_PORT), handler)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()
    def close(self):
        self.srv.shutdown()
        self.srv.server_close()

base = {'id': MAC_ID, 'os': 'darwin', 'port': MAC_PORT, 'addrs': [], 'audiobridge': True}
mac_info = dict(base, name='Studio', user='anna', shares=[])
evil_info = dict(base, name='Evil', user='attacker', shares=[{'name': 'EVILSHARE', 'path': '/', 'label': 'EVILSHARE'}])
def online(addr):
    return lambda: (lambda s: s.get('addr') == addr and s.get('mode') in ('lan', 'tailscale'))(status())

# ---- The Mac at its first address, handing over its sharing account once.
def mac_cred():
    heard['mac_cred'] = lanseal.seal_cred(key, 'anna', 'mac-pass')
    return heard['mac_cred']
mac = device(OLD, dict(mac_info, cred=mac_cred), True)
start()
check(wait_for(online(OLD)), 'the Mac is found at its address by its sealed sample: %s' % status().get('probeErr'))
check(mac.proofs == 1, 'it was asked once (%d)' % mac.proofs)
check(heard['pc_cred'] and heard['mac_cred'] and heard['samples'], 'the LAN heard the PC\'s cred, the Mac\'s cred and a sample')
# The PC's own sealed sample, as it answers the Mac.
ts = str(int(time.time()))
c = http.client.HTTPConnection(PC, PORT, timeout=5, source_address=(OLD, 0))
c.request('POST', '/v1/msg/deviceResources', body=b'{}', headers={'X-TQ-TS': ts, 'X-TQ-Sig': msg_sig('deviceResources', ts, b'{}')})
pc_sample = c.getresponse().read().decode()
check(json.loads(pc_sample).get('value'), 'the PC answers the Mac with its own sealed sample')

# ---- The Mac moves to .8; a device takes .2 and hands back the PC's own
# cred, the PC's own sealed sample and the Mac's earlier one.
mac.close()
check(wait_for(lambda: status().get('mode') == 'offline'), 'the PC notices the Mac has left its address')
replays = [lambda: pc_sample, lambda: json.dumps({'value': heard['samples'][0]})]
evil = device(OLD, dict(evil_info, cred=lambda: heard['pc_cred']), False, replays)
check(wait_for(lambda: status().get('mode') == 'offline' and evil.infos >= 2), 'the device on the Mac\'s former address is not the Mac')
before = saved_peer()
mac = device(MOVED, mac_info, True)
n0 = evil.infos
beacon(MOVED)
found = wait_for(online(MOVED))
# A pass that finds nothing probes twice (before and after the Tailscale
# scan): the pass under way when the beacon came, and the one it wakes.
check(found and evil.infos - n0 <= 3, 'the moved Mac is found within one pass after its first beacon (%d probes of .2)' % (evil.infos - n0))
answer = send_file('note.txt', b'for the Mac only')
check(answer.get('ok') is True and mac.files == [('note.txt', b'for the Mac only')] and evil.files == [],
      'the file reaches the moved Mac and not the device: %s, mac %d, device %d' % (answer, len(mac.files), len(evil.files)))
p = saved_peer()
check(p['hosts'] == [MOVED, OLD] and p['user'] == 'anna' and p['name'] == 'Studio' and p['shares'] == [],
      'the saved peer is the Mac\'s: %s %s %s' % (p['hosts'], p['user'], p['shares']))
check(before['user'] == 'anna' and before['shares'] == [] and before['hosts'] == [OLD], 'and the device changed nothing before: %s' % before)

# ---- The Mac asleep: the device on its former address beacons and
# replays all it heard, the Mac's cred included.
mac.close()
evil.close()
evil = device(OLD, dict(evil_info, cred=lambda: heard['mac_cred']), False, replays)
stopping = threading.Event()
def beacons():
    while not stopping.is_set():
        beacon(OLD)
        stopping.wait(1)
t = threading.Thread(target=beacons)
t.start()
check(wait_for(lambda: evil.infos >= 3 and status().get('mode') == 'offline'), 'with the Mac asleep the PC is offline')
answer = send_file('late.txt', b'not for the device')
check(answer.get('ok') is not True and evil.files == [], 'no file reaches the device: %s, %d' % (answer, len(evil.files)))
p = saved_peer()
check(p['hosts'] == [MOVED, OLD] and p['user'] == 'anna' and p['shares'] == [], 'the saved peer stays the Mac\'s: %s' % p)
stopping.set()
t.join()

# ---- After a restart the device still replays; the Mac answers only at
# its Tailscale address and never calls.
stop()
evil.close()
evil = device(OLD, dict(evil_info, cred=lambda: heard['mac_cred']), False, [lambda: json.dumps({'value': heard['samples'][0]})])
mac = device(TS, mac_info, True)
start()
check(wait_for(online(TS)), 'the Mac on Tailscale is found by the scan: %s' % status().get('probeErr'))
check(status().get('mode') == 'tailscale', 'in Tailscale mode')
answer = send_file('ts.txt', b'over tailscale')
check(answer.get('ok') is True and mac.files == [('ts.txt', b'over tailscale')] and evil.files == [],
      'the file reaches the Mac on Tailscale: %s' % answer)
check(saved_peer()['hosts'][0] == TS, 'its address is saved first: %s' % saved_peer()['hosts'])
check(evil.proofs >= 1, 'the device replayed a sample the PC saw before it restarted (%d times)' % evil.proofs)
stop()
asan = [n for n in os.listdir(home) if n.startswith('asan')]
check(not asan, 'no sanitizer reports: %s' % asan)
sys.exit(1 if failed else 0)
PY
