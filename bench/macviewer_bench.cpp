// A Mac window's frame: opened, decoded and cleaned up, against TurboJPEG
// decoding the same JPEG alone; frames read through the duplex exchange on
// loopback, against a plain socket read of the same bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/jpeg.h"
#include "base/net.h"
#include "macviewer/macframe.h"
#include "macviewer/surface.h"
#include "tests/support/fake_mac_window.h"

namespace {

const std::pair<int, int> sizes[] = {{1280, 800}, {1920, 1200}, {2880, 1800}, {3840, 2160}};

// A window's picture: a light title bar with three buttons, content with
// detail, black outside rounded corners.
std::string windowJPEG(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  const int r = 20, bar = 56;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      uint8_t v = y < bar ? 236 : uint8_t(128 + ((x * 7 + y * 3) % 96));
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
      int cx = x < r ? r - x : (x >= w - r ? x - (w - 1 - r) : 0);
      int cy = y < r ? r - y : (y >= h - r ? y - (h - 1 - r) : 0);
      if (cx * cx + cy * cy > r * r) p[0] = p[1] = p[2] = 0;
    }
  for (int i = 0; i < 3; i++)
    for (int y = 20; y < 44; y++)
      for (int x = 24 + 40 * i; x < 48 + 40 * i; x++) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        p[0] = 60, p[1] = i == 2 ? 200 : 120, p[2] = i == 2 ? 40 : 250;
      }
  return kv::test::testJPEGOf(px, w, h, 85);
}

