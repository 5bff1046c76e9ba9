// A window encoder's messages forwarded into its session with the backlog,
// drop and keyframe rules, and the transport statistics of window streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/net.h"
#include "base/tasks.h"
#include "streamhost/flv.h"

namespace kv {

class linkPacer;
class streamSession;

// A TCP connection's round-trip time (µs) and byte counts.
struct tcpSample {
  uint32_t rttUs = 0;
  uint32_t bytesRetrans = 0;
  uint64_t bytesOut = 0;
  bool ok = false;
};
tcpSample sampleVideoTCP(netConn* c);
// The statistics line's transport part for two samples.
std::string tcpStatsText(const tcpSample& start, const tcpSample& end);

struct forwardOptions {
  size_t backlog = 3;
  std::atomic<bool>* picture = nullptr;   // set at the first picture the encoder made
  std::function<bool()> check = nullptr;  // false: the capture no longer shows the window
  uint64_t statsWindow = 0;               // 0: no statistics
  bool nvenc = false;
  Clock& clock;
  std::chrono::seconds statsEvery{5};
};

// Forwards one encoder's output into the session's video queue until the
// output ends or the session refuses a message; true when at least one
// picture was accepted.
bool forwardFLV(streamSession& s, peekReader& out, linkPacer& link, const forwardOptions& o);

}  // namespace kv
