// A dialog preview of a real window: painted red on its left half and blue
// on its right, grabbed from the screen and read back with libjpeg-turbo
// at the window's size.
#include <windows.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <thread>

#include "base/winutil.h"
#include "streamhost/preview.h"
#include "streamhost/windowrules.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

LRESULT CALLBACK halves(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_PAINT || m == WM_PRINTCLIENT) {
    PAINTSTRUCT ps{};
    HDC dc = m == WM_PAINT ? BeginPaint(h, &ps) : reinterpret_cast<HDC>(w);
    RECT r{};
    GetClientRect(h, &r);
    RECT left = r, right = r;
    left.right = right.left = r.right / 2;
    uniqueGdi<HBRUSH> red(CreateSolidBrush(RGB(255, 0, 0))), blue(CreateSolidBrush(RGB(0, 0, 255)));
    FillRect(dc, &left, red.get());
    FillRect(dc, &right, blue.get());
    if (m == WM_PAINT) EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

void pump(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(DialogPreview, ARealWindowComesBackAsAJPEGOfItsSize) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = halves;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaraPreviewTest";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Preview", WS_POPUP | WS_VISIBLE, 120, 80, 320, 240,
                           nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(w);
  SetForegroundWindow(w);
  UpdateWindow(w);
  pump(std::chrono::milliseconds(500));

  auto ws = systemWindowSystem();
  const uint64_t id = reinterpret_cast<uintptr_t>(w);
  auto frame = visibleFrame(*ws, id);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 320);
  EXPECT_EQ(frame->height(), 240);
  std::string p;
  test::eventually(
      [&] {
        p = dialogPreview(*ws, previewWindow{id, frame->left, frame->top, frame->width(), frame->height()});
        return !p.empty();
      },
      [] { pump(std::chrono::milliseconds(250)); });
  DestroyWindow(w);
  ASSERT_GT(p.size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(uint8_t(p[size_t(i)]), uint8_t(id >> (56 - 8 * i)));

  auto* jpeg = reinterpret_cast<const unsigned char*>(p.data() + 8);
  unsigned long size = static_cast<unsigned long>(p.size() - 8);
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg, size, &width, &height, &sub, &space), 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  std::vector<unsigned char> rgb(size_t(width) * size_t(height) * 3);
  ASSERT_EQ(tjDecompress2(tj, jpeg, size, rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  auto px = [&](int x, int y) { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; };
  EXPECT_GT(px(40, 120)[0], 200);
  EXPECT_LT(px(40, 120)[2], 60);
  EXPECT_LT(px(280, 120)[0], 60);
  EXPECT_GT(px(280, 120)[2], 200);
}

}  // namespace
}  // namespace kv
