#!/usr/bin/env python3
"""Seeds made by real tools, written at build time into OUT/<target>/:
ZIP archives from Python's zipfile, pictures from ffmpeg, the SYSTEM
host's conversations as its client writes them, and settings files.

    tool_seeds.py OUT

Without ffmpeg the picture targets start from the kept corpus alone.
"""
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_seeds import FDP  # noqa: E402

OUT = sys.argv[1]


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def zip_bytes(entries, **kw):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", **kw) as z:
        for e in entries:
            info, data = e
            z.writestr(info, data)
    return b.getvalue()


def zinfo(name, mode=None, flag=0, compress=zipfile.ZIP_DEFLATED):
    i = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
    i.compress_type = compress
    if mode is not None:
        i.create_system = 3
        i.external_attr = mode << 16
    i.flag_bits |= flag
    return i


def unzip_seeds():
    text = b"hello from the Mac\n" * 20
    write("unzip", "folder.zip", zip_bytes([
        (zinfo("Photos/"), b""),
        (zinfo("Photos/a.txt"), text),
        (zinfo("Photos/deep/b.bin", compress=zipfile.ZIP_STORED), bytes(range(256))),
        (zinfo("__MACOSX/Photos/._a.txt"), b"\0\5\26\7"),
        (zinfo("Photos/.DS_Store"), b"Bud1"),
    ]))
    write("unzip", "unicode.zip", zip_bytes([(zinfo("Ordner/Grüße ✓.txt"), "Grüße".encode())]))
    write("unzip", "zip64.zip", zip_bytes([(zinfo("top/x"), text)], allowZip64=True))
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        with z.open(zinfo("top/big"), "w", force_zip64=True) as f:
            f.write(text)
    write("unzip", "zip64-forced.zip", b.getvalue())
    write("unzip", "traversal.zip", zip_bytes([(zinfo("top/../../escape.txt"), b"x")]))
    write("unzip", "device.zip", zip_bytes([(zinfo("top/CON"), b"x"), (zinfo("top/a:stream"), b"y")]))
    write("unzip", "link.zip", zip_bytes([(zinfo("top/link", mode=0o120777), b"/etc/passwd")]))
    write("unzip", "unix-modes.zip", zip_bytes([(zinfo("top/dir/", mode=0o040755), b""),
                                                (zinfo("top/dir/f", mode=0o100644), b"f")]))
    write("unzip", "encrypted-flag.zip", zip_bytes([(zinfo("top/secret", flag=1, compress=zipfile.ZIP_STORED), b"z")]))
    write("unzip", "bomb.zip", zip_bytes([(zinfo("top/zeros"), b"\0" * (2 << 20))]))
    write("unzip", "empty.zip", zip_bytes([]))
    write("unzip", "comment.zip", zip_bytes([(zinfo("t/c"), b"c")]) + b"")
    for cm, name in ((zipfile.ZIP_BZIP2, "bzip2.zip"), (zipfile.ZIP_LZMA, "lzma.zip")):
        write("unzip", name, zip_bytes([(zinfo("top/c", compress=cm), text)]))


