// Real OLE drags between windows of this test and our drop and catch, as
// Windows (or Wine) carries them out: a drop into a window that takes shell
// drops, the --drop-test mode of the program, and a drag started here that
// the drag-out catches and offers to a fake Mac.
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "base/selfexe.h"
#include "base/text.h"
#include "base/winutil.h"
#include "bridge/dragdrop.h"
#include "bridge/dragout.h"
#include "bridge/filedata_windows.h"
#include "bridge/drop.h"
#include "bridge/filesys.h"
#include "bridge/service.h"
#include "base/winpath.h"
#include "core/app.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> droppedPaths(IDataObject* data) {
  std::vector<std::string> out;
  FORMATETC fe{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM m{};
  if (FAILED(data->GetData(&fe, &m))) return out;
  auto drop = static_cast<HDROP>(m.hGlobal);
  UINT n = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < n; i++) {
    std::wstring name(::DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    name.resize(::DragQueryFileW(drop, i, name.data(), static_cast<UINT>(name.size())));
    out.push_back(narrow(name));
  }
  ::ReleaseStgMedium(&m);
  return out;
}

// A window that takes shell drops as a copy and writes down what it got.
class acceptingTarget final : public IDropTarget {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) override {
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    auto p = droppedPaths(data);
    std::lock_guard lk(mu);
    got.insert(got.end(), p.begin(), p.end());
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu);
    return got;
  }
  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::vector<std::string> got;
};

// The target window on a thread of its own with its message loop.
class targetWindow {
 public:
  targetWindow() {
    thread_ = std::jthread([this] { run(); });
    test::eventually([&] { return hwnd_.load() != nullptr; }, 20s);
  }
  ~targetWindow() {
    ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  RECT rect() const {
    RECT r{};
    ::GetWindowRect(hwnd_, &r);
    return r;
  }
  // Whether this window is the one at p, raised again while another
  // program's window (the display is shared) covers the point.
  bool frontAt(POINT p) const {
    return test::eventually(
        [&] {
          ::SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
          return ::WindowFromPoint(p) == hwnd_.load();
        },
        20s);
  }
  acceptingTarget target;

 private:
  void run() {
    threadId_ = ::GetCurrentThreadId();
    ::OleInitialize(nullptr);
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = ::DefWindowProcW;
    c.lpszClassName = L"KvTestDropTarget";
    ::RegisterClassExW(&c);
    HWND w = ::CreateWindowExW(WS_EX_TOPMOST, L"KvTestDropTarget", L"drop here", WS_POPUP | WS_VISIBLE, 200, 150, 320,
                               240, nullptr, nullptr, nullptr, nullptr);
    ::RegisterDragDrop(w, &target);
    hwnd_ = w;
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::RevokeDragDrop(w);
    ::DestroyWindow(w);
    ::OleUninitialize();
  }
  std::atomic<HWND> hwnd_{nullptr};
  DWORD threadId_ = 0;
  std::jthread thread_;
};

fs::path stage(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << body;
  return dir / name;
}

TEST(OleDrop, FilesReachAWindowThatTakesDrops) {
  targetWindow win;
  ASSERT_TRUE(win.hwnd());
  fs::path dir = fs::temp_directory_path() / ("kv-oledrop-" + randHex(4));
  auto a = stage(dir, "one.txt", "1"), b = stage(dir, "two.txt", "2");
  auto ole = systemDragDrop(dropWindows{.focus = [](uint64_t) {},
                                        .frame = [](uint64_t w) -> std::optional<winRect> {
                                          RECT r{};
                                          if (!::GetWindowRect(reinterpret_cast<HWND>(w), &r)) return std::nullopt;
                                          return winRect{r.left, r.top, r.right, r.bottom};
                                        }},
                            systemClock());
  auto r =
      ole->oleDrop(reinterpret_cast<uint64_t>(win.hwnd()), pathUtf8(dir), {pathUtf8(a), pathUtf8(b)}, 100, 90, true);
  EXPECT_TRUE(r) << r.error().msg;
  auto got = win.target.paths();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(winEqualFold(got[0], pathUtf8(a))) << got[0];
  EXPECT_FALSE(ole->oleDragRunning());
  // The button is up again.
  EXPECT_EQ(::GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
  fs::remove_all(dir);
}

TEST(OleDrop, TheDropTestModeDropsAStagedFileAtAScreenPoint) {
  targetWindow win;
  ASSERT_TRUE(win.hwnd());
  std::string batch = "test-" + randHex(4);
  auto file = stage(dropRoot() / batch, "staged.txt", "staged");
  RECT r = win.rect();
  ASSERT_TRUE(win.frontAt(POINT{r.left + 60, r.top + 40})) << "another window stays over the drop point";
  fs::path exe = selfExecutable().parent_path() / "Kelvara.exe";
  processSpec spec;
  spec.exe = pathUtf8(exe);
  spec.args = {"--drop-test", batch, "staged.txt", std::to_string(r.left + 60), std::to_string(r.top + 40)};
  auto out = runProcess(spec, 60s);
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->exitCode, 0) << out->out << out->err;
  EXPECT_NE(out->out.find("effect"), std::string::npos) << out->out;
  auto got = win.target.paths();
  ASSERT_EQ(got.size(), 1u) << out->out;
  EXPECT_NE(got[0].find("staged.txt"), std::string::npos);
  fs::remove_all(dropRoot() / batch);
}

// Drags like an app does: on while the left button is held, dropped when it comes up.
class buttonSource final : public IDropSource {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropSource)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL esc, DWORD keys) override {
    checks++;
    if (esc) return DRAGDROP_S_CANCEL;
    // released only ends a drag the catch failed to end, so a failure
    // can't hang the test.
    return (keys & MK_LBUTTON) && !released ? S_OK : DRAGDROP_S_DROP;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
  std::atomic<int> checks{0};
  std::atomic<bool> released{false};
};

