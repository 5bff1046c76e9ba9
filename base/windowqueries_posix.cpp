#include "base/windowqueries_sys.h"

// Linux has no Windows desktop: no windows, nothing in front.
namespace kv::sysWindow {

int32_t screenWidth() { return 0; }
int32_t screenHeight() { return 0; }
hwnd_t foregroundWindow() { return 0; }
bool exists(hwnd_t) { return false; }
uint32_t pid(hwnd_t) { return 0; }
hwnd_t owner(hwnd_t) { return 0; }
std::string className(hwnd_t) { return ""; }
std::string title(hwnd_t) { return ""; }
bool visible(hwnd_t) { return false; }
bool iconic(hwnd_t) { return false; }
uint32_t style(hwnd_t) { return 0; }
uint32_t exStyle(hwnd_t) { return 0; }
std::optional<uint32_t> cloaked(hwnd_t) { return std::nullopt; }
std::optional<winRect> dwmFrame(hwnd_t) { return std::nullopt; }
std::optional<winRect> extendedFrame(hwnd_t) { return std::nullopt; }
std::optional<winRect> windowRect(hwnd_t) { return std::nullopt; }

}  // namespace kv::sysWindow
