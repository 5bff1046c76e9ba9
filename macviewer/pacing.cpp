#include "macviewer/pacing.h"

#include <cstdio>

#include "base/log.h"

namespace kv {

using std::chrono::duration_cast;
using std::chrono::microseconds;

void macViewer::enqueue(std::shared_ptr<macBitmap> p) {
  {
    std::lock_guard lk(queueMu);
    if (queue.size() >= 3) {
      queue.pop_front();
      stats.skipped++;
    }
    queue.push_back(std::move(p));
  }
  present.notify();
}

namespace {

int64_t headOffset(const macBitmap& b) { return b.capturedMs ? b.decodedUnixMs - b.capturedMs : 0; }

// The head's due time on the wall clock (Unix ms).
int64_t dueUnixMs(const macViewer& v, const macBitmap& b) {
  return b.capturedMs > 0 ? b.capturedMs + v.offsetMs + 4 : b.decodedUnixMs;
}

}  // namespace

std::shared_ptr<macBitmap> presentStep(macViewer& v, steadyTime now, int64_t nowUnixMs) {
  std::shared_ptr<macBitmap> candidate;
  std::lock_guard lk(v.queueMu);
  while (!v.queue.empty()) {
    auto& head = *v.queue.front();
    int64_t off = headOffset(head);
    if (v.offsetAt == steadyTime{} || v.offsetMs > off || now - v.offsetAt > seconds(2)) {
      v.offsetMs = off;
      v.offsetAt = now;
    }
    if (dueUnixMs(v, head) > nowUnixMs + 2 && now - head.decodedAt < milliseconds(34)) break;
    if (candidate) v.stats.skipped++;
    candidate = std::move(v.queue.front());
    v.queue.pop_front();
  }
  return candidate;
}

std::optional<steadyTime> headDue(macViewer& v, steadyTime now, int64_t nowUnixMs) {
  std::lock_guard lk(v.queueMu);
  if (v.queue.empty()) return std::nullopt;
  auto& head = *v.queue.front();
  steadyTime byClock = now + milliseconds(dueUnixMs(v, head) - nowUnixMs - 2);
  return std::min(byClock, head.decodedAt + milliseconds(34));
}

void noteShown(macViewer& v, steadyTime now) {
  if (v.lastShown != steadyTime{}) {
    int64_t gap = duration_cast<microseconds>(now - v.lastShown).count();
    if (gap >= 40'001 && gap <= 199'999) v.stats.stalls++;
    if (gap < 200'000 && gap > v.stats.maxGapUs.load()) v.stats.maxGapUs = gap;
  }
  v.lastShown = now;
}

void presenter(macViewer& v, macWindowSystem& win, frameClock& frames, Clock& clock) {
  auto stop = v.done();
  const macWindowHandle h = v.hwnd.load();
  for (;;) {
    bool empty;
    {
      std::lock_guard lk(v.queueMu);
      empty = v.queue.empty();
    }
    if (empty) {
      if (!v.present.wait(stop)) return;
      continue;
    }
    if (stop.stop_requested()) return;
    steadyTime before = clock.now();
    auto waited = frames.nextFrame();
    steadyTime now = clock.now();
    // No compositor clock, or one that did not wait: sleep to the head's
    // due time, at most a frame, so a waiting picture never spins.
    if (!waited || now - before < milliseconds(1)) {
      auto due = headDue(v, now, clock.unixNanos() / 1'000'000);
      auto nap = due ? std::clamp(duration_cast<milliseconds>(*due - now), milliseconds(1), milliseconds(16))
                     : milliseconds(16);
      if (!clock.sleepFor(nap, stop)) return;
      now = clock.now();
    }
    auto pic = presentStep(v, now, clock.unixNanos() / 1'000'000);
    if (!pic) continue;
    auto prev = v.picture.exchange(pic);
    if (prev && (prev->bounds.w != pic->bounds.w || prev->bounds.h != pic->bounds.h)) win.macResized(v, h);
    win.compose(v, h);
    v.stats.painted++;
    v.stats.paintWaitUs += duration_cast<microseconds>(clock.now() - pic->decodedAt).count();
    noteShown(v, now);
  }
}

macStatsTotals takeStats(macStats& s) {
  return {s.received.exchange(0),    s.decoded.exchange(0),   s.dropped.exchange(0),     s.painted.exchange(0),
          s.bytes.exchange(0),       s.decodeUs.exchange(0),  s.paintWaitUs.exchange(0), s.macWaitUs.exchange(0),
          s.macEncodeUs.exchange(0), s.transitMs.exchange(0), s.skipped.exchange(0),     s.stalls.exchange(0),
          s.maxGapUs.exchange(0),    s.macGaps.exchange(0)};
}

std::optional<std::string> statsLine(const std::string& id, int32_t w, int32_t h, const macStatsTotals& t,
                                     double seconds) {
  if (t.received == 0) return std::nullopt;
  auto avg = [](double v, int64_t n) { return n ? v / double(n) : 0.0; };
  if (seconds <= 0) seconds = 1e-9;
  char buf[640];
  std::snprintf(buf, sizeof buf,
                "mac window %s: %dx%d in %.1f fps, shown %.1f fps, net-dropped %lld, skipped %lld, stalls>40ms %lld "
                "(already on Mac %lld), max gap %.0fms | mac wait %.1fms encode %.1fms | capture->arrive %.0fms "
                "(clock) | decode %.1fms decode->paint %.1fms | %.0f KB/frame",
                id.c_str(), w, h, double(t.received) / seconds, double(t.painted) / seconds, (long long)t.dropped,
                (long long)t.skipped, (long long)t.stalls, (long long)t.macGaps, double(t.maxGapUs) / 1000,
                avg(double(t.macWaitUs), t.decoded) / 1000, avg(double(t.macEncodeUs), t.decoded) / 1000,
                avg(double(t.transitMs), t.decoded), avg(double(t.decodeUs), t.decoded) / 1000,
                avg(double(t.paintWaitUs), t.painted) / 1000, avg(double(t.bytes), t.received) / 1024);
  return std::string(buf);
}

void logStats(macViewer& v, const std::string& id, Clock& clock) {
  auto stop = v.done();
  ticker tick(clock, seconds(5));
  steadyTime last = clock.now();
  while (tick.wait(stop) == ticker::event::tick) {
    auto t = takeStats(v.stats);
    steadyTime now = clock.now();
    double secs = std::chrono::duration<double>(now - last).count();
    last = now;
    auto pic = v.picture.load();
    if (auto line = statsLine(id, pic ? pic->w : 0, pic ? pic->h : 0, t, secs)) logLine(*line);
  }
}

}  // namespace kv
