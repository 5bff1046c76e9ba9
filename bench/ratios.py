#!/usr/bin/env python3
"""Prints each benchmark of ours beside its reference from the same run.

A reference is the benchmark of the same name with a suffix (see PAIRS):
the ratio is ours over theirs in the rate both report, so above 1 is faster.
"""
import json
import sys

# (our benchmark, the reference's, the rate compared, what it is)
PAIRS = [
    ("BM_HostDesktopExchange", "BM_BareLoopbackExchange", "items_per_second",
     "system host \"desktop\" exchanges vs a bare loopback connect, write and read"),
    ("BM_FastLinkGoodput/0", "BM_FastLinkGoodputKcpGo/0", "bytes_per_second", "fast-link goodput vs kcp-go's server"),
    ("BM_FastLinkKcpGoClient/iterations:2/manual_time", "BM_FastLinkKcpGoClientKcpGoServer/iterations:2/manual_time",
     "bytes_per_second", "fast-link goodput to a kcp-go client vs kcp-go's server bridging to the same peer server"),
    ("BM_SignedInfoGet", "BM_SignedInfoGetNetHttp", "items_per_second", "signed /v1/info vs Go net/http"),
    ("BM_SignedInfoLoad/iterations:1", "BM_SignedInfoLoadNetHttp/iterations:1", "items_per_second",
     "signed /v1/info under 64 keep-alive connections (wrk, 4 threads) vs Go net/http"),
    ("BM_SignedMsgManyKeys/0", "BM_SignedMsgManyKeysNetHttp/0", "items_per_second",
     "one signed 200,000-key message (2.3 MB, number values) sent, checked and read vs Go net/http with encoding/json"),
    ("BM_SignedMsgManyKeys/1", "BM_SignedMsgManyKeysNetHttp/1", "items_per_second",
     "one signed 200,000-key message (2.7 MB, text values) sent, checked and read vs Go net/http with encoding/json"),
    ("BM_ShellSeal/16384", "BM_OpensslAesGcm/16384/iterations:1", "bytes_per_second",
     "shell-link sealing of 16 KiB records vs openssl speed aes-256-gcm"),
    ("BM_FileReceive/2048/iterations:1", "BM_FileReceivePlainSocket/2048/iterations:1", "bytes_per_second",
     "2 GiB through /v1/file vs a plain socket copy"),
    ("BM_FLVToMessages", "BM_FLVMemcpy", "bytes_per_second", "FLV to H/V messages vs memcpy"),
    ("BM_DesktopRunLatency/60/iterations:360/manual_time", "BM_DesktopPlainLatency/60/iterations:360/manual_time",
     "items_per_second", "desktop picture pipe-to-Mac latency at 60 fps vs reading and writing it at once"),
    ("BM_DesktopRunLatency/120/iterations:360/manual_time", "BM_DesktopPlainLatency/120/iterations:360/manual_time",
     "items_per_second", "desktop picture pipe-to-Mac latency at 120 fps vs reading and writing it at once"),
    ("BM_ThrottlePace/2000/iterations:10/manual_time", "BM_ThrottleIdeal/2000/iterations:10/manual_time",
     "bytes_per_second", "send pace at a 2000 kbit/s test cap vs the exact rate"),
    ("BM_ThrottlePace/20000/iterations:10/manual_time", "BM_ThrottleIdeal/20000/iterations:10/manual_time",
     "bytes_per_second", "send pace at a 20000 kbit/s test cap vs the exact rate"),
    ("BM_RegionStillCapturable", "BM_RegionTick16ms/iterations:100/manual_time", "items_per_second",
     "window region check over 300 windows vs the 16 ms tick of 60 fps"),
    ("BM_DialogPreview", "BM_DialogPreviewTurboJPEG", "items_per_second",
     "800 x 600 dialog previews vs TurboJPEG alone on the same pixels"),
    ("BM_MacFrameDecode/0", "BM_MacFrameTurboJPEG/0", "items_per_second",
     "Mac window frame open, decode and clean-up at 1280 x 800 vs TurboJPEG alone"),
    ("BM_MacFrameDecode/1", "BM_MacFrameTurboJPEG/1", "items_per_second",
     "Mac window frame open, decode and clean-up at 1920 x 1200 vs TurboJPEG alone"),
    ("BM_MacFrameDecode/2", "BM_MacFrameTurboJPEG/2", "items_per_second",
     "Mac window frame open, decode and clean-up at 2880 x 1800 vs TurboJPEG alone"),
    ("BM_MacFrameDecode/3", "BM_MacFrameTurboJPEG/3", "items_per_second",
     "Mac window frame open, decode and clean-up at 3840 x 2160 vs TurboJPEG alone"),
    ("BM_MacFramesDuplex", "BM_MacFramesPlainSocket", "bytes_per_second",
     "Mac window frames through the duplex exchange on loopback vs a plain socket read"),
    ("BM_CommitFreeMB", "BM_CommitFreeMBSysinfo", "items_per_second", "free-commit measure vs the bare system call"),
    ("BM_TailFile1GiB", "BM_TailFile1GiBPlainRead", "bytes_per_second",
     "support log tail of a 1 GiB log vs a plain read of its last 512 KiB"),
    ("BM_MacCompose/0", "BM_MacComposeMemcpy/0", "items_per_second",
     "Mac window frame composed (copy path, shadow cached) at 1200 x 800 vs a memcpy of the window buffer"),
    ("BM_MacCompose/1", "BM_MacComposeMemcpy/1", "items_per_second",
     "Mac window frame composed (copy path, shadow cached) at 2400 x 1600 vs a memcpy of the window buffer"),
    ("BM_MacShadow", "BM_MacShadowExpLoop", "items_per_second",
     "Mac window shadow drawn anew at 1256 x 856 vs a plain loop of as many exp calls"),
    ("BM_UpdateBegin/iterations:3", "BM_UpdatePlainSocketSha256/iterations:3", "bytes_per_second",
     "96 MiB update downloaded, hashed and laid out by beginUpdate vs a plain socket copy with SHA-256"),
    ("BM_UpdateArtifactRoute/iterations:3", "BM_UpdatePlainSocketSha256/iterations:3", "bytes_per_second",
     "96 MiB published update served to the Mac by /v1/update/ vs a plain socket copy with SHA-256"),
    ("BM_ReplayCheckRefused", "BM_ReplayCheckFloor", "items_per_second",
     "replay check of a copy from another place vs one SHA-256 and one look at the other process's file"),
    ("BM_ReplayCheckAgain", "BM_ReplayCheckFloor", "items_per_second",
     "replay check of the Mac's identical request (written down) vs one SHA-256 and one look at the other file"),
    ("BM_ReplayCheckFirst", "BM_ReplayCheckFloor", "items_per_second",
     "replay check of a first use (written down) vs one SHA-256 and one look at the other file"),
]


