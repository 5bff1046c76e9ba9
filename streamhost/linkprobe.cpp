#include "streamhost/linkprobe.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "streamhost/framing.h"

namespace kv {

using namespace std::chrono_literals;

probeVerdict judgeProbe(int64_t total, std::chrono::nanoseconds elapsed) {
  probeVerdict v;
  if (total <= 0 || elapsed <= 0ns) return v;
  const int64_t net = std::max<int64_t>(0, total - probeSendBuffer);
  const double secs = std::chrono::duration<double>(elapsed).count();
  v.measured = true;
  v.mbps = 8.0 * static_cast<double>(net) / secs / 1000000.0;
  const double kbps = std::min(v.mbps * 1000 * 0.5, 200000.0);
  v.kbps = std::max(static_cast<int>(kbps), 6000);
  return v;
}

int autoBitrate(netConn& c, Clock& clock) {
  if (!c.tune(tcpTuning{.noDelay = true, .sendBuffer = static_cast<int>(probeSendBuffer)})) return probeDefaultKbps;
  const std::string z = frame('Z', std::string(65536, '\0'));
  const steadyTime start = clock.now();
  const steadyTime deadline = start + 3s;
  int64_t total = 0;
  while (total < probeMaxBytes && clock.now() - start < 1500ms) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= 0ms) break;
    c.setWriteTimeout(left);
    if (!c.writeAll(z.data(), z.size())) break;
    total += static_cast<int64_t>(z.size());
  }
  c.setWriteTimeout(0ms);
  const probeVerdict v = judgeProbe(total, clock.now() - start);
  if (!v.measured) {
    logf("stream: network test inconclusive, using 50 Mbps");
    return probeDefaultKbps;
  }
  logf("stream: network measured %.0f Mbps, using %d kbps", v.mbps, v.kbps);
  return v.kbps;
}

}  // namespace kv
