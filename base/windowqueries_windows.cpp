#include <windows.h>
#include <dwmapi.h>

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
  if (FAILED(::DwmGetWindowAttribute(hwndOf(w), DWMWA_CLOAKED, &v, sizeof v))) return std::nullopt;
  return v;
}
std::optional<winRect> dwmFrame(hwnd_t w) {
  RECT r{};
  if (FAILED(::DwmGetWindowAttribute(hwndOf(w), DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) return std::nullopt;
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
  if (!::GetWindowRect(hwndOf(w), &r)) return std::nullopt;
  return rectOf(r);
}

}  // namespace kv::sysWindow
