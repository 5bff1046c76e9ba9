// The system's own cursors turned into pictures, and cursors made here with
// known pixels read back through the same path.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/winutil.h"
#include "streamhost/cursor.h"
#include "streamhost/framing.h"

namespace kv {
namespace {

uint64_t h(HCURSOR c) { return reinterpret_cast<uintptr_t>(c); }

int opaquePixels(const std::string& payload) {
  int n = 0;
  for (size_t i = 8 + 3; i < payload.size(); i += 4) n += payload[i] != 0;
  return n;
}

TEST(SystemCursors, EveryStandardCursorHasAPicture) {
  auto own = systemCursors();
  auto& sys = *own;
  auto standard = sys.standardCursors();
  EXPECT_GE(standard.size(), 10u);
  for (auto [handle, kind] : standard) {
    auto pic = sys.picture(handle);
    ASSERT_TRUE(pic) << "kind " << int(kind);
    const int w = getBE16(*pic, 0), hgt = getBE16(*pic, 2);
    EXPECT_TRUE(cursorSizeFits(w, hgt)) << w << "x" << hgt;
    EXPECT_EQ(pic->size(), 8 + size_t(w) * hgt * 4);
    EXPECT_GT(opaquePixels(*pic), 0) << "kind " << int(kind);
  }
  auto arrow = h(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
  EXPECT_EQ(standard.at(arrow), cursorArrow);
}

TEST(SystemCursors, MadeCursorsComeBackWithTheirPixelsAndHotSpot) {
  // Monochrome 32 x 32: AND 1 everywhere, XOR 1 on a vertical beam at x 10.
  BYTE andPlane[128], xorPlane[128] = {};
  memset(andPlane, 0xFF, sizeof andPlane);
  for (int y = 0; y < 32; y++) xorPlane[y * 4 + 1] = 0x20;  // bit for x = 10
  uniqueCursor mono(CreateCursor(GetModuleHandleW(nullptr), 10, 5, 32, 32, andPlane, xorPlane));
  ASSERT_TRUE(mono);
  auto pic = systemCursors()->picture(h(mono.get()));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->substr(0, 8), std::string("\x00\x20\x00\x20\x00\x0a\x00\x05", 8));
  auto px = [&](int x, int y) { return pic->substr(8 + (size_t(y) * 32 + x) * 4, 4); };
  EXPECT_EQ(px(10, 7), std::string("\x00\x00\x00\xff", 4));  // the beam: black
  EXPECT_EQ(px(9, 7), std::string("\xff\xff\xff\xff", 4));   // its outline
  EXPECT_EQ(px(11, 7), std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(px(3, 7), std::string(4, '\0'));  // the ground
  mono.reset();

  // A colour icon with alpha: alpha comes from its own pixels.
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 16, -16, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  uniqueBitmap colour(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  ASSERT_TRUE(colour && bits);
  auto* p = static_cast<uint32_t*>(bits);
  for (int i = 0; i < 256; i++) p[i] = i < 128 ? 0x80102030u : 0u;  // top half half-opaque
  uniqueBitmap mask(CreateBitmap(16, 16, 1, 1, nullptr));
  ICONINFO ii{FALSE, 2, 3, mask.get(), colour.get()};
  uniqueIcon icon(CreateIconIndirect(&ii));
  ASSERT_TRUE(icon);
  pic = systemCursors()->picture(reinterpret_cast<uintptr_t>(icon.get()));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->substr(0, 8), std::string("\x00\x10\x00\x10\x00\x02\x00\x03", 8));
  EXPECT_EQ(pic->substr(8, 4), std::string("\x10\x20\x30\x80", 4));
  EXPECT_EQ(opaquePixels(*pic), 128);
}

// A handle that is no cursor: the failing step is named.
TEST(SystemCursors, NoPictureOfAHandleThatIsNoCursor) {
  uniqueCursor gone(CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, std::vector<BYTE>(128, 0xFF).data(),
                                 std::vector<BYTE>(128, 0).data()));
  ASSERT_TRUE(gone);
  const uint64_t handle = h(gone.get());
  gone.reset();
  auto pic = systemCursors()->picture(handle);
  ASSERT_FALSE(pic);
  EXPECT_TRUE(pic.error().msg.starts_with("GetIconInfo: ")) << pic.error().msg;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

HCURSOR shown = nullptr;  // what the test window asks for

LRESULT CALLBACK cursorWindow(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_SETCURSOR && shown) {
    SetCursor(shown);
    return TRUE;
  }
  return DefWindowProcW(h, m, w, l);
}

// The real cursor as the watcher looks at it: a window of this process
// under the pointer changes its cursor, and each look reports the change.
TEST(SystemCursors, TheWatcherFollowsAWindowsCursor) {
  // Injected pointer moves share the display with the input tests.
  uniqueHandle lock(CreateMutexW(nullptr, FALSE, L"Local\\KelvaraInjectedInputTests"));
  ASSERT_NE(lock.get(), nullptr);
  DWORD got = WaitForSingleObject(lock.get(), 60000);
  ASSERT_TRUE(got == WAIT_OBJECT_0 || got == WAIT_ABANDONED);
  WNDCLASSW wc{};
  wc.lpfnWndProc = cursorWindow;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaraCursorTest";
  RegisterClassW(&wc);
  const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"cursor", WS_POPUP | WS_VISIBLE, 0, 0, vw, vh, nullptr,
                             nullptr, wc.hInstance, nullptr);
  ASSERT_NE(wnd, nullptr);
  SetForegroundWindow(wnd);

