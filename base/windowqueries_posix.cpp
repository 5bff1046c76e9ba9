#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/windowqueries_sys.h"

// Linux has no Windows desktop: no windows, nothing in front. The screen is
// the X display's (DISPLAY), so what the lists say of it matches the
// desktop picture captured there.
namespace kv::sysWindow {

namespace {

struct xDisplay;  // Xlib's Display, only ever handled by pointer

// libX11, loaded on first use: the program also runs where there is none.
class xlib {
 public:
  xlib() {
    lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    open_ = reinterpret_cast<xDisplay* (*)(const char*)>(::dlsym(lib_, "XOpenDisplay"));
    close_ = reinterpret_cast<int (*)(xDisplay*)>(::dlsym(lib_, "XCloseDisplay"));
    screen_ = reinterpret_cast<int (*)(xDisplay*)>(::dlsym(lib_, "XDefaultScreen"));
    width_ = reinterpret_cast<int (*)(xDisplay*, int)>(::dlsym(lib_, "XDisplayWidth"));
    height_ = reinterpret_cast<int (*)(xDisplay*, int)>(::dlsym(lib_, "XDisplayHeight"));
  }

  // The default screen's size in pixels; 0 × 0 without a display.
  std::pair<int32_t, int32_t> screenSize(const char* name) {
    if (!open_ || !close_ || !screen_ || !width_ || !height_) return {0, 0};
    xDisplay* d = open_(name);
    if (d == nullptr) return {0, 0};
    const int s = screen_(d);
    std::pair<int32_t, int32_t> size{width_(d, s), height_(d, s)};
    close_(d);
    return size;
  }

 private:
  void* lib_ = nullptr;
  xDisplay* (*open_)(const char*) = nullptr;
  int (*close_)(xDisplay*) = nullptr;
  int (*screen_)(xDisplay*) = nullptr;
  int (*width_)(xDisplay*, int) = nullptr;
  int (*height_)(xDisplay*, int) = nullptr;
};

// Read at most once a second: the window lists ask many times a second,
// and a display that changes size is rare. A display that answered once and
// refuses one later connection (a busy X server) keeps its last size: a
// moment's 0 × 0 would reach the Mac as a screen of no height.
std::pair<int32_t, int32_t> displaySize() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point readAt;
  static bool read = false;
  static std::pair<int32_t, int32_t> size{0, 0};
  static std::string sizeOf;  // the display the size is of
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (read && now - readAt < std::chrono::seconds(1)) return size;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == 0) {
    size = {0, 0};
    sizeOf.clear();
  } else {
    static xlib x;
    auto fresh = x.screenSize(name);
    if (fresh.first > 0 && fresh.second > 0) {
      size = fresh;
      sizeOf = name;
    } else if (sizeOf != name) {
      size = {0, 0};
      sizeOf.clear();
    }
  }
  read = true;
  readAt = now;
  return size;
}

}  // namespace

int32_t screenWidth() { return displaySize().first; }
int32_t screenHeight() { return displaySize().second; }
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