def main(paths):
    load = None
    if len(paths) >= 2 and paths[0] == "--load":
        load, paths = paths[1], paths[2:]
    runs = {}
    for p in paths:
        with open(p) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type") == "aggregate":
                    # Repeated runs: the median stands for them.
                    if b.get("aggregate_name") != "median":
                        continue
                    name = b["run_name"]
                else:
                    name = b["name"]
                runs[name.replace("/real_time", "")] = b
    worst = 0
    for ours, ref, rate, what in PAIRS:
        a, b = runs.get(ours), runs.get(ref)
        if not a or not b or rate not in a or rate not in b:
            print(f"ratio {what}: missing ({ours} or {ref} did not run)")
            worst = 1
            continue
        unit = "MB/s" if rate == "bytes_per_second" else "req/s"
        scale = 1e6 if rate == "bytes_per_second" else 1
        print(f"ratio {what}: {a[rate] / b[rate]:.2f}x  (ours {a[rate] / scale:.1f} {unit}, "
              f"reference {b[rate] / scale:.1f} {unit})")
    if load:
        # Figures taken on a loaded machine are not final: say how loaded.
        print("load average (1, 5, 15 min) at each program's start and end:")
        with open(load) as f:
            for line in f:
                print("  " + line.rstrip())
    return worst


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
