// Window streams: the region check the forwarder runs before each message,
// over a desktop of 300 windows that all lie above the streamed one, beside
// the 16 ms tick of a 60 fps picture it must fit well inside; and dialog
// previews per second beside TurboJPEG alone compressing the same pixels.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "streamhost/preview.h"
#include "streamhost/windowrules.h"
#include "tests/support/fake_desktop.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kv::fakeDesktop;
using kv::fakeWindow;

constexpr uint64_t streamed = 1;

// The streamed window at the bottom, 300 windows above it: half of them
// elsewhere on the screen, half over it but minimised or cloaked, so every
// one is looked at and none ends the walk.
void desktop(fakeDesktop& ws) {
  ws.putOnTop(streamed, fakeWindow{.frame = kv::winRect{100, 100, 900, 700}});
  for (uint64_t i = 0; i < 300; i++) {
    fakeWindow f{.frame = kv::winRect{1000, int32_t(i), 1200, int32_t(i) + 50}, .pid = uint32_t(200 + i)};
    if (i % 2)
      f = fakeWindow{
          .frame = kv::winRect{150, 150, 600, 600}, .iconic = i % 4 == 1, .cloak = i % 4 == 3 ? 1u : 0u, .pid = uint32_t(200 + i)};
    ws.putOnTop(0x1000 + i, f);
  }
  ws.focus(streamed);
}

void BM_RegionStillCapturable(benchmark::State& state) {
  fakeDesktop ws;
  desktop(ws);
  const kv::captureRect started{100, 100, 900, 700};
  for (auto _ : state) {
    auto f = kv::visibleFrame(ws, streamed);
    bool ok = f && *f == started && kv::canCaptureDesktopRegion(ws, streamed, *f);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegionStillCapturable)->Unit(benchmark::kMicrosecond);

// The budget: one 60 fps tick per check.
void BM_RegionTick16ms(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0.016);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegionTick16ms)->Iterations(100)->UseManualTime();

// A window of 800 × 600 with a gradient, as a grab would give it.
kv::rgbaPicture gradient(int w, int h) {
  kv::rgbaPicture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* px = &p.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      px[0] = uint8_t(x), px[1] = uint8_t(y), px[2] = uint8_t(x ^ y), px[3] = 255;
    }
  }
  return p;
}

// The fake desktop, with the screen's pixels already grabbed.
class grabbedDesktop final : public kv::windowSystem {
 public:
  explicit grabbedDesktop(kv::rgbaPicture p) : pic_(std::move(p)) {
    ws_.putOnTop(streamed, fakeWindow{.frame = kv::winRect{100, 100, 100 + pic_.width, 100 + pic_.height}});
    ws_.focus(streamed);
  }
  bool exists(uint64_t w) override { return ws_.exists(w); }
  bool visible(uint64_t w) override { return ws_.visible(w); }
  bool iconic(uint64_t w) override { return ws_.iconic(w); }
  std::optional<kv::winRect> extendedFrame(uint64_t w) override { return ws_.extendedFrame(w); }
  std::optional<kv::winRect> windowRect(uint64_t w) override { return ws_.windowRect(w); }
  uint64_t foregroundWindow() override { return ws_.foregroundWindow(); }
  uint64_t owner(uint64_t w) override { return ws_.owner(w); }
  uint64_t windowAbove(uint64_t w) override { return ws_.windowAbove(w); }
  uint32_t pid(uint64_t w) override { return ws_.pid(w); }
  uint32_t style(uint64_t w) override { return ws_.style(w); }
  uint32_t exStyle(uint64_t w) override { return ws_.exStyle(w); }
  std::string className(uint64_t w) override { return ws_.className(w); }
  std::string title(uint64_t w) override { return ws_.title(w); }
  std::optional<uint32_t> cloaked(uint64_t w) override { return ws_.cloaked(w); }
  int32_t screenWidth() override { return ws_.screenWidth(); }
  int32_t screenHeight() override { return ws_.screenHeight(); }
  std::optional<kv::screenPoint> cursorPos() override { return ws_.cursorPos(); }
  uint64_t monitorOf(uint64_t w) override { return ws_.monitorOf(w); }
  std::optional<uint32_t> sinceLastInput() override { return ws_.sinceLastInput(); }
  void redraw(uint64_t w) override { ws_.redraw(w); }
  kv::result<kv::rgbaPicture> grab(uint64_t, int32_t, int32_t, int32_t, int32_t) override { return pic_; }

 private:
  fakeDesktop ws_;
  kv::rgbaPicture pic_;
};

void BM_DialogPreview(benchmark::State& state) {
  grabbedDesktop ws(gradient(800, 600));
  const kv::previewWindow w{streamed, 100, 100, 800, 600};
  for (auto _ : state) benchmark::DoNotOptimize(kv::dialogPreview(ws, w));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DialogPreview)->Unit(benchmark::kMillisecond);

// TurboJPEG alone on the same pixels: the grab's copy and the rules left out.
void BM_DialogPreviewTurboJPEG(benchmark::State& state) {
  auto p = gradient(800, 600);
  tjhandle tj = tjInitCompress();
  for (auto _ : state) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, p.rgba.data(), p.width, 0, p.height, TJPF_RGBA, &out, &size, TJSAMP_420, 92, TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(out);
    tjFree(out);
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DialogPreviewTurboJPEG)->Unit(benchmark::kMillisecond);

}  // namespace
