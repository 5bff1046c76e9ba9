# AES-256-GCM as the Mac seals with it, written out here so the LAN tests
# need nothing beyond Python itself: single sealed fields (seal label),
# sharing credentials (cred label), and the Linux stand-in's protected files.
import base64, hashlib, os

SBOX = [0] * 256
def _init():
    p = q = 1
    while True:
        p = p ^ ((p << 1) & 0xff) ^ (0x1b if p & 0x80 else 0)
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xff
        if q & 0x80:
            q ^= 0x09
        x = q ^ (q << 1) ^ (q << 2) ^ (q << 3) ^ (q << 4)
        SBOX[p] = (x ^ (x >> 8) ^ 0x63) & 0xff
        if p == 1:
            break
    SBOX[0] = 0x63
_init()

def _xt(a):
    return ((a << 1) ^ 0x1b) & 0xff if a & 0x80 else a << 1

def _expand(key):
    w = [list(key[i:i + 4]) for i in range(0, 32, 4)]
    rc = 1
    for i in range(8, 60):
        t = list(w[i - 1])
        if i % 8 == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rc
            rc = _xt(rc)
        elif i % 8 == 4:
            t = [SBOX[b] for b in t]
        w.append([a ^ b for a, b in zip(w[i - 8], t)])
    return [sum(w[4 * r:4 * r + 4], []) for r in range(15)]

def _block(rk, blk):
    s = [a ^ b for a, b in zip(blk, rk[0])]
    for r in range(1, 15):
        s = [SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]
        if r != 14:
            m = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                t = a[0] ^ a[1] ^ a[2] ^ a[3]
                m += [a[i] ^ t ^ _xt(a[i] ^ a[(i + 1) % 4]) for i in range(4)]
            s = m
        s = [a ^ b for a, b in zip(s, rk[r])]
    return bytes(s)

def _gmul(x, y):
    r = 0xE1 << 120
    z = 0
    for i in range(127, -1, -1):
        if (y >> i) & 1:
            z ^= x
        x = (x >> 1) ^ r if x & 1 else x >> 1
    return z

def _ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        blk = data[i:i + 16].ljust(16, b'\0')
        y = _gmul(y ^ int.from_bytes(blk, 'big'), h)
    return y

def gcm_seal(key, nonce, plain):
    rk = _expand(key)
    h = int.from_bytes(_block(rk, bytes(16)), 'big')
    out = bytearray()
    for i in range(0, len(plain), 16):
        ks = _block(rk, nonce + (2 + i // 16).to_bytes(4, 'big'))
        out += bytes(a ^ b for a, b in zip(plain[i:i + 16], ks))
    lens = (0).to_bytes(8, 'big') + (8 * len(out)).to_bytes(8, 'big')
    s = _ghash(h, bytes(out).ljust((len(out) + 15) // 16 * 16, b'\0') + lens)
    tag = (s ^ int.from_bytes(_block(rk, nonce + (1).to_bytes(4, 'big')), 'big')).to_bytes(16, 'big')
    return nonce + bytes(out) + tag

def seal_raw(key32, plain):
    return gcm_seal(key32, os.urandom(12), plain)

def seal(pair_key, text):
    # A single sealed field: the seal label's key, standard Base64.
    key = hashlib.sha256(b'tesmora-seal-v1|' + pair_key.encode()).digest()
    return base64.b64encode(seal_raw(key, text.encode())).decode()

def seal_cred(pair_key, user, password):
    key = hashlib.sha256(b'tesmora-cred-v1|' + pair_key.encode()).digest()
    return base64.b64encode(seal_raw(key, (user + '\n' + password).encode())).decode()

def protect_file(folder, name, text):
    # What the Linux agent keeps protected: its key file beside the settings.
    kp = os.path.join(folder, 'protect.key')
    if not os.path.exists(kp):
        with open(kp, 'wb') as f:
            f.write(os.urandom(32))
        os.chmod(kp, 0o600)
    key = open(kp, 'rb').read()
    with open(os.path.join(folder, name), 'w') as f:
        f.write(base64.b64encode(seal_raw(key, text.encode())).decode())
    os.chmod(os.path.join(folder, name), 0o600)
