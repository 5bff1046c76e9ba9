// The bandwidth probe: once per desktop session with an automatic bit rate,
// the connection is filled with "Z" messages for up to 1.5 s and the rate it
// took becomes the session's bit rate.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/net.h"
#include "base/tasks.h"

namespace kv {

struct probeVerdict {
  bool measured = false;  // false: nothing to judge by, the default is used
  double mbps = 0;
  int kbps = 0;
};

inline constexpr int64_t probeSendBuffer = 262144;
inline constexpr int64_t probeMaxBytes = 12582912;
inline constexpr int probeDefaultKbps = 50000;

// total: bytes written; elapsed: how long that took. Half the measured rate,
// held to 6000..200000 kbit/s. A probe that got less than 1 MiB past the send
// buffer is judged by what did get through, at the 6000 floor; only one that
// wrote nothing (or took no time) falls back to the default.
probeVerdict judgeProbe(int64_t total, std::chrono::nanoseconds elapsed);

// Runs the probe on c and logs the verdict; a connection that is no TCP
// connection gets the default without a word.
int autoBitrate(netConn& c, Clock& clock);

}  // namespace kv
