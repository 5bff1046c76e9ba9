// Injected keys and mouse moves reach a real window of this process.
//
// Injected input goes to whichever window of the desktop is in front, and
// the cursor is the desktop's: test programs running beside this one on the
// same display would take each other's keys and clicks. Each case holds a
// named mutex of the session for its whole run, and (re)takes the front
// before it injects.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/winutil.h"
#include "streamhost/input.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_stream.h"

namespace kv {
namespace {

struct seen {
  UINT msg;
  WPARAM w;
  LPARAM l;
};
std::vector<seen>* sink = nullptr;

LRESULT CALLBACK record(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (sink && (m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP || m == WM_LBUTTONDOWN ||
               m == WM_LBUTTONUP))
    sink->push_back({m, w, l});
  return DefWindowProcW(h, m, w, l);
}

class InjectWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    inputLock.reset(CreateMutexW(nullptr, FALSE, L"Local\\KelvaraInjectedInputTests"));
    ASSERT_NE(inputLock.get(), nullptr);
    DWORD w = WaitForSingleObject(inputLock.get(), 60000);
    ASSERT_TRUE(w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) << "the injected-input lock stayed taken";
    locked = true;
    sink = &got;
    WNDCLASSW wc{};
    wc.lpfnWndProc = record;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelvaraInjectTest";
    RegisterClassW(&wc);
    vs = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    // Covering the whole virtual screen, so every injected position is on it.
    wnd = CreateWindowExW(WS_EX_TOPMOST, L"KelvaraInjectTest", L"inject", WS_POPUP | WS_VISIBLE, vs.left, vs.top,
                          vs.width(), vs.height(), nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(wnd, nullptr);
    ASSERT_TRUE(takeFront());
    got.clear();
  }
  void TearDown() override {
    sink = nullptr;
    if (wnd) DestroyWindow(wnd);
    pumpFor(20);
    if (locked) ReleaseMutex(inputLock.get());
    inputLock.reset();
  }
  // Brings the window to the front with the keyboard focus and waits until
  // it is there.
  bool takeFront() {
    return pumpUntil([&] {
      if (GetForegroundWindow() == wnd && GetFocus() == wnd) return true;
      SetWindowPos(wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
      SetForegroundWindow(wnd);
      SetFocus(wnd);
      return false;
    });
  }
  // Injects with send until arrived holds. A program without the lock (one
  // making windows of its own) may take the front meanwhile; then the front
  // is taken back and the input sent again. Lost input while the window
  // kept the front is a failure.
  template <class S, class A>
  bool deliver(S send, A arrived) {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (!takeFront()) return false;
      got.clear();
      send();
      if (pumpUntil(arrived, 5000)) return true;
      if (GetForegroundWindow() == wnd) return false;
    }
    return false;
  }
  // Pumps this thread's messages until pred holds or the time-out passes.
  template <class P>
  bool pumpUntil(P pred, DWORD ms = 10000) {
    return test::eventually(
        pred, [&] { pumpFor(10); }, std::chrono::milliseconds(ms));
  }
  void pumpFor(DWORD ms) {
    DWORD end = GetTickCount() + ms;
    do {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (GetTickCount() < end);
  }
  const seen* find(UINT msg, size_t from = 0) {
    for (size_t i = from; i < got.size(); i++) {
      if (got[i].msg == msg) return &got[i];
    }
    return nullptr;
  }

  uniqueHandle inputLock;
  bool locked = false;
  std::vector<seen> got;
  winRect vs;
  HWND wnd = nullptr;
  injector in{systemInputSink()};
};

TEST_F(InjectWindow, KeysArriveWithTheirScanCodeAndExtendedBit) {
  auto key = [&](uint16_t mac, bool down) {
    in.applyInput('K', test::macStream::be16(mac) + std::string(1, down ? '\1' : '\0'));
  };
  auto keyUp = [&] { return find(WM_KEYUP) != nullptr; };
  ASSERT_TRUE(deliver(
      [&] {
        key(0x00, true);  // A
        key(0x00, false);
      },
      keyUp));
  const seen* down = find(WM_KEYDOWN);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ((down->l >> 16) & 0xFF, 0x1E);
  EXPECT_EQ((down->l >> 24) & 1, 0);

  ASSERT_TRUE(deliver(
      [&] {
        key(0x7B, true);  // Left Arrow: an extended key
        key(0x7B, false);
      },
      keyUp));
  down = find(WM_KEYDOWN);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ((down->l >> 16) & 0xFF, 0x4B);
  EXPECT_EQ((down->l >> 24) & 1, 1);
  EXPECT_TRUE(in.heldKeys().empty());
}

TEST_F(InjectWindow, AbsoluteMovesAndClicksLandOnTheVirtualScreen) {
  in.applyInput('M', test::macStream::be16(0) + test::macStream::be16(0));
  POINT p{};
  ASSERT_TRUE(pumpUntil([&] { return GetCursorPos(&p) && p.x == vs.left && p.y == vs.top; }));

  in.applyInput('M', test::macStream::be16(32768) + test::macStream::be16(32768));
  int wantX = vs.left + static_cast<int>((32768LL * vs.width()) >> 16);
  int wantY = vs.top + static_cast<int>((32768LL * vs.height()) >> 16);
  ASSERT_TRUE(pumpUntil([&] { return GetCursorPos(&p) && p.x == wantX && p.y == wantY; }))
      << p.x << "," << p.y << " want " << wantX << "," << wantY;

  ASSERT_TRUE(deliver(
      [&] {
        in.applyInput('B', std::string("\0\1", 2));
        in.applyInput('B', std::string("\0\0", 2));
      },
      [&] { return find(WM_LBUTTONUP) != nullptr; }));
  const seen* click = find(WM_LBUTTONDOWN);
  ASSERT_NE(click, nullptr);
  POINT at{static_cast<short>(LOWORD(click->l)), static_cast<short>(HIWORD(click->l))};
  ClientToScreen(wnd, &at);
  EXPECT_EQ(at.x, wantX);
  EXPECT_EQ(at.y, wantY);
}

}  // namespace
}  // namespace kv