  BYTE andPlane[128], xorPlane[128] = {};
  memset(andPlane, 0xFF, sizeof andPlane);
  for (int y = 0; y < 32; y++) xorPlane[y * 4] = 0x80;
  uniqueCursor owned(CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, andPlane, xorPlane));
  ASSERT_TRUE(owned);
  HCURSOR custom = owned.get();

  auto own = systemCursors();
  auto& sys = *own;
  cursorWatch watch;
  std::vector<std::string> sent;
  auto offer = [&](char type, std::string payload) {
    sent.push_back(type == 'C' ? "C" + std::to_string(uint8_t(payload[0])) : "I" + std::to_string(getBE16(payload, 0)));
    return true;
  };
  // Shows c under the pointer and looks until the watcher has said want.
  int nudge = 0;
  auto showAndLook = [&](HCURSOR c, const std::string& want) {
    shown = c;
    for (int i = 0; i < 400; i++) {
      SetCursorPos(vw / 2 + (nudge++ % 2), vh / 2);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      watch.look(sys.current(), false, sys.standardCursors(), sys, offer);
      if (!sent.empty() && sent.back() == want) return true;
      Sleep(10);
    }
    return false;
  };
  EXPECT_TRUE(showAndLook(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)), "C0"));
  EXPECT_TRUE(showAndLook(custom, "I32"));
  EXPECT_TRUE(showAndLook(LoadCursorW(nullptr, MAKEINTRESOURCEW(32513)), "C1"));
  EXPECT_TRUE(showAndLook(custom, "I32"));  // back to it: its picture again
  // In that order (a look that sees no change sends nothing). The display
  // is shared with other test programs, whose windows may pass under the
  // pointer in between: their cursors may stand between ours, ours come in
  // this order.
  std::vector<std::string> order;
  for (auto& s : sent) {
    if (order.empty() || order.back() != s) order.push_back(s);
  }
  const std::vector<std::string> ours{"C0", "I32", "C1", "I32"};
  size_t next = 0;
  for (auto& s : order)
    if (next < ours.size() && s == ours[next]) next++;
  EXPECT_EQ(next, ours.size()) << ::testing::PrintToString(order);

  shown = nullptr;
  DestroyWindow(wnd);
  owned.reset();
  ReleaseMutex(lock.get());
}

}  // namespace
}  // namespace kv
