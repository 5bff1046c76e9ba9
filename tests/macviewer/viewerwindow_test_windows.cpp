// The viewer's real layered window under Wine: class and styles, the
// layered update, the hit test, posted input coming out as records, the
// close and the picture on the screen.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/png.h"
#include "base/process.h"
#include "base/text.h"
#include "base/winutil.h"

#include "macviewer/win32viewer.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<macViewer> viewerOf(int32_t w, int32_t h, uint32_t bgra) {
  auto v = std::make_shared<macViewer>();
  auto b = std::make_shared<macBitmap>();
  b->w = w;
  b->h = h;
  b->stride = 4 * w;
  b->bounds = {0, 0, w, h};
  b->pixels.resize(size_t(b->stride) * size_t(h));
  for (int32_t i = 0; i < w * h; i++) std::memcpy(&b->pixels[size_t(i) * 4], &bgra, 4);
  v->picture.store(b);
  v->app = "My App 2";
  return v;
}

std::vector<macInputRecord> drain(macViewer& v) {
  std::vector<macInputRecord> out;
  while (auto r = v.input.tryReceive()) out.push_back(*r);
  return out;
}

TEST(MacViewerWindow, ALayeredWindowThatAnswersLikeTheMacsWindow) {
  auto wins = std::make_unique<macWin32Windows>(std::make_shared<noMacGameMode>(), systemClock());
  auto v = viewerOf(320, 200, 0xFF2060A0u);
  std::atomic<bool> ended{false};
  macWindowHandle h = wins->openWindow(v, "  Notes ", [&] { ended = true; });
  ASSERT_NE(h, 0u);
  v->hwnd = h;
  HWND w = HWND(h);

  wchar_t cls[64]{};
  ::GetClassNameW(w, cls, 64);
  EXPECT_STREQ(cls, L"TesmoraMacWindow");
  wchar_t title[64]{};
  ::GetWindowTextW(w, title, 64);
  EXPECT_STREQ(title, L"Notes");
  const LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE), st = ::GetWindowLongPtrW(w, GWL_STYLE);
  EXPECT_EQ(ex & (WS_EX_LAYERED | WS_EX_APPWINDOW), WS_EX_LAYERED | WS_EX_APPWINDOW);
  const LONG_PTR want = WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  EXPECT_EQ(st & want, want);
  EXPECT_TRUE(macWin32Windows::updated(h));
  EXPECT_TRUE(macWin32Windows::listed(h));

  // The window is the content plus the margin on each side.
  RECT r;
  ASSERT_TRUE(::GetWindowRect(w, &r));
  const int32_t m = v->margin;
  EXPECT_EQ(r.right - r.left, 320 * v->k + 2 * m);
  auto hit = [&](int x, int y) { return ::SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(x, y)); };
  EXPECT_EQ(hit(r.left + 2, r.top + 100), HTNOWHERE);
  EXPECT_EQ(hit(r.left + m - 6, r.top + 100), HTLEFT);
  EXPECT_EQ(hit(r.left + m + 1, r.top + m + 1), HTTOPLEFT);
  EXPECT_EQ(hit(r.right - m - 1, r.bottom - m - 1), HTBOTTOMRIGHT);
  EXPECT_EQ(hit((r.left + r.right) / 2, (r.top + r.bottom) / 2), HTCLIENT);

  // The surface's own pixels: clear far out, shadow near, round corners, opaque inside.
  int32_t pw = 0, ph = 0;
  auto px = macWin32Windows::drawn(h, pw, ph);
  ASSERT_EQ(pw, r.right - r.left);
  auto alpha = [&](int x, int y) { return px[size_t(y) * size_t(pw) + size_t(x)] >> 24; };
  EXPECT_EQ(alpha(0, 0), 0u);
  EXPECT_GT(alpha(pw - m + 4, ph / 2), 0u);
  EXPECT_LT(alpha(pw - m + 4, ph / 2), 77u);
  EXPECT_LT(alpha(m, m), 255u);
  EXPECT_EQ(px[size_t(ph / 2) * size_t(pw) + size_t(pw / 2)], 0xFF2060A0u);

  // What the screen shows in the content area is the picture. Other test
  // programs' windows share the screen and may pass over ours for a moment,
  // so the window is put on top and the screen read again until it shows it.
  ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  COLORREF c = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        uniqueScreenDC screen(::GetDC(nullptr));
        c = ::GetPixel(screen.get(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return std::abs(int(GetRValue(c)) - 0x20) <= 2 && std::abs(int(GetGValue(c)) - 0x60) <= 2 &&
               std::abs(int(GetBValue(c)) - 0xA0) <= 2;
      },
      10s))
      << std::hex << c;

  // And so does the X display under it, taken by Debian's ffmpeg (when the
  // test runs under Wine on a machine that has it), again until it shows it.
  if (std::getenv("DISPLAY") && ::GetFileAttributesW(L"Z:\\usr\\bin\\ffmpeg") != INVALID_FILE_ATTRIBUTES) {
    const int x = (r.left + r.right) / 2 - 10, y = (r.top + r.bottom) / 2 - 10;
    const std::string shot = "/tmp/kelvara-macviewer-" + std::to_string(::GetCurrentProcessId()) + ".png";
    wchar_t sys[MAX_PATH];
    ::GetSystemDirectoryW(sys, MAX_PATH);
    processSpec p;
    p.exe = narrow(std::wstring(sys) + L"\\cmd.exe");
    p.args = {"/c",
              "start",
              "/wait",
              "/unix",
              "/usr/bin/ffmpeg",
              "-loglevel",
              "error",
              "-y",
              "-f",
              "x11grab",
              "-draw_mouse",
              "0",
              "-video_size",
              "20x20",
              "-i",
              std::string(std::getenv("DISPLAY")) + "+" + std::to_string(x) + "," + std::to_string(y),
              "-frames:v",
              "1",
              shot};
    std::array<int, 3> seen{-1, -1, -1};
    auto ours = [&] {
      std::remove(("Z:" + shot).c_str());
      if (!runProcess(p, 30s)) return false;
      // start does not wait for a program of the host system: its picture is awaited.
      result<picture> pic = fail("no picture yet");
      test::eventually(
          [&] {
            std::ifstream in("Z:" + shot, std::ios::binary);
            std::string png((std::istreambuf_iterator<char>(in)), {});
            pic = decodePNG(png);
            return bool(pic);
          },
          15s);
      if (!pic || pic->width != 20u) return false;
      const uint8_t* mid = &pic->rgba[(10 * 20 + 10) * 4];
      seen = {mid[0], mid[1], mid[2]};
      return std::abs(seen[0] - 0x20) <= 3 && std::abs(seen[1] - 0x60) <= 3 && std::abs(seen[2] - 0xA0) <= 3;
    };
    EXPECT_TRUE(test::eventually(ours, 40s)) << "the display showed " << seen[0] << "," << seen[1] << "," << seen[2];
    std::remove(("Z:" + shot).c_str());
  }

  // Posted input comes out as records, in order (the content's centre is
  // 5000); the system may add moves of its own.
  drain(*v);
  const int cx = (r.right - r.left) / 2, cy = (r.bottom - r.top) / 2;
  ::PostMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(cx, cy));
  ::PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(cx, cy));
  ::PostMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(cx, cy));
  ::PostMessageW(w, WM_KEYDOWN, VK_LEFT, 0);
  ::PostMessageW(w, WM_CHAR, 'x', 0);
  // The display is shared with the other test programs, whose real mouse
  // and keys (and the system's own moves) may land here before, between or
  // after ours: what is checked is that ours come out, in order.
  const std::vector<macInputRecord> ours{{{1, 5000, 5000, 0, 0}},
                                         {{2, 5000, 5000, 1, 0}},
                                         {{3, 5000, 5000, 0, 0}},
                                         {{6, VK_LEFT, 0, 0, 0}},
                                         {{5, 'x', 0, 0, 0}}};
  std::vector<macInputRecord> got;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (auto& rec : drain(*v))
          if (std::find(ours.begin(), ours.end(), rec) != ours.end()) got.push_back(rec);
        return !got.empty() && got.back() == ours.back();
      },
      5s));
  // The first move is ours; the system may repeat it at the same point.
  if (!got.empty()) got.erase(std::remove(got.begin() + 1, got.end(), ours.front()), got.end());
  EXPECT_EQ(got, ours);

  // A move to a screen of 144 DPI: the suggested rectangle, and k and the margin anew.
  RECT suggested{100, 100, 100 + 480 + 84, 100 + 300 + 84};
  ::SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), LPARAM(&suggested));
  EXPECT_EQ(v->margin, 42);
  EXPECT_NEAR(v->k, 1.5, 1e-9);
  ASSERT_TRUE(::GetWindowRect(w, &r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.right - r.left, 480 + 84);
  drain(*v);

  // Closing: the close record, hidden at once, gone 1.5 s later.
  const auto posted = std::chrono::steady_clock::now();
  ::PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
  std::vector<macInputRecord> closing;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (auto& rec : drain(*v))
          if (rec.kind() == 7) closing.push_back(rec);
        return !closing.empty();
      },
      5s));
  EXPECT_EQ(closing, (std::vector<macInputRecord>{{{7, 1, 0, 0, 0}}}));
  // The record goes out just before the window hides; the window stays
  // listed until 1.5 s after the close. The close came after `posted`, so
  // whatever this thread saw before posted + 1.5 s must show the window
  // still there (a loaded machine may let it look only later).
  bool hiddenWhileListed = false;
  auto seenHidden = posted;
  EXPECT_TRUE(test::eventually(
      [&] {
        if (::IsWindowVisible(w)) return false;
        hiddenWhileListed = ::IsWindow(w) && macWin32Windows::listed(h);
        seenHidden = std::chrono::steady_clock::now();
        return true;
      },
      5s));
  if (seenHidden - posted < 1450ms) {
    EXPECT_TRUE(hiddenWhileListed) << "hidden only when it went";
  }
  std::this_thread::sleep_until(posted + 1000ms);
  const bool listedLater = macWin32Windows::listed(h);
  if (std::chrono::steady_clock::now() - posted < 1450ms) {
    EXPECT_TRUE(listedLater) << "gone before 1.5 s";
  }
  EXPECT_TRUE(test::eventually([&] { return !macWin32Windows::listed(h) && ended; }, 5s));
  EXPECT_FALSE(::IsWindow(w));
}

TEST(MacViewerWindow, LeavingTheZoomIsNotUndoneByTheMacsLastSize) {
  // The Mac followed the zoom and its pictures show the zoomed size while
  // the presenter keeps reporting a size change; leaving the zoom (by
  // SC_RESTORE and by Esc in turn) puts the window back, and no request
  // for the zoomed size reaches the Mac after it.
  fakeClock clock;
  auto wins = std::make_unique<macWin32Windows>(std::make_shared<noMacGameMode>(), clock);
  auto v = viewerOf(320, 200, 0xFF808080u);
  macWindowHandle h = wins->openWindow(v, "Zoom", [] {});
  ASSERT_NE(h, 0u);
  v->hwnd = h;
  HWND w = HWND(h);
  RECT before;
  ASSERT_TRUE(::GetWindowRect(w, &before));
  auto setBounds = [&](int32_t bw, int32_t bh) {
    auto b = std::make_shared<macBitmap>(*v->picture.load());
    b->bounds = {0, 0, bw, bh};
    v->picture.store(b);
  };
  int undone = 0;
  for (int i = 0; i < 20; i++) {
    ::SendMessageW(w, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    ASSERT_TRUE(v->zoomedOn);
    RECT z;
    ASSERT_TRUE(::GetWindowRect(w, &z));
    const int32_t zw = int32_t(std::lround((z.right - z.left - 2 * v->margin) / v->k));
    const int32_t zh = int32_t(std::lround((z.bottom - z.top - 2 * v->margin) / v->k));
    setBounds(zw, zh);
    clock.advance(std::chrono::seconds(2));  // the zoom's request is long past
    drain(*v);
    std::atomic<bool> stop{false};
    std::thread presenter([&] {
      while (!stop) wins->macResized(*v, h);
    });
    if (i % 2)
      ::SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    else
      ::SendMessageW(w, WM_SYSCOMMAND, SC_RESTORE, 0);
    std::this_thread::sleep_for(50ms);
    stop = true;
    presenter.join();
    // Whatever the presenter posted is handled before this.
    std::this_thread::sleep_for(100ms);
    ::SendMessageW(w, WM_NULL, 0, 0);
    EXPECT_FALSE(v->zoomedOn);
    RECT after;
    ASSERT_TRUE(::GetWindowRect(w, &after));
    bool askedZoomed = false;
    for (auto& rec : drain(*v))
      if (rec.v[0] == 7 && rec.v[1] == 5 && std::abs(rec.v[2] - zw) <= 1 && std::abs(rec.v[3] - zh) <= 1)
        askedZoomed = true;
    if (after.right - after.left != before.right - before.left ||
        after.bottom - after.top != before.bottom - before.top || askedZoomed)
      undone++;
    // The Mac follows the way back.
    setBounds(320, 200);
  }
  EXPECT_EQ(undone, 0);
  wins.reset();
}

}  // namespace
}  // namespace kv
