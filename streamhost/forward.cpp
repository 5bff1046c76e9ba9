#include "streamhost/forward.h"

#include <algorithm>

#include "base/log.h"
#include "streamhost/framing.h"
#include "streamhost/seams.h"
#include "streamhost/session.h"

namespace kv {

tcpSample sampleVideoTCP(netConn* c) {
  tcpSample s;
  if (!c) return s;
  if (auto n = c->counters()) s = tcpSample{n->rttUs, n->bytesRetrans, n->bytesOut, true};
  return s;
}

std::string tcpStatsText(const tcpSample& a, const tcpSample& b) {
  if (!a.ok || !b.ok) return "TCP stats unavailable";
  return sprintf("TCP RTT %.1f ms, %d bytes retransmitted out of %d sent", b.rttUs / 1000.0,
                 int(b.bytesRetrans - a.bytesRetrans), int(b.bytesOut - a.bytesOut));
}

bool forwardFLV(streamSession& s, peekReader& out, linkPacer& link, const forwardOptions& o) {
  Clock& clock = o.clock;
  char head[flvTagHead];
  if (!out.discard(flvFileHead)) return false;

  std::string lastH;
  bool skipping = false, forwarded = false;
  int skipped = 0;
  // Statistics of the current window.
  bool windowOpen = false;
  steadyTime windowStart{}, lastPicture{};
  int frames = 0;
  std::chrono::milliseconds longestGap{0};
  uint32_t sourceStepMax = 0, prevTS = 0;
  bool havePrevTS = false;
  tcpSample startSample;

  auto setPicture = [&] {
    if (o.picture) o.picture->store(true);
  };

  for (;;) {
    auto m = readFLVPacket(out, head);
    if (!m) return forwarded;
    if (m->empty()) continue;
    const bool lost = o.check && !o.check();
    const char type = (*m)[0];
    if (type == 'H') lastH = *m;
    if (lost) {
      if (type == 'V') {
        setPicture();
        skipping = true;
      }
      continue;
    }
    if (type == 'V') {
      const bool key = (*m)[5] == 1;
      if (o.statsWindow != 0) {
        uint32_t ts = getBE32(*m, 6);
        if (havePrevTS) sourceStepMax = std::max(sourceStepMax, ts - prevTS);
        prevTS = ts;
        havePrevTS = true;
      }
      if (s.flushBacklog(o.backlog)) {
        link.noteDrop();
        skipping = true;
      }
      // After a drop the Mac's decoder needs a key picture and the
      // configuration before it; nvenc's intra refresh heals without one,
      // so its other pictures go on, and skipping lasts until the key.
      bool resumes = !skipping || key;
      if (skipping && (key || !o.nvenc)) {
        if (!key || lastH.empty()) {
          skipped++;
          continue;
        }
        if (!s.queueVideo(lastH)) return forwarded;
      }
      if (!forwarded) setPicture();
      forwarded = true;
      if (resumes) skipping = false;
    }
    if (!s.queueVideo(std::move(*m))) return forwarded;
    if (type != 'V') continue;
    s.windowFrameAt = clock.unixNanos();
    s.windowFrames++;
    if (o.statsWindow == 0) continue;

    steadyTime now = clock.now();
    if (!windowOpen) {
      startSample = sampleVideoTCP(s.conn());
      windowStart = now;
      windowOpen = true;
    } else {
      longestGap = std::max(longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastPicture));
    }
    frames++;
    lastPicture = now;
    if (now - windowStart >= o.statsEvery) {
      tcpSample endSample = sampleVideoTCP(s.conn());
      double secs = std::chrono::duration<double>(now - windowStart).count();
      logf("stream: window %llx %.1f forwarded fps, longest gap %d ms (source %d ms), skipped %d frames, %s",
           static_cast<unsigned long long>(o.statsWindow), frames / secs, int(longestGap.count()), int(sourceStepMax),
           skipped, tcpStatsText(startSample, endSample).c_str());
      sourceStepMax = 0;
      longestGap = std::chrono::milliseconds(0);
      skipped = 0;
      frames = 0;
      windowStart = now;
      startSample = endSample;
    }
  }
}

}  // namespace kv