class replySession final : public dragOutSession {
 public:
  void endDrag() override { ended++; }
  bool send(char, const std::string& payload) override {
    sent.push_back(payload);
    return true;
  }
  int ended = 0;
  std::vector<std::string> sent;
};

TEST(OleDragOut, ADragStartedHereIsCaughtAndOfferedToTheMac) {
  fs::path dir = fs::temp_directory_path() / ("kv-dragout-" + randHex(4));
  auto a = stage(dir, "report.txt", "report body");
  fs::create_directories(dir / "Photos");
  stage(dir / "Photos", "p.jpg", "jpeg");

  std::atomic<HRESULT> ended{E_PENDING};
  std::atomic<DWORD> effect{12345};
  buttonSource source;
  std::jthread app([&] {
    ::OleInitialize(nullptr);
    // An app's own list of files, as Wine's shell makes no data object.
    comPtr<IDataObject> data;
    newFileDataObject({widen(pathUtf8(a)), widen(pathUtf8(dir / "Photos"))}, data.put());
    // The user drags from the app in front: its drag has the mouse.
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = ::DefWindowProcW;
    c.lpszClassName = L"KvTestDragApp";
    ::RegisterClassExW(&c);
    HWND w = ::CreateWindowExW(0, L"KvTestDragApp", L"app", WS_POPUP | WS_VISIBLE, 450, 400, 300, 200, nullptr, nullptr,
                               nullptr, nullptr);
    ::SetForegroundWindow(w);
    ::SetCursorPos(600, 500);
    // The press comes to the app as a click, as the Mac's would; the app
    // starts its drag from it.
    std::this_thread::sleep_for(200ms);
    ::mouse_event(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    MSG m;
    bool pressed = false;
    for (auto end = std::chrono::steady_clock::now() + 5s; !pressed && std::chrono::steady_clock::now() < end;) {
      if (!::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pressed = m.message == WM_LBUTTONDOWN;
      ::DispatchMessageW(&m);
    }
    DWORD eff = 0;
    ended = ::DoDragDrop(data.get(), &source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &eff);
    effect = eff;
    data.reset();
    ::DestroyWindow(w);
    ::OleUninitialize();
  });
  ASSERT_TRUE(test::eventually([&] { return source.checks > 0; }, 30s)) << "the app's drag never ran";

  fakeClock clock;
  clock.setUnixNanos(1'700'000'000LL * 1'000'000'000LL);
  test::fakeMac mac{test::fakeMac::with(clock)};
  auto out =
      std::make_shared<dragOutBridge>(dragOutBridge::options{.clock = clock, .ole = systemDragDrop({}, systemClock())});
  replySession s;
  out->dragOut(s, 5, 99);
  EXPECT_EQ(::GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0) << "the catch lets the button go";
  source.released = true;
  app.join();

  // Nothing was moved or copied by the app's drag.
  EXPECT_NE(ended.load(), E_PENDING);
  EXPECT_EQ(effect.load(), static_cast<DWORD>(DROPEFFECT_NONE));
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.ended, 1);
  auto j = parseJSON(s.sent[0]);
  ASSERT_TRUE(j) << s.sent[0];
  ASSERT_EQ((*j)["items"].size(), 2u) << s.sent[0];
  EXPECT_EQ((*j)["items"][0]["name"], "report.txt");
  EXPECT_EQ((*j)["items"][0]["size"], 11);
  EXPECT_EQ((*j)["items"][1]["dir"], true);
  std::string ticket = (*j)["ticket"];

  // The Mac fetches them with the ticket.
  peerServices h;
  h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{.dragOut = out});
  test::runningAgent pc(clock, &mac, h);
  std::string ts = std::to_string(clock.unixSeconds());
  auto r = mac.send(pc.port(), test::fakeMac::make("GET", "/v1/dragout?t=" + ticket + "&i=0", "", ts,
                                                   mac.sign("dragout|" + ts + "|" + ticket)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "report body");
  r = mac.send(pc.port(), test::fakeMac::make("GET", "/v1/dragout?t=" + ticket + "&i=1&list=1", "", ts,
                                              mac.sign("dragout|" + ts + "|" + ticket)));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("p.jpg"), std::string::npos) << r->body;
  fs::remove_all(dir);
}

TEST(OleDragOut, NoDragUnderTheCursorCatchesNothing) {
  POINT before{};
  ::SetCursorPos(420, 330);
  ::GetCursorPos(&before);
  auto ole = systemDragDrop({}, systemClock());
  auto r = ole->catchDrag();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no drag with files");
  POINT after{};
  ::GetCursorPos(&after);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_FALSE(ole->oleDragRunning());
}

}  // namespace
}  // namespace kv
