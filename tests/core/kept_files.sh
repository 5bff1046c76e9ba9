#!/usr/bin/env bash
# Nothing the user kept is lost. The real agent, paired as the Mac pairs,
# with its settings folder on a tiny volume of its own and its downloads on
# another (a mount namespace, and a network namespace so it broadcasts to
# no one):
#  - killed inside each step of a save of config.json and secret.bin, it
#    restarts with the pairing and a saved password;
#  - on a full disk a pairing answers the Mac 500 "not saved", a password
#    and a switch answer the page's words, and after a restart the old
#    pairing and password still work;
#  - config.json damaged at its first byte is copied aside and logged;
#  - part files of a transfer cut off by a kill are gone after the restart,
#    and the file sent again keeps its name.
#
#   kept_files.sh AGENT BUILD_DIR
set -euo pipefail
agent=$(realpath "$1")
out=$(realpath -m "$2")/keptfiles

if [ -z "${KELVARA_KEPT_NS:-}" ]; then
  mkdir -p "$out"
  NS=(-n -m)
  [ "$(id -u)" = 0 ] || NS=(-r -n -m)
  exec unshare "${NS[@]}" --fork --kill-child env KELVARA_KEPT_NS=1 bash "$0" "$@"
fi

/usr/sbin/ip link set lo up
work=$(mktemp -d "$out/run.XXXXXX")
# The downloads keep the disk's reserve free; the settings fit in 1 MiB.
mount -t tmpfs -o size=4g kvkeptwork "$work" || { echo "no tmpfs in this namespace: skipped"; rmdir "$work"; exit 77; }
home="$work/home"
mkdir -p "$home" "$work/user/Downloads"
mount -t tmpfs -o size=1m kvkepthome "$home"
trap 'umount "$home" 2>/dev/null || true; umount "$work" 2>/dev/null || true; rm -rf "$work"' EXIT

KV_AGENT="$agent" KV_HOME="$home" KV_WORK="$work" python3 - <<'PY'
import atexit, glob, hashlib, hmac, http.client, json, os, signal, socket, subprocess, sys, time

agent, home, work = os.environ['KV_AGENT'], os.environ['KV_HOME'], os.environ['KV_WORK']
user = os.path.join(work, 'user')
inbox = os.path.join(user, 'Downloads', 'Kelvara')
PORT, UI, MAC_PORT = 47800, 47801, 47900
PC_ID, MAC_ID = 'pc7a3e19c04b5d00', 'mac0123456789abc'
DISK_FULL = 'The disk is full, so Kelvara could not save this.'
failed = []

def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failed.append(what)

def sha(t):
    return hashlib.sha256(t.encode()).hexdigest()

def hm(key, data):
    return hmac.new(key.encode(), data if isinstance(data, bytes) else data.encode(), hashlib.sha256).hexdigest()

key1 = sha('tesmora-pair-v1|FIRSTKEY|' + PC_ID + '|' + MAC_ID)
with open(os.path.join(home, 'config.json'), 'w') as f:
    json.dump({'deviceId': PC_ID, 'deviceName': 'KV-TEST', 'pairKey': key1,
               'peer': {'id': MAC_ID, 'name': 'Studio', 'os': 'darwin', 'user': 'anna', 'port': MAC_PORT,
                        'hosts': ['127.0.0.1'], 'shares': []},
               'clipSync': False, 'autoMount': False}, f)

proc = None
def start(extra=None, wait=True):
    global proc
    env = dict(os.environ, XDG_RUNTIME_DIR=work, TESMORA_HOME=home, USERPROFILE=user, HOME=user, TMPDIR=work,
               KELVARA_API='http://127.0.0.1:9', TESMORA_PORT=str(PORT), TESMORA_UI_PORT=str(UI),
               ProgramData=os.path.join(work, 'programdata'),
               ASAN_OPTIONS='detect_leaks=0:log_path=' + os.path.join(work, 'asan'))
    env.pop('TESMORA_TEST_KILL_SAVE', None)
    env.update(extra or {})
    log = open(os.path.join(work, 'agent.out'), 'ab')
    proc = subprocess.Popen([agent, '--background'], env=env, stdout=log, stderr=log, start_new_session=True)
    # Up when both the panel and the peer server answer.
    for _ in range(600):
        try:
            c = http.client.HTTPConnection('127.0.0.1', UI, timeout=1)
            c.request('GET', '/api/ping')
            if c.getresponse().read().strip() == b'tesmora':
                c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=1)
                c.request('GET', '/v1/hello')
                if c.getresponse().status == 200:
                    return
        except (OSError, http.client.HTTPException):
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    print(open(os.path.join(work, 'agent.out'), errors='replace').read()[-4000:])
    sys.exit('the agent did not come up')

def gone():
    # The next agent may take the ports at once.
    for _ in range(100):
        try:
            socket.create_connection(('127.0.0.1', UI), timeout=0.2).close()
            time.sleep(0.1)
        except OSError:
            return

def kill():
    global proc
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    if proc:
        proc.wait()
    proc = None
    gone()

def ended(timeout=20):
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return False
    gone()
    return True

def panel(route, values=None, timeout=10):
    c = http.client.HTTPConnection('127.0.0.1', UI, timeout=timeout)
    c.request('POST', route, body=json.dumps(values or {}), headers={'X-Tesmora': '1'})
    return json.loads(c.getresponse().read())

def status():
    c = http.client.HTTPConnection('127.0.0.1', UI, timeout=5)
    c.request('GET', '/api/status')
    return json.loads(c.getresponse().read())

def peer(method, path, headers, body=b''):
    c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=10)
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()

def info_with(key):
    ts = str(int(time.time()))
    return peer('GET', '/v1/info', {'X-TQ-TS': ts, 'X-TQ-Sig': hm(key, 'info|' + ts)})[0]

def saved():
    with open(os.path.join(home, 'config.json'), 'rb') as f:
        return json.loads(f.read())

def file_headers(key, name, nonce):
    ts = str(int(time.time()))
    return {'X-TQ-TS': ts, 'X-TQ-Nonce': nonce, 'X-TQ-Name': name,
            'X-TQ-Sig': hm(key, 'file|' + ts + '|' + nonce + '|' + name)}

# The agent goes with the test, however it ends.
atexit.register(kill)
start()
r = panel('/api/password', {'user': 'anna', 'password': 'first password'})
check(r.get('ok') is True, 'the first password is saved: %s' % r)

# ---- A kill inside each step of a save leaves a whole file.
steps = ['written', 'flushed', 'renamed', 'folderFlushed']
on = False
for step in steps:
    kill()
    start({'TESMORA_TEST_KILL_SAVE': 'config.json:' + step})
    on = not on
    try:
        panel('/api/gamemode', {'on': '1' if on else '0'}, timeout=5)
    except (OSError, http.client.HTTPException):
        pass
    check(ended(), 'config.json: the agent ended inside the save, after %s' % step)
    try:
        c = saved()
        whole = c.get('pairKey') == key1 and c.get('peer', {}).get('id') == MAC_ID
    except ValueError:
        whole = False
    check(whole, 'config.json: whole and paired after a kill after %s' % step)
for step in steps:
    kill()
    start({'TESMORA_TEST_KILL_SAVE': 'secret.bin:' + step})
    try:
        panel('/api/password', {'user': 'anna', 'password': 'pw ' + step}, timeout=5)
    except (OSError, http.client.HTTPException):
        pass
    check(ended(), 'secret.bin: the agent ended inside the save, after %s' % step)
    start()
    s = status()
    check(s.get('hasPassword') is True and s.get('loginUser') == 'anna',
          'secret.bin: a password is still saved after a kill after %s' % step)
    check(info_with(key1) == 200, 'the pairing still works after a kill after %s' % step)
    check(not glob.glob(os.path.join(home, '*.damaged-*')), 'no file read as damaged after %s' % step)
r = panel('/api/password', {'user': 'anna', 'password': 'old password'})
check(r.get('ok') is True, 'the password is saved again: %s' % r)

# ---- A full disk.
stored = saved().get('pauseWhileGaming', True)
filler = os.path.join(home, 'filler')
fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
try:
    while True:
        os.write(fd, b'\0' * 4096)
except OSError:
    pass
os.close(fd)
panel('/api/pair/start')
code = status().get('pairCode', '').replace('-', '')
check(len(code) == 8, 'a pairing code is shown: %r' % code)
body = json.dumps({'id': MAC_ID, 'name': 'Studio', 'os': 'darwin', 'user': 'anna', 'port': MAC_PORT,
                   'addrs': ['127.0.0.1'], 'shares': None, 'ts': int(time.time())}).encode()
