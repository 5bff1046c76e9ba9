// The viewer surface's failures under Wine: each names the system step that
// failed, and the surface draws again once the window can take it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "macviewer/win32viewer.h"

namespace kv {
namespace {

std::shared_ptr<macViewer> paintedViewer(int32_t w, int32_t h) {
  auto v = std::make_shared<macViewer>();
  auto b = std::make_shared<macBitmap>();
  b->w = w;
  b->h = h;
  b->stride = 4 * w;
  b->bounds = {0, 0, w, h};
  b->pixels.assign(size_t(b->stride) * size_t(h), 0x80);
  v->picture.store(b);
  return v;
}

// A plain top-level window of a class of our own, with the extended style asked for.
uniqueWindow surfaceTestWindow(DWORD exStyle) {
  static const ATOM cls = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelvaraSurfaceTest";
    return ::RegisterClassExW(&wc);
  }();
  if (!cls) return uniqueWindow{};
  return uniqueWindow(::CreateWindowExW(exStyle, L"KelvaraSurfaceTest", L"surface", WS_POPUP, 0, 0, 120, 90, nullptr,
                                        nullptr, ::GetModuleHandleW(nullptr), nullptr));
}

TEST(MacSurface, EachFailedStepIsNamed) {
  struct failure {
    const char* what;
    DWORD exStyle;
    bool destroyFirst;
    const char* step;
  };
  const failure cases[] = {
      {"a window that is gone", WS_EX_LAYERED, true, "GetWindowRect: "},
      {"a window that is not layered", 0, false, "UpdateLayeredWindow: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = surfaceTestWindow(c.exStyle);
    ASSERT_TRUE(w);
    HWND h = w.get();
    if (c.destroyFirst) w.reset();
    macSurface s;
    auto v = paintedViewer(40, 30);
    auto r = s.compose(*v, h, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with(c.step)) << r.error().msg;
    EXPECT_FALSE(s.updated());
  }
}

TEST(MacSurface, ALayeredWindowIsDrawnAndNothingIsAskedOfAClosedSurface) {
  auto w = surfaceTestWindow(WS_EX_LAYERED);
  ASSERT_TRUE(w);
  macSurface s;
  auto v = paintedViewer(40, 30);
  auto r = s.compose(*v, w.get(), false);
  EXPECT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(s.updated());
  s.close();
  w.reset();
  // Closed first: the window that is gone is never asked about.
  EXPECT_TRUE(s.compose(*v, HWND(nullptr), false));
}

TEST(MacSurface, AnIconOfNoPixelsNamesTheBitmapStep) {
  macImage empty;
  auto icon = iconFromImage(empty, false);
  ASSERT_FALSE(icon);
  EXPECT_TRUE(icon.error().msg.starts_with("CreateDIBSection: ")) << icon.error().msg;

  macImage dot;
  dot.w = dot.h = 2;
  dot.bgra.assign(16, 0xFF);
  auto made = iconFromImage(dot, true);
  ASSERT_TRUE(made) << made.error().msg;
  EXPECT_TRUE(*made);
}

}  // namespace
}  // namespace kv
