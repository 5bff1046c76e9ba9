// One scan of a desktop of 300 windows (40 programs, a mix of app windows,
// dialogs, menus, tips, flyouts and hidden helpers) on the fake window facts.
// The watcher scans up to every 16 ms, so the figure that matters is the
// scan's share of that tick ("tick_share"; goal: under 1 ms, 0.0625).
#include <benchmark/benchmark.h>

#include <chrono>

#include "appwindows/classify.h"
#include "tests/support/fake_desktop.h"

namespace kv {
namespace {

void fill(fakeDesktop& d) {
  d.windows.reserve(300);
  for (uint32_t p = 1; p <= 40; ++p)
    d.addProcess(p, "C:\\Program Files\\App" + std::to_string(p) + "\\app" + std::to_string(p) + ".exe");
  d.addProcess(7, "C:\\Program Files\\Code\\Code.exe");
  for (hwnd_t i = 1; i <= 300; ++i) {
    fakeWindow w;
    w.id = i * 16;
    w.pid = uint32_t(i % 40 + 1);
    w.title = "Window " + std::to_string(i);
    int32_t x = int32_t(i % 50) * 20;
    w.frame = winRect{x, x, x + 600, x + 400};
    switch (i % 6) {
      case 0:  // dialog owned by the window before it
        w.owner = (i - 1) * 16;
        w.cls = "#32770";
        break;
      case 1:
        w.cls = "#32768";
        w.style = ws::popup;
        w.exStyle = wsEx::toolWindow;
        break;
      case 2:
        w.cls = "tooltips_class32";
        w.style = ws::popup;
        break;
      case 3:  // hidden helper
        w.visible = false;
        w.style = ws::popup;
        break;
      case 4:
        w.style = ws::popup;
        w.exStyle = wsEx::noActivate | wsEx::layered;
        w.layered = layeredAttrs{lwaAlpha, 255};
        break;
      default:
        break;
    }
    d.windows.push_back(w);
  }
}

void scanBench(benchmark::State& state, const std::string& match) {
  fakeDesktop d;
  fill(d);
  windowScanner scanner(d);
  size_t listed = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = scanner.scanAppWindows(match, false);
    listed = r.windows.size();
    benchmark::DoNotOptimize(r);
  }
  double each =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
  state.counters["listed"] = double(listed);
  state.counters["tick_share"] = each / 0.016;
}

void BM_ScanEveryApp(benchmark::State& s) { scanBench(s, "*"); }
void BM_ScanOneApp(benchmark::State& s) { scanBench(s, "code"); }
BENCHMARK(BM_ScanEveryApp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanOneApp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv
