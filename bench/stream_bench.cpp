// The stream connection's writer against a plain socket write loop of the
// same bytes, on loopback in the same run: messages per second through
// queue -> writer -> socket, and how much later one video message reaches
// the Mac's side at 120 frames a second than when written directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/http.h"
#include "base/log.h"
#include "base/net.h"
#include "base/tasks.h"
#include "bench/flvsynth.h"
#include "bench/loopback.h"
#include "streamhost/flv.h"
#include "streamhost/framing.h"
#include "streamhost/seams.h"
#include "streamhost/session.h"

namespace kv {
namespace {

using bench::drain;
using bench::loopbackPair;

constexpr int batch = 2000;

void throughput(benchmark::State& state, bool viaSession) {
  logToStderr(false);
  const std::string msg = frame('V', std::string(static_cast<size_t>(state.range(0)), 'v'));
  for (auto _ : state) {
    state.PauseTiming();
    loopbackPair lp(tcpTuning{.noDelay = true, .sendBuffer = 262144});
    if (!lp.pc || !lp.mac) {
      state.SkipWithError("no loopback connection");
      break;
    }
    netConn* pcConn = lp.pc.get();
    std::shared_ptr<streamSession> s;
    linkPacerNotBuilt link;
    std::jthread writer;
    if (viaSession) {
      s = std::make_shared<streamSession>(std::move(lp.pc), streamSession::capacities{}, nullptr, systemClock());
      writer = std::jthread([&] { s->writer(link); });
    }
    std::jthread reader([&] { drain(*lp.mac, msg.size() * batch); });
    state.ResumeTiming();
    for (int i = 0; i < batch; i++) {
      if (viaSession) {
        s->queueVideo(msg);
      } else {
        (void)pcConn->writeAll(msg);
      }
    }
    reader.join();
    state.PauseTiming();
    if (s) s->close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(msg.size()));
}

void BM_SessionWriter(benchmark::State& state) { throughput(state, true); }
void BM_PlainSocketWrites(benchmark::State& state) { throughput(state, false); }
BENCHMARK(BM_SessionWriter)->Arg(64)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSocketWrites)->Arg(64)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// One ~31 KB frame (30 Mbit/s at 120 fps) every 8.3 ms; the time from handing
// it over until its last byte is read on the Mac's side.
void frameLatency(benchmark::State& state, bool viaSession) {
  logToStderr(false);
  loopbackPair lp(tcpTuning{.noDelay = true, .sendBuffer = 262144});
  if (!lp.pc || !lp.mac) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::string msg = frame('V', std::string(31250, 'v'));
  netConn* pcConn = lp.pc.get();
  std::shared_ptr<streamSession> s;
  linkPacerNotBuilt link;
  std::jthread writer;
  if (viaSession) {
    s = std::make_shared<streamSession>(std::move(lp.pc), streamSession::capacities{}, nullptr, systemClock());
    writer = std::jthread([&] { s->writer(link); });
  }
  const auto period = std::chrono::microseconds(8333);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += period;
    auto t0 = std::chrono::steady_clock::now();
    if (viaSession) {
      s->queueVideo(msg);
    } else {
      (void)pcConn->writeAll(msg);
    }
    drain(*lp.mac, msg.size());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (s) s->close();
}

void BM_FrameLatencySession(benchmark::State& state) { frameLatency(state, true); }
void BM_FrameLatencyPlain(benchmark::State& state) { frameLatency(state, false); }
BENCHMARK(BM_FrameLatencySession)->Iterations(360)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameLatencyPlain)->Iterations(360)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv

// ---- FLV to "H"/"V" messages.

namespace flvbench {

// One second of 1080p120 at 60 Mbit/s: a configuration, a 400 KB key picture
// and 119 pictures of about 62 KB, as the encoder writes them.
std::string oneSecond() {
  std::string flv = std::string("FLV\x01\x01\x00\x00\x00\x09", 9) + std::string(4, '\0');
  flv += kv::bench::flvTag(0, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x28\xff\xe1", 11));
  for (int i = 0; i < 120; i++)
    flv += kv::bench::flvTag(uint32_t(i * 1000 / 120), kv::bench::flvPicture(i == 0, i == 0 ? 400000 : 62000));
  return flv;
}

class memSource final : public kv::byteSource {
 public:
  explicit memSource(const std::string& b) : b_(b) {}
  kv::result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= b_.size()) return kv::fail("EOF");
    // A pipe gives at most 64 KiB a read.
    size_t take = std::min({n, b_.size() - pos_, size_t(65536)});
    std::memcpy(buf, b_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  const std::string& b_;
  size_t pos_ = 0;
};

void BM_FLVToMessages(benchmark::State& state) {
  const std::string flv = oneSecond();
  size_t msgs = 0;
  for (auto _ : state) {
    memSource src(flv);
    kv::peekReader r(src);
    (void)r.discard(kv::flvFileHead);
    char head[kv::flvTagHead];
    for (;;) {
      auto m = kv::readFLVPacket(r, head);
      if (!m) break;
      msgs += !m->empty();
      benchmark::DoNotOptimize(m->data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(flv.size()));
  state.counters["messages"] = benchmark::Counter(double(msgs), benchmark::Counter::kIsRate);
}

// The reference: the same bytes copied once into a fresh buffer per tag.
void BM_FLVMemcpy(benchmark::State& state) {
  const std::string flv = oneSecond();
  for (auto _ : state) {
    size_t p = kv::flvFileHead;
    while (p + kv::flvTagHead <= flv.size()) {
      size_t n = size_t(uint8_t(flv[p + 1])) << 16 | size_t(uint8_t(flv[p + 2])) << 8 | uint8_t(flv[p + 3]);
      std::string out(n + 15, '\0');
      std::memcpy(out.data(), flv.data() + p, n + 15);
      benchmark::DoNotOptimize(out.data());
      p += n + 15;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(flv.size()));
}

BENCHMARK(BM_FLVToMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FLVMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace flvbench
