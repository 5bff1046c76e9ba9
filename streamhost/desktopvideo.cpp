#include "streamhost/desktopvideo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/trim.h"
#include "streamhost/framing.h"
#include "streamhost/session.h"

namespace kv {
namespace {

using std::chrono::duration_cast;

// The SYSTEM host's FLV: what its reply line's reader had already taken,
// then the connection.
class hostFLV final : public byteSource {
 public:
  hostFLV(std::shared_ptr<netConn> c, std::string buffered) : c_(std::move(c)), pending_(std::move(buffered)) {}
  result<size_t> read(void* buf, size_t n) override {
    if (off_ < pending_.size()) {
      size_t take = std::min(n, pending_.size() - off_);
      std::memcpy(buf, pending_.data() + off_, take);
      off_ += take;
      return take;
    }
    return c_->read(buf, n);
  }

 private:
  std::shared_ptr<netConn> c_;
  std::string pending_;
  size_t off_ = 0;
};

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    s = trimSpace(s);
    if (s.empty()) return out;
    size_t end = 0;
    while (end < s.size() && !isAsciiSpace(s[end])) end++;
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

double msBetween(steadyTime a, steadyTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

std::chrono::milliseconds desktopRetryWait(int failures) {
  using std::chrono::milliseconds;
  if (failures < 2) return milliseconds(0);
  int rounds = failures / 2;
  if (rounds <= 2) return milliseconds(400);
  if (rounds <= 5) return milliseconds(2000);
  return milliseconds(8000);
}

size_t desktopBacklogLimit(int fps) { return static_cast<size_t>(std::max(3, fps / 8)); }

// ---- Statistics.

void encoderStats::begin(steadyTime now) {
  start_ = now;
  frames_ = 0;
  bytes_ = 0;
  longestGap_ = std::chrono::milliseconds(0);
  lags_.clear();
  peak_ = 0;
  drops_ = 0;
}

void encoderStats::picture(steadyTime now, double lagMs, size_t queued, size_t bytes) {
  if (frames_ > 0) longestGap_ = std::max(longestGap_, duration_cast<std::chrono::milliseconds>(now - last_));
  last_ = now;
  if (!haveMin_ || lagMs < minLag_) minLag_ = lagMs;
  haveMin_ = true;
  lags_.push_back(lagMs);
  peak_ = std::max(peak_, queued);
  frames_++;
  bytes_ += static_cast<double>(bytes);
}

std::string encoderStats::after(steadyTime now, std::chrono::seconds every) {
  if (now - start_ <= every) return "";
  double secs = std::chrono::duration<double>(now - start_).count();
  double p50 = 0, p90 = 0, top = 0;
  if (!lags_.empty()) {
    std::sort(lags_.begin(), lags_.end());
    size_t n = lags_.size();
    p50 = lags_[n * 50 / 100] - minLag_;
    p90 = lags_[n * 90 / 100] - minLag_;
    top = lags_.back() - minLag_;
  }
  std::string line =
      sprintf("stream: %.0f fps, %.1f Mbps, longest gap %d ms, encode lag %.0f/%.0f/%.0f ms, queue peak %d, dropped %d",
              frames_ / secs, bytes_ * 8 / secs / 1e6, static_cast<int>(longestGap_.count()), p50, p90, top,
              static_cast<int>(peak_), drops_);
  begin(now);
  return line;
}

// ---- The pipeline.

desktopPipeline::desktopPipeline(desktopVideoDeps d, desktopVideoTimings t)
    : d_(std::move(d)), t_(t), clock_(d_.clock) {
  if (!d_.launcher) d_.launcher = std::make_shared<encoderLauncherNotBuilt>();
}

result<std::vector<std::string>> desktopEncoderCommandNotBuilt::args(std::string_view, int, int, bool) {
  return fail("desktop capture is not available on this system");
}

namespace {

class localDesktopCommand final : public desktopEncoderCommand {
 public:
  result<std::vector<std::string>> args(std::string_view kind, int fps, int kbps, bool windowMode) override {
    return localDesktopArgs(kind, fps, kbps, windowMode);
  }
};

}  // namespace

std::shared_ptr<desktopEncoderCommand> systemDesktopEncoderCommand() { return std::make_shared<localDesktopCommand>(); }

void desktopPipeline::video(std::shared_ptr<streamSession> s, const std::string& ffmpeg, int fps, int kbps) {
  std::string kinds[2] = {"qsv", "nvenc"};
  if (auto vd = d_.host->findVirtualDisplay(); vd && vd->attached) std::swap(kinds[0], kinds[1]);
  int at = 0, failures = 0;
  auto done = s->done.token();
  for (;;) {
    if (!s->appMatch.empty()) {
      bool stopped = false;
      while (d_.apps->gameCaptureTarget() != 0) {
        if (!clock_.sleepFor(t_.gamePoll, done)) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    bool picture = runEncoder(*s, ffmpeg, kinds[at], fps, kbps);
    if (s->done.closed()) break;
    if (picture) {
      failures = 0;
      continue;
    }
    logf("stream: %s encoder produced no picture, trying the next one", kinds[at].c_str());
    failures++;
    if (auto wait = desktopRetryWait(failures); wait.count() > 0 && !clock_.sleepFor(wait, done)) break;
    at = 1 - at;
  }
  s->close();
}

result<encoderPipeline> desktopPipeline::openPipeline(streamSession& s, const std::string& ffmpeg,
                                                      const std::string& kind, int fps, int kbps) {
  auto& host = *d_.host;
  auto ch = host.dialHost(sprintf("video %s %d %d", kind.c_str(), fps, kbps));
  if (ch) {
    auto w = words(ch->reply);
    std::string desk = w.empty() ? "" : std::string(w[0]);
    bool version9 = w.size() > 1 && w[1] == "9";
    bool otherDesktop = !desk.empty() && asciiLower(desk) != "default";
    if (otherDesktop || (version9 && !d_.media->ownFFmpegReady())) {
      if (s.secure.exchange(otherDesktop) != otherDesktop) logf("stream: now showing the %s desktop", desk.c_str());
      std::shared_ptr<netConn> conn = std::move(ch->conn);
      return encoderPipeline{std::make_shared<hostFLV>(conn, std::move(ch->buffered)), [conn] { conn->close(); }, {}};
    }
    ch->conn->close();
  } else if (!host.hostToken().empty()) {
    logf("stream: system host not reachable (%s), capturing here", ch.error().msg.c_str());
  }

  s.secure = false;
  auto args = d_.command->args(kind, fps, kbps, !s.appMatch.empty());
  if (!args) return fail(args.error());
  auto enc = d_.launcher->start(ffmpeg, *args);
  if (!enc) return fail(enc.error());
  std::shared_ptr<launchedEncoder> e = *enc;
  return encoderPipeline{e, [e] { e->stop(); }, [e] { return e->errorHead(); }};
}

bool desktopPipeline::runEncoder(streamSession& s, const std::string& ffmpeg, const std::string& kind, int fps,
                                 int kbps) {
  const steadyTime began = clock_.now();
  auto p = openPipeline(s, ffmpeg, kind, fps, kbps);
  if (!p) {
    logf("stream: ffmpeg: %s", p.error().msg.c_str());
    return false;
  }
  // The run, its watcher and the session's close may all stop it.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> stop = [once, st = p->stop] { std::call_once(*once, st); };
  s.setPipe(stop);
  auto errorText = p->errorText;
  auto sayError = [&] {
    if (!errorText) return;
    std::string e(trimSpace(errorText()));
    if (!e.empty()) logf("stream: ffmpeg: %s", e.c_str());
  };
  if (s.done.closed()) {
    stop();
    return false;
  }

  const bool appStream = !s.appMatch.empty();
  std::atomic<int64_t> keyframes{0}, withheld{0};
  doneLatch runEnd;
  taskGroup watcher;
  if (appStream) {
    watcher.spawn([&] {
      bool needing = false;
      steadyTime since{};
      int64_t keysThen = 0;
      bool withheldThen = false;
      while (clock_.sleepFor(t_.watchEvery, runEnd.token())) {
        if (d_.apps->gameCaptureTarget() != 0) {
          stop();
          return;
        }
        if (s.legacyWindowUI) continue;
        if (!s.secure && !s.needsDesktopRegion) {
          needing = false;
          continue;
        }
        steadyTime now = clock_.now();
        if (!needing) {
          needing = true;
          since = now;
          keysThen = keyframes;
          withheldThen = withheld > 0;
          continue;
        }
        if (now - since > t_.keyframeGrace && withheldThen && keyframes == keysThen) {
          stop();
          return;
        }
      }
    });
  }

  bool picture = false;
  auto finish = [&] {
    stop();
    runEnd.close();
    watcher.wait();
    sayError();
    return picture;
  };

  peekReader r(*p->flv);
  if (!r.discard(flvFileHead)) return finish();

  const size_t backlog = desktopBacklogLimit(fps);
  std::string header;
  bool haveHeader = false, waitKey = false;
  encoderStats stats;
  stats.begin(clock_.now());
  char head[flvTagHead];
  for (;;) {
    auto m = readFLVPacket(r, head);
    if (!m) break;
    if (auto line = stats.after(clock_.now(), t_.statsEvery); !line.empty()) logf("%s", line.c_str());
    if (m->empty()) continue;
    const char type = (*m)[0];
    if (appStream && !s.legacyWindowUI && !s.secure && !s.needsDesktopRegion) {
      // The Mac draws this app's windows from their own streams: the
      // desktop's pictures are held back until it needs them.
      if (type == 'H') {
        header = std::move(*m);
        haveHeader = true;
      } else {
        withheld++;
        picture = true;
      }
      waitKey = true;
      continue;
    }
    if (type == 'H') {
      if (!s.queueVideo(*m)) break;
      header = std::move(*m);
      haveHeader = true;
      continue;
    }

    picture = true;
    const steadyTime now = clock_.now();
    const double lag = msBetween(began, now) - static_cast<double>(getBE32(*m, 6));
    const size_t queued = s.videoQueued();
    if (s.flushBacklog(backlog)) {
      waitKey = true;
      stats.dropped();
    }
    stats.picture(now, lag, queued, m->size() - 5);
    const bool key = (*m)[5] == 1;
    if (waitKey) {
      if (!key || !haveHeader) continue;
      if (!s.queueVideo(header)) break;
    }
    if (key) keyframes++;
    if (!s.queueVideo(std::move(*m))) break;
    waitKey = false;
  }
  return finish();
}

}  // namespace kv
