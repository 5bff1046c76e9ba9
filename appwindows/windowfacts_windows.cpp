#include <windows.h>

#include <filesystem>

#include "appwindows/windowfacts.h"
#include "base/detached.h"
#include "base/listenowner.h"
#include "base/text.h"
#include "base/windowqueries_sys.h"
#include "base/winutil.h"

namespace kv {

namespace {

HWND insertAfter(zPlace z) {
  switch (z) {
    case zPlace::top:
      return HWND_TOP;
    case zPlace::topmost:
      return HWND_TOPMOST;
    case zPlace::notopmost:
      return HWND_NOTOPMOST;
    case zPlace::keep:
      break;
  }
  return nullptr;
}

uniqueHandle openProcess(uint32_t pid) {
  return uniqueHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

// One window call: its step name and the system's code when it answers
// failure. Some calls (SetForegroundWindow) refuse without a code.
template <class Call>
result<void> windowStep(const char* step, Call call) {
  ::SetLastError(0);
  if (call()) return {};
  if (DWORD code = ::GetLastError(); code != 0) return fail(std::string(step) + ": " + winErr(code));
  return fail(std::string(step) + ": refused");
}

class systemFacts final : public systemWindowQueries<windowFacts> {
 public:
  std::vector<hwnd_t> topLevelWindows() override {
    std::vector<hwnd_t> out;
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          reinterpret_cast<std::vector<hwnd_t>*>(p)->push_back(handleOf(w));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
  }
  winRect virtualScreen() override {
    int32_t x = ::GetSystemMetrics(SM_XVIRTUALSCREEN), y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    return winRect{x, y, x + ::GetSystemMetrics(SM_CXVIRTUALSCREEN), y + ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
  std::optional<winRect> primaryWorkArea() override {
    RECT r{};
    if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
    return rectOf(r);
  }
  bool zoomed(hwnd_t w) override { return ::IsZoomed(hwndOf(w)); }
  bool enabled(hwnd_t w) override { return ::IsWindowEnabled(hwndOf(w)); }
  std::optional<winRect> restoredRect(hwnd_t w) override {
    WINDOWPLACEMENT p{};
    p.length = sizeof p;  // 44
    if (!::GetWindowPlacement(hwndOf(w), &p)) return std::nullopt;
    RECT r = p.rcNormalPosition;
    // The restored position is in workspace coordinates (relative to the
    // work area) except for tool windows; turn it into screen coordinates.
    if (!(exStyle(w) & WS_EX_TOOLWINDOW)) {
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      if (HMONITOR m = ::MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST); m && ::GetMonitorInfoW(m, &mi)) {
        ::OffsetRect(&r, mi.rcWork.left - mi.rcMonitor.left, mi.rcWork.top - mi.rcMonitor.top);
      }
    }
    return rectOf(r);
  }
  std::optional<layeredAttrs> layered(hwnd_t w) override {
    COLORREF key = 0;
    BYTE alpha = 0;
    DWORD flags = 0;
    if (!::GetLayeredWindowAttributes(hwndOf(w), &key, &alpha, &flags)) return std::nullopt;
    return layeredAttrs{flags, alpha};
  }
  std::optional<winRect> monitorRect(hwnd_t w) override {
    HMONITOR m = ::MonitorFromWindow(hwndOf(w), MONITOR_DEFAULTTONULL);
    if (!m) return std::nullopt;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;  // 40
    if (!::GetMonitorInfoW(m, &mi)) return std::nullopt;
    return rectOf(mi.rcMonitor);
  }
  winRect contentRect(hwnd_t w) override {
    HWND hw = hwndOf(w);
    RECT c{};
    ::GetClientRect(hw, &c);
    POINT tl{c.left, c.top}, br{c.right, c.bottom};
    ::ClientToScreen(hw, &tl);
    ::ClientToScreen(hw, &br);
    RECT r{tl.x, tl.y, br.x, br.y};
    if (::GetMenu(hw)) {
      MENUBARINFO mb{};
      mb.cbSize = sizeof mb;
      if (::GetMenuBarInfo(hw, OBJID_MENU, 0, &mb) && mb.rcBar.top < r.top && r.top - mb.rcBar.top < 200) {
        r.top = mb.rcBar.top;
      }
    }
    if (auto f = sysWindow::dwmFrame(w); f && f->left < f->right && f->top < f->bottom) {
      r.left = std::max<LONG>(r.left, f->left);
      r.top = std::max<LONG>(r.top, f->top);
      r.right = std::min<LONG>(r.right, f->right);
      r.bottom = std::min<LONG>(r.bottom, f->bottom);
    }
    return rectOf(r);
  }
  hwnd_t childOfClass(hwnd_t w, const std::string& cls) override {
    return handleOf(::FindWindowExW(hwndOf(w), nullptr, widen(cls).c_str(), nullptr));
  }
  hwnd_t lastActivePopup(hwnd_t w) override { return handleOf(::GetLastActivePopup(hwndOf(w))); }
  std::optional<int> hitTest(hwnd_t w, int32_t x, int32_t y) override {
    // Screen points travel as two signed 16-bit halves.
    LPARAM at = static_cast<LPARAM>((static_cast<uint32_t>(y) & 0xffff) << 16 | (static_cast<uint32_t>(x) & 0xffff));
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutW(hwndOf(w), WM_NCHITTEST, 0, at, SMTO_ABORTIFHUNG | SMTO_BLOCK, 25, &result)) {
      return std::nullopt;
    }
    return static_cast<int>(static_cast<LRESULT>(result));
  }
  bool capsLockOn() override { return ::GetKeyState(VK_CAPITAL) & 1; }
  result<std::string> processImagePath(uint32_t pid) override { return processImage(pid); }
  uint64_t processStartTime(uint32_t pid) override {
    auto p = openProcess(pid);
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!p || !::GetProcessTimes(p.get(), &created, &exited, &kernel, &user)) return 0;
    return uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  }
};

class systemActions final : public windowActions {
 public:
  result<void> showWindowAny(hwnd_t w, int cmd) override { return showWindow(w, cmd); }
  result<void> setWindowPosAny(hwnd_t w, zPlace z, const winRect& r, uint32_t flags) override {
    return windowStep("SetWindowPos", [&] {
      return ::SetWindowPos(hwndOf(w), insertAfter(z), r.left, r.top, r.width(), r.height(), flags);
    });
  }
  result<void> showWindow(hwnd_t w, int cmd) override {
    // ShowWindow answers whether the window was visible before, and leaves
    // codes of its inner steps behind when it works: its "no" is a failure
    // only for a handle that names no window.
    ::SetLastError(0);
    if (!::ShowWindow(hwndOf(w), cmd)) {
      DWORD code = ::GetLastError();
      if (!::IsWindow(hwndOf(w))) return fail("ShowWindow: " + winErr(code ? code : ERROR_INVALID_WINDOW_HANDLE));
    }
    return {};
  }
  result<void> setWindowPos(hwnd_t w, zPlace z, uint32_t flags) override {
    return windowStep("SetWindowPos", [&] { return ::SetWindowPos(hwndOf(w), insertAfter(z), 0, 0, 0, 0, flags); });
  }
  void redraw(hwnd_t w) override {
    ::RedrawWindow(hwndOf(w), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }
  result<void> postClose(hwnd_t w) override {
    return windowStep("PostMessageW", [&] { return ::PostMessageW(hwndOf(w), WM_CLOSE, 0, 0); });
  }
  result<void> setForeground(hwnd_t w) override {
    return windowStep("SetForegroundWindow", [&] { return ::SetForegroundWindow(hwndOf(w)); });
  }
  void forceForeground(hwnd_t w) override {
    MSG m;
    ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread a message queue
    HWND fg = ::GetForegroundWindow();
    if (!fg) {
      ::SetForegroundWindow(hwndOf(w));
      return;
    }
    DWORD theirs = ::GetWindowThreadProcessId(fg, nullptr), ours = ::GetCurrentThreadId();
    bool attached = theirs != 0 && theirs != ours && ::AttachThreadInput(ours, theirs, TRUE);
    ::SetWindowPos(hwndOf(w), HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    ::SetForegroundWindow(hwndOf(w));
    if (attached) ::AttachThreadInput(ours, theirs, FALSE);
  }
  void tapKey(uint8_t vk, uint8_t scan) override {
    ::keybd_event(vk, scan, 0, 0);
    ::keybd_event(vk, scan, KEYEVENTF_KEYUP, 0);
  }
  void setCursorPos(int32_t x, int32_t y) override { ::SetCursorPos(x, y); }
  result<void> launch(const std::string& exe) override {
    detachedSpec spec;
    spec.exe = exe;
    spec.hidden = false;
    spec.dir = narrow(std::filesystem::path(widen(exe)).parent_path().native());
    return startDetached(spec);
  }
  result<void> startFileExplorer() override {
    wchar_t dir[MAX_PATH];
    UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::unexpected(lastErr("windows folder"));
    detachedSpec spec;
    spec.exe = narrow(std::wstring_view(dir, n)) + "\\explorer.exe";
    spec.hidden = false;
    return startDetached(spec);
  }
};

}  // namespace

std::unique_ptr<windowFacts> systemWindowFacts() { return std::make_unique<systemFacts>(); }
std::unique_ptr<windowActions> systemWindowActions() { return std::make_unique<systemActions>(); }

}  // namespace kv
