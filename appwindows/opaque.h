// The transparent margins around windows that Windows composes without a
// redirection bitmap (the menus and flyouts of modern apps): one frame of the
// window is grabbed by ffmpeg and the fully opaque box found in it. A scan
// never waits for that: it asks the cache, which measures in the background
// one window at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appwindows/windowfacts.h"
#include "base/taskgroup.h"

namespace kv {

struct opaqueBox {
  int32_t w = 0, h = 0;                // the window size that was measured
  int32_t l = 0, t = 0, r = 0, b = 0;  // transparent margins
  bool done = false;
};

struct opaqueMargins {
  int32_t l = 0, t = 0, r = 0, b = 0;
  bool operator==(const opaqueMargins&) const = default;
};

// Reads up to n more bytes of a picture into buf (appending); false when the
// source ended or failed before it gave them all.
using byteSource = std::function<bool(std::string& buf, std::size_t n)>;

// Reads one 32-bit BMP with alpha from src and finds its opaque box. Reads
// only what the header's sizes need; refuses anything but 32 bits per pixel,
// 8 to 8192 pixels a side and sizes that don't add up.
std::optional<opaqueBox> readOpaqueBmp(const byteSource& src);

// The ffmpeg arguments that grab one frame of a window as a BMP on stdout.
std::vector<std::string> opaqueGrabArgs(hwnd_t w);

// One measurement with ffmpeg at ffmpeg (a full path; empty: not ok), killed
// after limit.
std::optional<opaqueBox> measureOpaque(const std::string& ffmpeg, hwnd_t w,
                                       std::chrono::milliseconds limit = std::chrono::seconds(3));

class opaqueCache {
 public:
  using measurer = std::function<std::optional<opaqueBox>(hwnd_t)>;
  explicit opaqueCache(measurer m) : measure_(std::move(m)) {}
  // Waits for a measurement still running.
  ~opaqueCache() { tasks_.wait(); }

  // The margins of the window at this size once they are known and not all
  // 0; starts a measurement when none runs and this size has none yet.
  std::optional<opaqueMargins> opaqueInset(hwnd_t w, int32_t width, int32_t height);

  // For tests: waits for the running measurement to end.
  void waitIdle() { tasks_.wait(); }
  bool measuring();
  std::size_t size();

 private:
  measurer measure_;
  std::mutex mu_;
  std::map<hwnd_t, opaqueBox> boxes_;
  bool measuring_ = false;
  taskGroup tasks_;
};

}  // namespace kv
