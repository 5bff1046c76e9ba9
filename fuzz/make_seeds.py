#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/.

Targets that read a plain document (config, wire, tailscale) get real-looking
documents. Targets that read their input with FuzzedDataProvider get inputs
laid out the way the provider takes them: integers and booleans from the end,
strings and byte runs from the front. Run it again after changing a target's
input layout; libFuzzer still finds its way from any seed, these only give it
a head start on the structure.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class FDP:
    """Builds input for clang's FuzzedDataProvider."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the provider takes them

    def int_range(self, lo, hi, v):
        rng, off = hi - lo, v - lo
        assert 0 <= off <= rng
        n = 0
        while n < 8 and (rng >> (8 * n)) > 0:
            n += 1
        for i in range(n):
            self.back.append((off >> (8 * (n - 1 - i))) & 0xFF)
        return self

    def u32(self, v):
        return self.int_range(0, 2**32 - 1, v)

    def u64(self, v):
        return self.int_range(0, 2**64 - 1, v)

    def boolean(self, b):
        self.back.append(1 if b else 0)
        return self

    def string(self, s):
        b = s.encode() if isinstance(s, str) else bytes(s)
        self.front += b.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def raw(self, b):
        self.front += b.encode() if isinstance(b, str) else bytes(b)
        return self

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def hmac_hex(key, text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


def sha_hex(b):
    return hashlib.sha256(b.encode() if isinstance(b, str) else b).hexdigest()


PAIR_KEY = "a" * 64
MAC_INFO = {
    "id": "mac0123456789abc", "name": "Studio", "os": "darwin", "user": "anna", "port": 47800,
    "addrs": ["192.168.1.20", "fe80::1c2:3ff:fe44:5566"],
    "shares": [{"name": "Macintosh HD", "path": "/", "label": "Macintosh HD"}, {"name": "Data", "label": "Data"}],
    "ts": 1700000000, "remote": True, "macs": ["a4:83:e7:01:02:03"], "vdisplay": True, "native": True,
    "audiobridge": True,
}


def config_seeds():
    full = {
        "deviceId": "pc00112233445566", "deviceName": "Desk", "pairKey": PAIR_KEY,
        "peer": {"id": "mac0123456789abc", "name": "Studio", "os": "darwin", "user": "anna", "port": 47800,
                 "hosts": ["192.168.1.20", "100.101.102.103"],
                 "shares": [{"name": "Data", "path": "/Volumes/Data", "label": "Data"}], "remote": True,
                 "macs": ["a4:83:e7:01:02:03"], "vdisplay": True},
        "shares": [{"name": "WIN-C", "path": "C:\\", "label": "C:"}], "loginUser": "anna",
        "letters": {"Data": "Z:", "Macintosh HD": "Y:"}, "autoMount": True, "clipSync": False,
        "pauseWhileGaming": True, "remotePaired": True, "remoteQuality": "high", "remoteFps": 60,
        "pcScreen": True, "accountToken": "tok_plain_from_an_older_file", "accountEmail": "anna@example.com",
    }
    text = json.dumps(full, indent=2)
    write("config", "full.json", text)
    write("config", "cut-short.json", text[: len(text) * 2 // 3])
    write("config", "minimal.json", '{"deviceId":"pc1","deviceName":"Desk"}')
    write("config", "null-peer.json", '{"peer":null,"letters":null,"remoteFps":30.0,"autoMount":"yes"}')
    write("config", "not-object.json", "[1,2,3]")


def wire_seeds():
    info = dict(MAC_INFO)
    info["cred"] = "c2VhbGVkIGNyZWRlbnRpYWxz"
    info["msgs"] = [{"kind": "clip", "ts": "1700000000", "sig": "00" * 32,
                     "body": base64.b64encode(b'{"text":"x"}').decode()}]
    write("wire", "info.json", json.dumps(info))
    write("wire", "info-null-shares.json", json.dumps({**MAC_INFO, "shares": None}))
    write("wire", "hello.json", '{"app":"tesmora","id":"mac0123456789abc","name":"Studio","os":"darwin","pairing":true}')
    write("wire", "offer.json", json.dumps({"device": "d1", "code": "ABCD2345", "name": "Studio", "os": "darwin",
                                            "port": 47800, "addrs": ["192.168.1.20"]}))
    write("wire", "msgbody.json", '{"text":"hello","on":"1","since":"12","n":3}')
    write("wire", "wrong-types.json", '{"id":5,"port":"47800","addrs":"x","shares":[1,{"name":2}],"ts":1.5e3}')


def json_seeds():
    write("json", "repeat.json", '{"a":1,"b":[true,null,"x"],"a":{"c":-1.5e3}}')
    write("json", "many-keys.json", "{" + ",".join('"k%d":%d' % (i, i % 7) for i in range(40)) + ',"k3":"again"}\n')
    write("json", "nested.json", '[1,[2,[3,{"z":"\\u2028"}]],18446744073709551615]')


def tailscale_seeds():
    st = {
        "Version": "1.56.1", "BackendState": "Running",
        "Self": {"ID": "n1", "HostName": "desk", "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1"],
                 "Online": True},
        "Peer": {
            "nodekey:1": {"HostName": "studio", "TailscaleIPs": ["100.64.0.7", "fd7a:115c:a1e0::7"], "Online": True},
            "nodekey:2": {"HostName": "old", "TailscaleIPs": ["100.64.0.8"], "Online": False},
        },
    }
    write("tailscale", "running.json", json.dumps(st, indent=1))
    write("tailscale", "stopped.json", '{"BackendState":"Stopped","Self":{"TailscaleIPs":[]},"Peer":null}')
    write("tailscale", "needs-login.json", '{"BackendState":"NeedsLogin"}')


def errtap_seeds():
    log = (
        "2024/05/01 10:00:00 Kelvara 1.4.89 starting\n"
        "2024/05/01 10:00:01.123456 mount Z: failed: error 1326 (0x52e)\n"
        "2024/05/01 10:00:02 peer server: listen tcp :47801: bind: address already in use\n"
        "2024/05/01 10:00:03 Couldn't reach 192.168.1.20 after 3 tries\n"
        "panic: runtime error: index out of range [5] with length 3\n\ngoroutine 1 [running]:\nmain.main()\n"
    )
    write("errtap", "log.txt", log)
    f = FDP().raw(log)
    write("errtap", "pieces", FDP().string(log[:90]).string(log[90:]).int_range(0, 7, 2).int_range(0, 7, 2)
          .int_range(0, 7, 1).int_range(0, 70, 10).boolean(True).data())
    write("errtap", "crash", f.data())


def sign_seeds():
    ts = "1700000000"
    body = '{"text":"hi"}'
    sig = hmac_hex(PAIR_KEY, "msg|clip|" + ts + "|" + sha_hex(body))
    write("sign", "msg", FDP().string(PAIR_KEY).string(ts).string(sig).raw(body).data())
    write("sign", "negative-ts", FDP().string("k").string("-9223372036854775808").string("").raw("x").data())
    write("sign", "sealed", FDP().string(PAIR_KEY).string("+42").string("")
          .raw(base64.b64encode(b"\x00" * 12 + b"ciphertext-and-tag-0123")).data())


def addr_seeds():
    for name, a, b in [
        ("v4", "192.168.1.20", "a%20b+c%zz"),
        ("mapped", "::ffff:10.0.0.7", "aGVsbG8gd29ybGQ="),
        ("v6-zone", "fe80::1%eth0", "00ff7a"),
        ("v6-brackets", "[fd00::1]:47800", "\xc3\xa9t\xc3\xa9"),
        ("host-port", "studio.local:47800", "Zm9v"),
        ("code", "abcd-2345", "%E2%80%A8"),
        ("tailscale", "100.101.102.103", ""),
        ("v4-tail", "64:ff9b::1.2.3.4", "=="),
    ]:
        write("addr", name, FDP().string(a).raw(b).data())


def kcp_seg(conv, cmd, sn, una, data=b"", ts=0, wnd=128, frg=0):
    return struct.pack("<IBBHIIII", conv, cmd, frg, wnd, ts, sn, una, len(data)) + data


def kcp_seeds():
    conv = 0x11223344
    # pairRun: tuned blocks, a write, time, deliveries both ways, a read.
    f = FDP().boolean(True).u32(conv).boolean(True).u32(1000)
    f.int_range(0, 9, 0).int_range(0, 5000, 3000)
    f.raw(bytes(range(256)) * 11 + bytes(184))
    for op in [1, 2, 2, 2, 4, 1, 5, 2, 8]:
        f.int_range(0, 9, op)
        if op == 1:
            f.int_range(0, 3000, 40)
        if op == 5:
            f.int_range(0, 2, 1)
        if op == 8:
            f.int_range(0, 70000, 4096)
    write("kcp", "pair-transfer", f.data())
    # pairRun with a forged push in the receiver's conversation.
    seg = kcp_seg(conv, 81, 0, 0, b"forged")
    f = FDP().boolean(True).u32(conv).boolean(True).u32(0)
    f.int_range(0, 9, 6).int_range(0, 1400, len(seg)).raw(seg).boolean(False).int_range(0, 9, 8).int_range(0, 70000, 64)
    write("kcp", "pair-forged", f.data())
    # serverRun: a fast-link datagram opening a conversation, time, a session write.
    pkt = bytes([0xDB]) + kcp_seg(7, 81, 0, 0, b"hello") + kcp_seg(7, 83, 0, 0)
    f = FDP().boolean(False).int_range(0, 5000, 100).int_range(0, 8, 4)
    f.int_range(0, 4, 0).int_range(0, 1400, len(pkt)).raw(pkt).int_range(0, 2, 0)
    f.int_range(0, 4, 1).int_range(0, 2000, 50)
    f.int_range(0, 4, 2).int_range(0, 0, 0).string("answer")
    f.int_range(0, 4, 3)
    write("kcp", "server-open", f.data())


def fastframe_seeds():
    def frame(kind, payload):
        return bytes([kind, len(payload) >> 8, len(payload) & 0xFF]) + payload

    stream = frame(0, b"hello ") + frame(2, b"") + frame(7, b"future kind") + frame(0, b"world") + frame(1, b"")
    stream += frame(0, b"after close")
    f = FDP().int_range(1, 70000, 5).int_range(1, 70000, 3).u64(0x9E3779B97F4A7C15).raw(stream)
    write("fastframe", "mixed", f.data())
    big = frame(0, bytes(range(256)) * 40)
    write("fastframe", "big", FDP().int_range(1, 70000, 1400).int_range(1, 70000, 4096).u64(1).raw(big).data())


def streamframe_seeds():
    def msg(t, payload):
        return t.encode() + struct.pack(">I", len(payload)) + payload

    mixed = msg("P", b"\x01") + msg("K", b"\x00\x24\x01") + msg("M", b"\x80\x00\x40\x00") + msg("G", b'{"id":1,"op":"front"}')
    mixed += msg("B", b"\x00\x01") + msg("X", b"") + b"K\x00\x00"
    write("streamframe", "mixed", FDP().boolean(True).int_range(1, 9000, 3).u64(0x9E3779B97F4A7C15).raw(mixed).data())
    # At the cap, then one over it: the second header stops the reader.
    edge = msg("W", bytes(4096)) + b"W" + struct.pack(">I", 4097) + bytes(16)
    write("streamframe", "cap", FDP().boolean(True).int_range(1, 9000, 700).u64(7).raw(edge).data())
    write("streamframe", "huge", FDP().boolean(False).int_range(0, 70000, 10).int_range(1, 9000, 1).u64(3)
          .raw(b"V\xff\xff\xff\xff" + bytes(8)).data())


def streamflv_seeds():
    def tag(kind, ts, data):
        return (bytes([kind]) + len(data).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big") + bytes([ts >> 24])
                + bytes(3) + data + (11 + len(data)).to_bytes(4, "big"))

    def nal(b):
        return len(b).to_bytes(4, "big") + b

    head = b"FLV\x01\x01\x00\x00\x00\x09" + bytes(4)
    record = b"\x01\x42\xc0\x20\xff\xe1\x00\x04\x67\x42\xc0\x20\x01\x00\x02\x68\xce"
    flv = head + tag(18, 0, b"\x02\x00\x0aonMetaData") + tag(9, 0, b"\x17\x00\x00\x00\x00" + record)
    flv += tag(9, 0, b"\x17\x01\x00\x00\x00" + nal(b"\x65\x88\x84\x00")) + tag(8, 10, b"\xaf\x01sound")
    flv += tag(9, (1 << 24) | 16, b"\x27\x01\x00\x00\x00" + nal(b"\x41\x9a")) + tag(9, 33, b"\x17\x02\x00\x00\x00")
    f = FDP().int_range(1, 5000, 7).int_range(1, 5000, 3).int_range(16, 1 << 16, 4096).u64(0x9E3779B97F4A7C15)
    write("streamflv", "stream", f.raw(flv).data())
    cut = head + tag(9, 0, b"\x27\x01\x00\x00\x00" + nal(bytes(300)))[:-40]
    write("streamflv", "cut", FDP().int_range(1, 5000, 1).int_range(1, 5000, 64).int_range(16, 1 << 16, 16).u64(5)
          .raw(cut).data())


def peer_seeds():
    kinds = sorted([
        "accountHandoff", "appAction", "apps", "clip", "desktopRef", "deviceAudio", "deviceCloseApp",
        "deviceResources", "gameCurrent", "gameOpened", "icon", "launch", "macAppOpen", "macApps",
        "macWindowCatalog", "macWindowInput", "memoryFix", "memoryHealth", "notices", "openFile", "openReceived",
        "pcScreen", "pin", "power", "prepare", "revealReceived", "startapps", "taskServices", "taskServicesOpen",
        "taskStartup", "taskStartupSet", "trayApps", "trayOpen", "updateRelease",
    ])

    def peer(route, body, paired=True, sign=True, skew=0, kind=None, sealed=False, source=0):
        f = FDP().int_range(0, 4, route).boolean(paired).boolean(sign).int_range(-700, 700, skew)
        if kind is None or kind in kinds:
            f.boolean(True).int_range(0, len(kinds) - 1, kinds.index(kind) if kind else 0)
        else:
            f.boolean(False).string(kind)
        f.boolean(sealed).int_range(0, 5, source)
        return f.raw(body).data()

    write("peer", "hello", peer(0, ""))
    write("peer", "info-get", peer(1, ""))
    write("peer", "info-post", peer(1, json.dumps(MAC_INFO)))
    for k, body, sealed in [("clip", '{"text":"copied on the Mac"}', True), ("pcScreen", '{"on":"1"}', False),
                            ("pin", '{"pin":"1234","name":"Studio"}', True), ("notices", '{"since":"17"}', False),
                            ("icon", '{"exe":"C:\\\\Windows\\\\notepad.exe"}', False),
                            ("macWindowInput", '{"events":"[]"}', True), ("memoryFix", "{}", False)]:
        write("peer", "msg-" + k, peer(2, body, kind=k, sealed=sealed))
    write("peer", "msg-unknown", peer(2, "{}", kind="noSuchKind"))
    joiner = {"id": "mac0123456789abc", "name": "Studio", "os": "darwin", "user": "anna", "port": 47800,
              "addrs": ["192.168.1.20", "10.0.0.9"], "shares": None, "ts": 1700000000}
    write("peer", "pair", peer(3, json.dumps(joiner), paired=False))
    write("peer", "pair-self", peer(3, json.dumps({**joiner, "id": "pc00112233445566"})))
    msgs = {**MAC_INFO, "msgs": [
        {"kind": "pcScreen", "ts": "1", "sig": "", "body": base64.b64encode(b'{"on":"0"}').decode()},
        {"kind": "clip", "ts": "1", "sig": "", "body": base64.b64encode(b'{"text":"x"}').decode()},
    ]}
    write("peer", "answer-msgs", peer(4, json.dumps(msgs)))


def account_seeds():
    for name, url, body in [
        ("ok", "https://api.kelvara.app/v1/heartbeat",
         '{"ok":true,"commands":[{"id":"c1","kind":"doctor"},{"id":2},"x"]}'),
        ("refused", "https://api.kelvara.app:8443/v1/auth/login?x=1", '{"ok":false,"error":"Wrong email or password"}'),
        ("loopback", "http://127.0.0.1:47900/v1/pair/offer", '{"ok":true,"offers":[]}'),
        ("v6", "http://[::1]:8080", "not json"),
        ("remote-http", "http://192.168.1.20/v1/auth/login", "[]"),
    ]:
        write("account", name, FDP().string(url).raw(body).data())


def main():
    config_seeds()
    wire_seeds()
    json_seeds()
    tailscale_seeds()
    errtap_seeds()
    sign_seeds()
    addr_seeds()
    kcp_seeds()
    fastframe_seeds()
    streamframe_seeds()
    streamflv_seeds()
    peer_seeds()
    account_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
