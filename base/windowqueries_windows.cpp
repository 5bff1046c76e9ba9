#include <windows.h>
#include <dwmapi.h>

#include <cstdio>

#include "base/hresult.h"
#include "base/log.h"
#include "base/logonce.h"
#include "base/text.h"
#include "base/windowqueries_sys.h"
#include "base/winutil.h"

namespace kv::sysWindow {

namespace {

// GetClassNameW and GetWindowTextW: a short text into a buffer.
std::string windowText(decltype(&::GetWindowTextW) get, hwnd_t w) {
  wchar_t buf[256];
  int n = get(hwndOf(w), buf, 256);
  return n > 0 ? narrow(std::wstring_view(buf, n)) : std::string();
}

// A read that failed on a window that is still there is logged, once for
// each step and code: the window lists read every window many times a
// second. A window that is gone is an ordinary "no".
void noteFailedRead(hwnd_t w, const char* step, uint32_t code, bool hresult) {
  if (!::IsWindow(hwndOf(w))) return;
  static onceLog reads({}, 64);
  char window[24];
  std::snprintf(window, sizeof window, "%llx", static_cast<unsigned long long>(w));
  reads.note("window", window, Error(hresult ? hrErr(step, code) : std::string(step) + ": " + winErr(code)));
}

// Where the system has no desktop composition (Wine, or DWM turned off)
// there is no DWM data to read: the ordinary answer, not a failure.
bool noComposition(HRESULT hr) {
  return hr == E_NOTIMPL || hr == static_cast<HRESULT>(0x80263001);  // DWM_E_COMPOSITIONDISABLED
}

std::optional<HRESULT> dwmRead(hwnd_t w, DWORD attr, const char* step, void* out, DWORD size) {
  HRESULT hr = ::DwmGetWindowAttribute(hwndOf(w), attr, out, size);
  if (SUCCEEDED(hr)) return std::nullopt;
  if (!noComposition(hr)) noteFailedRead(w, step, static_cast<uint32_t>(hr), true);
  return hr;
}

}  // namespace

int32_t screenWidth() { return ::GetSystemMetrics(SM_CXSCREEN); }
int32_t screenHeight() { return ::GetSystemMetrics(SM_CYSCREEN); }
hwnd_t foregroundWindow() { return handleOf(::GetForegroundWindow()); }
bool exists(hwnd_t w) { return w != 0 && ::IsWindow(hwndOf(w)); }
uint32_t pid(hwnd_t w) {
  DWORD p = 0;
  if (!::GetWindowThreadProcessId(hwndOf(w), &p)) return 0;
  return p;
}
hwnd_t owner(hwnd_t w) { return handleOf(::GetWindow(hwndOf(w), GW_OWNER)); }
std::string className(hwnd_t w) { return windowText(::GetClassNameW, w); }
std::string title(hwnd_t w) { return windowText(::GetWindowTextW, w); }
bool visible(hwnd_t w) { return ::IsWindowVisible(hwndOf(w)); }
bool iconic(hwnd_t w) { return ::IsIconic(hwndOf(w)); }
uint32_t style(hwnd_t w) { return static_cast<uint32_t>(::GetWindowLongPtrW(hwndOf(w), GWL_STYLE)); }
uint32_t exStyle(hwnd_t w) { return static_cast<uint32_t>(::GetWindowLongPtrW(hwndOf(w), GWL_EXSTYLE)); }
std::optional<uint32_t> cloaked(hwnd_t w) {
  DWORD v = 0;
  if (dwmRead(w, DWMWA_CLOAKED, "DwmGetWindowAttribute cloaked", &v, sizeof v)) return std::nullopt;
  return v;
}
std::optional<winRect> dwmFrame(hwnd_t w) {
  RECT r{};
  if (dwmRead(w, DWMWA_EXTENDED_FRAME_BOUNDS, "DwmGetWindowAttribute frame", &r, sizeof r)) return std::nullopt;
  return rectOf(r);
}
std::optional<winRect> extendedFrame(hwnd_t w) {
  // Without DWM frame data (Wine answers E_NOTIMPL) the window rectangle
  // is the best the system knows.
  if (auto f = dwmFrame(w)) return f;
  return windowRect(w);
}
std::optional<winRect> windowRect(hwnd_t w) {
  RECT r{};
  if (!::GetWindowRect(hwndOf(w), &r)) {
    noteFailedRead(w, "GetWindowRect", ::GetLastError(), false);
    return std::nullopt;
  }
  return rectOf(r);
}

}  // namespace kv::sysWindow
