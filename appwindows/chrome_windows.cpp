#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>
#include <optional>

#include "appwindows/chrome.h"
#include "base/winutil.h"

namespace kv {

namespace {

constexpr UINT appBarCallback = 0x8051;
constexpr wchar_t edgeClass[] = L"TesmoraEdge";

APPBARDATA barData(HWND w) {
  APPBARDATA d{};
  d.cbSize = sizeof d;
  d.hWnd = w;
  return d;
}

LRESULT CALLBACK edgeProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

DWORD WINAPI announceColours(void*) {
  DWORD_PTR r = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"),
                      SMTO_ABORTIFHUNG, 500, &r);
  return 0;
}

DWORD WINAPI appBarThread(void* arg) {
  std::unique_ptr<std::function<void()>> pass(static_cast<std::function<void()>*>(arg));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = edgeProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = edgeClass;
  RegisterClassExW(&wc);
  SetTimer(nullptr, 0, 300, nullptr);
  MSG msg;
  for (;;) {
    (*pass)();
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

class windowsChrome final : public chromeSystem {
 public:
  int32_t screenWidth() override { return GetSystemMetrics(SM_CXSCREEN); }
  int32_t screenHeight() override { return GetSystemMetrics(SM_CYSCREEN); }

  std::vector<hwnd_t> trayWindows() override {
    std::vector<hwnd_t> out;
    if (HWND primary = FindWindowW(L"Shell_TrayWnd", nullptr)) out.push_back(reinterpret_cast<uintptr_t>(primary));
    HWND after = nullptr;
    for (int i = 0; i < 8; i++) {
      after = FindWindowExW(nullptr, after, L"Shell_SecondaryTrayWnd", nullptr);
      if (!after) break;
      out.push_back(reinterpret_cast<uintptr_t>(after));
    }
    return out;
  }

  uint32_t taskbarState(hwnd_t primary) override {
    APPBARDATA d = barData(hwndOf(primary));
    return static_cast<uint32_t>(SHAppBarMessage(ABM_GETSTATE, &d));
  }
  void setTaskbarState(hwnd_t primary, uint32_t state) override {
    APPBARDATA d = barData(hwndOf(primary));
    d.lParam = static_cast<LPARAM>(state);
    SHAppBarMessage(ABM_SETSTATE, &d);
  }
  void showTaskbar(hwnd_t w, bool show) override { ShowWindow(hwndOf(w), show ? SW_SHOW : SW_HIDE); }

  bool snapOn() override {
    BOOL on = FALSE;
    return SystemParametersInfoW(SPI_GETWINARRANGING, 0, &on, 0) && on;
  }
  result<void> setSnap(bool on) override {
    if (!SystemParametersInfoW(SPI_SETWINARRANGING, on ? TRUE : FALSE, nullptr, 0))
      return std::unexpected(lastErr("SystemParametersInfo SPI_SETWINARRANGING"));
    return {};
  }

  result<void> enableTransparency() override {
    std::optional<Error> failed;
    uniqueHKey key;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
    if (rc == ERROR_SUCCESS) {
      DWORD one = 1;
      rc = RegSetValueExW(key.get(), L"EnableTransparency", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                          sizeof one);
      if (rc != ERROR_SUCCESS) failed = Error("RegSetValueEx EnableTransparency: " + winErr(DWORD(rc)));
    } else {
      failed = Error("RegOpenKeyEx Personalize: " + winErr(DWORD(rc)));
    }
    // Hung windows must not hold up the caller: a system thread of its own
    // that owns nothing of ours.
    uniqueHandle thread(CreateThread(nullptr, 0, announceColours, nullptr, 0, nullptr));
    if (!thread && !failed) failed = lastErr("CreateThread");
    if (failed) return std::unexpected(*failed);
    return {};
  }

  // The app bars live on a system thread of their own for the life of the
  // process (their windows go with it).
  result<void> startAppBarThread(std::function<void()> pass) override {
    auto* p = new std::function<void()>(std::move(pass));
    uniqueHandle t(CreateThread(nullptr, 0, appBarThread, p, 0, nullptr));
    if (!t) {
      Error e = lastErr("CreateThread");
      delete p;
      return std::unexpected(e);
    }
    return {};
  }

  result<void> applyAppBars(const edgeWidths& w) override {
    std::optional<Error> failed;
    const int32_t sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    const int32_t widths[4] = {w.left, w.top, w.right, w.bottom};
    for (UINT edge = 0; edge < 4; edge++) {
      const int32_t width = widths[edge];
      HWND& bar = bars_[edge];
      if (width <= 0) {
        if (bar) {
          APPBARDATA d = barData(bar);
          SHAppBarMessage(ABM_REMOVE, &d);
          DestroyWindow(bar);
          bar = nullptr;
        }
        continue;
      }
      if (!bar) {
        bar = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, edgeClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!bar) {
          if (!failed) failed = lastErr("CreateWindowEx app bar");
          continue;
        }
        APPBARDATA d = barData(bar);
        d.uCallbackMessage = appBarCallback;
        if (!SHAppBarMessage(ABM_NEW, &d)) {
          DestroyWindow(bar);
          bar = nullptr;
          if (!failed) failed = Error("SHAppBarMessage ABM_NEW: refused");
          continue;
        }
      }
      APPBARDATA d = barData(bar);
      d.uEdge = edge;
      d.rc = RECT{0, 0, sw, sh};
      switch (edge) {
        case ABE_LEFT:
          d.rc.right = width;
          break;
        case ABE_TOP:
          d.rc.bottom = width;
          break;
        case ABE_RIGHT:
          d.rc.left = sw - width;
          break;
        default:
          d.rc.top = sh - width;
          break;
      }
      SHAppBarMessage(ABM_QUERYPOS, &d);
      switch (edge) {
        case ABE_LEFT:
          d.rc.right = d.rc.left + width;
          break;
        case ABE_TOP:
          d.rc.bottom = d.rc.top + width;
          break;
        case ABE_RIGHT:
          d.rc.left = d.rc.right - width;
          break;
        default:
          d.rc.top = d.rc.bottom - width;
          break;
      }
      SHAppBarMessage(ABM_SETPOS, &d);
    }
    if (failed) return std::unexpected(*failed);
    return {};
  }

 private:
  HWND bars_[4] = {};  // touched only on the app-bar thread
};

}  // namespace

std::unique_ptr<chromeSystem> makeChromeSystem() { return std::make_unique<windowsChrome>(); }

}  // namespace kv
