// Showing a Mac window's pictures at the pace the Mac captured them, and the
// viewer's statistics line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/tasks.h"
#include "macviewer/viewer.h"

namespace kv {

// One pass over the queue at one compositor frame: the newest due picture
// (others due before it are counted in skipped), or none while the head
// waits. Updates v's offset; v.queueMu is taken inside.
std::shared_ptr<macBitmap> presentStep(macViewer& v, steadyTime now, int64_t nowUnixMs);

// When the head of the queue is due (steady time), for a frame clock that
// could not wait; none when the queue is empty.
std::optional<steadyTime> headDue(macViewer& v, steadyTime now, int64_t nowUnixMs);

// The gap statistics of a picture shown at now.
void noteShown(macViewer& v, steadyTime now);

// The presenter task: ends with v's context.
void presenter(macViewer& v, macWindowSystem& win, frameClock& frames, Clock& clock);

struct macStatsTotals {
  int64_t received, decoded, dropped, painted, bytes, decodeUs, paintWaitUs, macWaitUs, macEncodeUs, transitMs, skipped,
      stalls, maxGapUs, macGaps;
};
// Every counter, each swapped to 0.
macStatsTotals takeStats(macStats& s);
// The statistics line, or nothing when no frame was read.
std::optional<std::string> statsLine(const std::string& id, int32_t w, int32_t h, const macStatsTotals& t,
                                     double seconds);
// The statistics task: a line every 5 s; ends with v's context.
void logStats(macViewer& v, const std::string& id, Clock& clock);

}  // namespace kv
