// The desktop video path against its ideal in the same run:
// - how long one picture takes from the encoder's pipe to the last byte read
//   on the Mac's side through an encoder run, the session queue and its
//   writer, against reading the same tag and writing it to the socket at
//   once, at 60 and 120 pictures a second (30 Mbit/s);
// - how closely the send pace keeps to its test cap, against the exact time
//   the same bytes take at that rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/http.h"
#include "base/log.h"
#include "base/net.h"
#include "base/tasks.h"
#include "bench/flvsynth.h"
#include "bench/loopback.h"
#include "streamhost/desktopvideo.h"
#include "streamhost/flv.h"
#include "streamhost/framing.h"
#include "streamhost/session.h"
#include "streamhost/throttle.h"

namespace kv {
namespace {

using bench::drain;
using bench::flvPicture;
using bench::flvTag;

// The PC end as a desktop stream's socket is tuned.
struct loopbackPair : bench::loopbackPair {
  loopbackPair() : bench::loopbackPair(tcpTuning{.noDelay = true, .sendBuffer = 262144}) {}
};

// An encoder's pipe that the benchmark writes into as the encoder would.
class handPipe final : public launchedEncoder {
 public:
  result<size_t> read(void* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !data_.empty() || ended_; });
    if (data_.empty()) return fail("EOF");
    // A pipe gives at most 64 KiB a read.
    size_t take = std::min({n, data_.size(), size_t(65536)});
    std::memcpy(buf, data_.data(), take);
    data_.erase(0, take);
    return take;
  }
  std::string errorHead() const override { return ""; }
  void stop() override {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  int pid() const override { return 0; }
  void feed(const std::string& b) {
    std::lock_guard lk(mu_);
    data_ += b;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool ended_ = false;
};

class emptyCommand final : public desktopEncoderCommand {
 public:
  result<std::vector<std::string>> args(std::string_view, int, int, bool) override {
    return std::vector<std::string>{};
  }
};

class oneEncoder final : public encoderLauncher {
 public:
  explicit oneEncoder(std::shared_ptr<handPipe> p) : p_(std::move(p)) {}
  result<std::shared_ptr<launchedEncoder>> start(const std::string&, const std::vector<std::string>&) override {
    return std::shared_ptr<launchedEncoder>(p_);
  }

 private:
  std::shared_ptr<handPipe> p_;
};

const std::string flvStart = std::string("FLV\x01\x01\x00\x00\x00\x09", 9) + std::string(4, '\0') +
                             flvTag(0, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x28\xff\xe1", 11));
constexpr size_t headerMsg = 5 + 6;

void pictureLatency(benchmark::State& state, bool viaRun) {
  logToStderr(false);
  const int fps = static_cast<int>(state.range(0));
  const size_t bytes = 30000 * 1000 / 8 / static_cast<size_t>(fps);
  loopbackPair lp;
  if (!lp.pc || !lp.mac) {
    state.SkipWithError("no loopback connection");
    return;
  }
  auto pipe = std::make_shared<handPipe>();
  netConn* pcConn = lp.pc.get();
  std::shared_ptr<streamSession> s;
  linkPacerNotBuilt link;
  std::jthread writer, run;
  if (viaRun) {
    s = std::make_shared<streamSession>(std::move(lp.pc), streamSession::capacities{}, nullptr, systemClock());
    writer = std::jthread([&] { s->writer(link); });
    desktopVideoDeps d{.clock = systemClock()};
    d.launcher = std::make_shared<oneEncoder>(pipe);
    d.command = std::make_shared<emptyCommand>();
    run = std::jthread([&, d = std::move(d), fps]() mutable {
      desktopPipeline p(std::move(d));
      p.runEncoder(*s, "ffmpeg", "qsv", fps, 30000);
    });
  } else {
    run = std::jthread([&] {
      peekReader r(*pipe);
      if (!r.discard(flvFileHead)) return;
      char head[flvTagHead];
      for (;;) {
        auto m = readFLVPacket(r, head);
        if (!m) return;
        if (!m->empty() && !pcConn->writeAll(*m)) return;
      }
    });
  }
  pipe->feed(flvStart);
  if (!drain(*lp.mac, headerMsg)) {
    state.SkipWithError("no header came");
    return;
  }
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = std::chrono::steady_clock::now();
  uint32_t ts = 0;
  bool first = true;
  const std::string key = flvPicture(true, bytes), other = flvPicture(false, bytes);
  for (auto _ : state) {
    std::string t = flvTag(ts, first ? key : other);
    ts += static_cast<uint32_t>(1000 / fps);
    first = false;
    std::this_thread::sleep_until(next);
    next += period;
    auto t0 = std::chrono::steady_clock::now();
    pipe->feed(t);
    // The "V" message: its head, the tag's five AVC bytes, the NAL's length and body.
    if (!drain(*lp.mac, 5 + 5 + bytes)) {
      state.SkipWithError("the picture did not come");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  pipe->stop();
  if (s) s->close();
  if (lp.pc) lp.pc->close();
}

void BM_DesktopRunLatency(benchmark::State& state) { pictureLatency(state, true); }
void BM_DesktopPlainLatency(benchmark::State& state) { pictureLatency(state, false); }
BENCHMARK(BM_DesktopRunLatency)->Arg(60)->Arg(120)->Iterations(360)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DesktopPlainLatency)->Arg(60)->Arg(120)->Iterations(360)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 16 KiB writes through the pace at a cap (kbit/s); each iteration sends a
// fifth of a second's worth.
void pace(benchmark::State& state, bool ideal) {
  const int64_t kbps = state.range(0);
  const double rate = static_cast<double>(kbps) * 1000 / 8;
  const size_t chunk = 16384;
  const size_t perIteration = static_cast<size_t>(rate / 5);
  std::atomic<int64_t> cap{kbps};
  throttle t(cap, systemClock());
  // The bucket starts with a tenth of a second's worth; spend it first.
  t.wait(static_cast<size_t>(rate / 10));
  t.wait(0);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < perIteration; sent += chunk) {
      if (!ideal) t.wait(chunk);
    }
    double secs = ideal ? static_cast<double>((perIteration + chunk - 1) / chunk * chunk) / rate
                        : std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>((perIteration + chunk - 1) / chunk * chunk));
}

void BM_ThrottlePace(benchmark::State& state) { pace(state, false); }
void BM_ThrottleIdeal(benchmark::State& state) { pace(state, true); }
BENCHMARK(BM_ThrottlePace)->Arg(2000)->Arg(20000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThrottleIdeal)->Arg(2000)->Arg(20000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