void BM_MacFrameDecode(benchmark::State& st) {
  auto [w, h] = sizes[st.range(0)];
  std::string f;
  for (int32_t v : {0, 0, w / 2, h / 2, 7, 6, 52, 12}) kv::test::putBE32(f, v);
  std::string jpeg = kv::test::withMacMetadata(windowJPEG(w, h), f);
  auto c = *kv::macFrameCipher(std::string(64, '7'));
  std::string frame = kv::aesGcmSealRaw(c->key, jpeg);
  for (auto _ : st) {
    auto d = kv::decodeMacPacket(nullptr, *c, frame);
    benchmark::DoNotOptimize(d);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_MacFrameTurboJPEG(benchmark::State& st) {
  auto [w, h] = sizes[st.range(0)];
  std::string jpeg = windowJPEG(w, h);
  for (auto _ : st) {
    auto p = kv::decodeJPEGToBGRA(jpeg, 3840);
    benchmark::DoNotOptimize(p);
  }
  st.SetItemsProcessed(st.iterations());
}

// A server that answers every request with `head` and then the same 64 MiB
// of 256 KiB frames on the connection it takes over, and closes.
struct frameServer {
  std::string head, body;
  kv::httpServer srv{kv::httpServer::options{}};
  std::jthread th;
  explicit frameServer(std::string h) : head(std::move(h)) {
    std::string frame(4 + (256 << 10), 'f');
    frame[0] = 0, frame[1] = 4, frame[2] = 0, frame[3] = 0;
    for (int i = 0; i < 256; i++) body += frame;
    kv::httpRouteOptions deferred;
    deferred.deferBody = true;
    srv.handle(
        "/v1/stream",
        [this](kv::httpRequest&, kv::httpExchange& x) {
          auto c = x.takeOver();
          (void)c->writeAll(head);
          (void)c->writeAll(body);
          c->close();
          return kv::httpResponse{};
        },
        deferred);
    (void)srv.listen();
    th = std::jthread([this](std::stop_token st) { (void)srv.serve(st); });
  }
  uint16_t port() const { return srv.port(); }
};

void BM_MacFramesDuplex(benchmark::State& st) {
  frameServer srv("HTTP/1.1 200 OK\r\nX-TQ-Input: duplex\r\nConnection: close\r\n\r\n");
  for (auto _ : st) {
    kv::httpClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/v1/stream";
    auto link = kv::httpDuplex::open(req);
    if (!link) return st.SkipWithError(link.error().msg.c_str());
    kv::macByteReader r = [&](char* buf, size_t n) { return (*link)->read(buf, n); };
    size_t frames = 0;
    while (kv::readMacFrame(r, kv::macFrameLimit)) frames++;
    if (frames != 256) return st.SkipWithError("frames lost");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(srv.body.size()));
}

void BM_MacFramesPlainSocket(benchmark::State& st) {
  frameServer srv("");
  std::string buf(256 << 10, '\0');
  for (auto _ : st) {
    auto c = kv::dialTCP("127.0.0.1", srv.port(), std::chrono::seconds(3));
    if (!c) return st.SkipWithError("dial");
    (void)(*c)->writeAll("POST /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    size_t got = 0;
    while (auto n = (*c)->read(buf.data(), buf.size())) got += *n;
    if (got != srv.body.size()) return st.SkipWithError("bytes lost");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(srv.body.size()));
}

// A window of content cw × ch (band 28) in memory, with a picture of that size.
struct composeRig {
  std::vector<uint32_t> store;
  kv::macPixels px;
  kv::macBitmap pic;
  composeRig(int cw, int ch) : store(size_t(cw + 56) * size_t(ch + 56)) {
    px.px = store.data();
    px.w = cw + 56;
    px.h = ch + 56;
    px.m = 28;
    pic.w = cw;
    pic.h = ch;
    pic.stride = 4 * cw;
    pic.bounds = {0, 0, cw, ch};
    pic.pixels.assign(size_t(pic.stride) * size_t(ch), 0x80);
  }
};

const std::pair<int, int> windowSizes[] = {{1200, 800}, {2400, 1600}};

// One frame on the copy path with the shadow already drawn.
void BM_MacCompose(benchmark::State& st) {
  auto [w, h] = windowSizes[st.range(0)];
  composeRig r(w, h);
  kv::memoryCanvas canvas(r.px);
  kv::composeFrame(r.px, canvas, r.pic, nullptr, false);
  for (auto _ : st) {
    kv::composeFrame(r.px, canvas, r.pic, nullptr, false);
    benchmark::DoNotOptimize(r.store.data());
  }
  st.SetItemsProcessed(st.iterations());
}

// A copy of the same window's buffer.
void BM_MacComposeMemcpy(benchmark::State& st) {
  auto [w, h] = windowSizes[st.range(0)];
  composeRig r(w, h);
  std::vector<uint32_t> to(r.store.size());
  for (auto _ : st) {
    std::memcpy(to.data(), r.store.data(), r.store.size() * 4);
    benchmark::DoNotOptimize(to.data());
  }
  st.SetItemsProcessed(st.iterations());
}

// The shadow of a 1200 × 800 window drawn anew.
void BM_MacShadow(benchmark::State& st) {
  composeRig r(1200, 800);
  r.px.radius = 12;
  for (auto _ : st) {
    r.px.shadowFor.reset();
    kv::drawShadow(r.px);
    benchmark::DoNotOptimize(r.store.data());
  }
  st.SetItemsProcessed(st.iterations());
}

// As many exp calls as that shadow makes (one per pixel of the soft edge:
// outside the shape, and not so far out that the alpha is 0 anyway).
void BM_MacShadowExpLoop(benchmark::State& st) {
  composeRig r(1200, 800);
  r.px.radius = 12;
  size_t calls = 0;
  for (int y = 0; y < r.px.h; y++)
    for (int x = 0; x < r.px.w; x++) {
      bool rowAll = y < 28 + 12 || y >= r.px.h - 28 - 12;
      int a = kv::shadowAlpha(r.px, x, y);
      if ((rowAll || x < 28 || x >= r.px.w - 28) && a > 0 && a < 76) calls++;
    }
  for (auto _ : st) {
    double sum = 0;
    for (size_t i = 0; i < calls; i++) sum += std::exp(-double(i & 1023) * 1e-3);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["exp_calls"] = double(calls);
}

BENCHMARK(BM_MacCompose)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacComposeMemcpy)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacShadow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacShadowExpLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacFramesDuplex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MacFramesPlainSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MacFrameDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacFrameTurboJPEG)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