def ffmpeg(args, out):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i"] + args + [out], check=True,
                   stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def picture_seeds():
    if not shutil.which("ffmpeg"):
        print("tool_seeds: no ffmpeg; the picture targets start from the kept corpus", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        src = "testsrc2=size=%s:rate=1,format=%s"
        for size, fmt in (("7x5", "bgr24"), ("16x9", "bgra"), ("3x3", "rgb24")):
            bmp = ffmpeg([src % (size, fmt), "-frames:v", "1", "-pix_fmt", fmt], os.path.join(tmp, "p.bmp"))
            # The clipboard's bitmap is the file without its 14-byte file header.
            write("picture", "dib-%s-%s" % (fmt, size), b"\0" + bmp[14:])
        # A 32-bit bitmap whose fourth byte carries a real alpha.
        alpha = ffmpeg(["color=c=red@0.5:size=4x4,format=bgra", "-frames:v", "1", "-pix_fmt", "bgra"],
                       os.path.join(tmp, "a.bmp"))
        write("picture", "dib-alpha", b"\0" + alpha[14:])
        for size, fmt in (("8x8", "rgba"), ("5x3", "rgb24"), ("4x4", "gray"), ("6x2", "pal8"), ("2x2", "rgb48be"),
                          ("3x2", "ya8")):
            png = ffmpeg([src % (size, "rgba"), "-frames:v", "1", "-pix_fmt", fmt], os.path.join(tmp, "p.png"))
            write("picture", "png-%s-%s" % (fmt, size), b"\1" + png)
            if fmt in ("rgba", "pal8", "gray"):
                write("macpicture", "png-%s-%s" % (fmt, size), b"\4\6\40" + png)
        for size in ("32x32", "128x128", "129x4"):
            png = ffmpeg([src % (size, "rgba"), "-frames:v", "1", "-pix_fmt", "rgba"], os.path.join(tmp, "c.png"))
            write("macpicture", "cursor-" + size, b"\x7f\x80\x10" + png)


TOKEN = "0123456789abcdef0123456789abcdef"


def frame(t, payload):
    return t.encode() + struct.pack(">I", len(payload)) + payload


def host_seeds():
    # What the host client writes: the token line, one command, and for
    # "input" the framed messages that follow.
    convs = {
        "desktop": TOKEN + "\ndesktop\n",
        "proof-first": "prove 00112233445566778899aabbccddeeff\n" + TOKEN + "\ndesktop\n",
        "video": TOKEN + "\nvideo nvenc 60 20000\n",
        "win-pos": TOKEN + "\nwin pos 1311246 -8 0 1936 1048 64\n",
        "win-show": TOKEN + "\nwin show 1311246 5\n",
        "kill": TOKEN + "\nkill 4242 Some Program.exe\n",
        "agent": TOKEN + "\nagent eyJzaWQiOiJTLTEtNS0yMS0xIn0\n",
        "wrong-token": "ffffffffffffffffffffffffffffffff\ndesktop\n",
        "long-command": TOKEN + "\nwin " + "9" * 9000 + "\n",
    }
    for name, text in convs.items():
        write("hostconn", name, FDP().raw(text).int_range(1, 8192, 4096).data())
    keys = b"".join([
        frame("K", struct.pack(">HB", 0x00, 1)), frame("K", struct.pack(">HB", 0x00, 0)),
        frame("X", struct.pack(">HBB", 0x1D, 0, 1)), frame("X", struct.pack(">HBB", 0x38, 1, 1)),
        frame("M", struct.pack(">HH", 30000, 20000)), frame("B", struct.pack(">BBHH", 0, 1, 100, 200)),
        frame("B", struct.pack(">BB", 0, 0)), frame("W", struct.pack(">hh", 0, -120)),
    ])
    write("hostconn", "input", FDP().raw(TOKEN.encode() + b"\ninput\n" + keys).int_range(1, 8192, 7).data())
    write("hostconn", "input-held", FDP().raw(TOKEN.encode() + b"\ninput\n" + frame("X", b"\x00\x2a\x00\x01"))
          .int_range(1, 8192, 1).data())


def shelllink_seeds():
    # Records the Mac sends (the sending side seals them in the target).
    f = FDP().boolean(False).int_range(1, 4096, 4096).int_range(0, 8, 3)
    for kind, payload in ((ord("i"), "ls -la\r"), (ord("r"), "\x00\x50\x00\x18"), (ord("i"), "\x03")):
        f.int_range(-128, 127, kind if kind < 128 else kind - 256).string(payload)
    write("shelllink", "intact", f.int_range(0, 3, 0).data())
    f = FDP().boolean(False).int_range(1, 4096, 7).int_range(0, 8, 2)
    f.int_range(-128, 127, ord("i")).string("echo hi\r").int_range(-128, 127, ord("r")).string("\x00\x50\x00\x18")
    write("shelllink", "flipped", f.int_range(0, 3, 1).int_range(0, 2**64 - 1, 30).int_range(1, 255, 4).data())
    write("shelllink", "stranger", FDP().boolean(True).int_range(1, 4096, 4).raw(b"\x00\x00\x00\x20" + b"\0" * 32).data())


def signin_seeds():
    paired = {
        "deviceId": "a1b2c3d4e5f60718", "deviceName": "Desk", "pairKey": "a" * 64,
        "peer": {"id": "mac0123456789abc", "name": "Studio", "addr": "192.168.1.20", "port": 47800},
        "shares": [{"name": "Home", "path": "/Users/me"}], "autoMount": True, "clipSync": True,
        "loginUser": "me", "letters": {"Home": "Z"},
    }
    text = json.dumps(paired, indent=2)
    write("signin", "paired.json", text)
    write("signin", "cut-short.json", text[: len(text) // 2])
    write("signin", "unpaired.json", '{"deviceId":"pc1","deviceName":"Desk"}')
    write("signin", "empty", "")
    write("signin", "not-json", "\xef\xbb\xbf{\n")


unzip_seeds()
picture_seeds()
host_seeds()
shelllink_seeds()
signin_seeds()