st, answer = peer('POST', '/v1/pair', {'X-TQ-Sig': hm(sha('tesmora-code-v1|' + code), body)}, body)
check((st, answer.strip()) == (500, b'not saved'), 'pairing on a full disk answers the Mac 500 "not saved": %s %r' % (st, answer))
key2 = sha('tesmora-pair-v1|' + code + '|' + PC_ID + '|' + MAC_ID)
check(info_with(key1) == 200 and info_with(key2) == 401, 'the PC keeps the old pairing in memory')
r = panel('/api/password', {'user': 'anna', 'password': 'new password'})
check(r == {'ok': False, 'msg': DISK_FULL}, 'a password on a full disk answers the page\'s words: %s' % r)
r = panel('/api/password', {'user': 'bob', 'password': 'new password'})
check(r == {'ok': False, 'msg': DISK_FULL}, 'a password and user on a full disk answer the page\'s words: %s' % r)
r = panel('/api/gamemode', {'on': '0' if stored else '1'})
check(r == {'ok': False, 'msg': DISK_FULL}, 'a switch on a full disk answers the page\'s words: %s' % r)
s = status()
check(s.get('loginUser') == 'anna' and s.get('hasPassword') is True, 'the page still shows the old sign-in: %s' % s.get('loginUser'))
os.remove(filler)
kill()
start()
check(info_with(key1) == 200 and info_with(key2) == 401, 'after a restart the old pairing still works')
s = status()
check(s.get('loginUser') == 'anna' and s.get('hasPassword') is True, 'after a restart the old password is still saved')
check(saved().get('pauseWhileGaming', True) == stored and status().get('pauseWhileGaming', stored) == stored,
      'the switch is as it was stored')

# ---- config.json damaged at its first byte.
kill()
with open(os.path.join(home, 'config.json'), 'rb') as f:
    damaged = b'#' + f.read()[1:]
with open(os.path.join(home, 'config.json'), 'wb') as f:
    f.write(damaged)
start()
copies = glob.glob(os.path.join(home, 'config.json.damaged-*'))
check(len(copies) == 1 and open(copies[0], 'rb').read() == damaged, 'the damaged config.json is copied aside: %s' % copies)
log = open(os.path.join(home, 'tesmora.log'), errors='replace').read()
named = [l for l in log.splitlines() if copies and os.path.basename(copies[0]) in l]
check(len(named) == 1, 'one log line names the copy: %s' % named)
kill()
with open(copies[0], 'rb') as f:
    fixed = b'{' + f.read()[1:]
with open(os.path.join(home, 'config.json'), 'wb') as f:
    f.write(fixed)
start()

# ---- A transfer cut off by a kill.
nonce = 'cut' + 'n' * 20
h = file_headers(key1, 'big.bin', nonce)
s = socket.create_connection(('127.0.0.1', PORT))
s.sendall(('POST /v1/file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n' % (8 << 20) +
           ''.join('%s: %s\r\n' % kv for kv in h.items()) + '\r\n').encode())
s.sendall(b'x' * (1 << 20))
for _ in range(600):
    if glob.glob(os.path.join(inbox, '*.tesmora-part')):
        break
    time.sleep(0.1)
writing = glob.glob(os.path.join(inbox, 'big.bin.tesmora-part')) != []
if not writing:
    s.settimeout(5)
    try:
        print('the agent answered: %r' % s.recv(4096))
    except OSError as e:
        print('no answer: %s' % e)
check(writing, 'the transfer writes its part file')
kill()
s.close()
outside = os.path.join(work, 'outside.txt')
with open(outside, 'w') as f:
    f.write('not ours')
os.symlink(outside, os.path.join(inbox, 'link.tesmora-part'))
with open(os.path.join(inbox, 'kept.txt'), 'w') as f:
    f.write('a file the user keeps')
start()
left = glob.glob(os.path.join(inbox, '*.tesmora-part'))
check(left == [], 'no part file is left after the restart: %s' % left)
check(os.path.exists(outside) and os.path.exists(os.path.join(inbox, 'kept.txt')), 'nothing else was removed')
body = b'the whole file'
st, answer = peer('POST', '/v1/file', file_headers(key1, 'big.bin', 'again' + 'n' * 20), body)
check(st == 200 and json.loads(answer).get('name') == 'big.bin', 'the file sent again keeps its name: %s %r' % (st, answer))
check(open(os.path.join(inbox, 'big.bin'), 'rb').read() == body, 'and holds what was sent')

kill()
asan = glob.glob(os.path.join(work, 'asan*'))
check(not asan, 'no sanitizer report: %s' % [open(p).read()[:2000] for p in asan])
if failed:
    print(open(os.path.join(home, 'tesmora.log'), errors='replace').read()[-6000:])
    sys.exit('%d checks failed' % len(failed))
PY
