// When input or a window operation must go through the SYSTEM host: the
// target belongs to an elevated program, which our own process cannot reach.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/tasks.h"

namespace kv {

// The windows and processes the checks look at.
class elevationFacts {
 public:
  virtual ~elevationFacts() = default;
  // Whether the process runs elevated, asked afresh: one that cannot be
  // opened, or whose token cannot be opened, counts as elevated; one whose
  // token does not tell counts as not elevated.
  virtual bool processElevatedNow(uint32_t pid) = 0;
  // When the process started, in the system's units; 0 when that cannot be
  // read. With the id it names one process: a reused id starts later.
  virtual uint64_t processStarted(uint32_t pid) = 0;
  // The top-level window of h (h itself when there is none).
  virtual uint64_t rootWindow(uint64_t hwnd) = 0;
  virtual uint32_t windowPid(uint64_t hwnd) = 0;
  virtual uint64_t foregroundWindow() = 0;
  // The window under the pointer; nothing when the pointer cannot be read.
  virtual std::optional<uint64_t> windowAtCursor() = 0;
  // The local window calls.
  virtual bool setWindowPos(uint64_t hwnd, uint64_t after, int x, int y, int w, int h, unsigned flags) = 0;
  virtual void showWindow(uint64_t hwnd, int cmd) = 0;
};

// This system's windows and processes (nothing is elevated on Linux).
std::shared_ptr<elevationFacts> systemElevationFacts();

class elevationChecks {
 public:
  // hostWindow sends one "win" command line to the host; true when it
  // answered "ok true".
  elevationChecks(std::shared_ptr<elevationFacts> facts, std::function<bool(const std::string&)> hostWindow,
                  Clock& clock)
      : facts_(std::move(facts)), hostWindow_(std::move(hostWindow)), clock_(clock) {}

  bool processElevated(uint32_t pid);
  bool windowElevated(uint64_t hwnd);
  // The foreground window, else the one under the pointer, runs elevated;
  // one evaluation serves every call for 100 ms.
  bool elevatedTarget();
  bool windowElevatedNow(uint64_t hwnd);
  // The local call first; the host only for an elevated window that refused.
  bool setWindowPosAny(uint64_t hwnd, uint64_t after, int x, int y, int w, int h, unsigned flags);
  // The host for an elevated window; locally otherwise, or when it failed.
  void showWindowAny(uint64_t hwnd, int cmd);
  // The same around a caller's own local call.
  // after: where the window goes in the order (0 the top, 1 the bottom, -1
  // topmost, -2 not topmost, else a window's handle), as for SetWindowPos.
  bool setWindowPosVia(uint64_t hwnd, const std::function<bool()>& local, int x, int y, int w, int h, unsigned flags,
                       uint64_t after = 0);
  bool showWindowVia(uint64_t hwnd, int cmd, const std::function<bool()>& local);

  size_t cachedForTest() {
    std::lock_guard lk(cacheMu_);
    return cache_.size();
  }

 private:
  std::shared_ptr<elevationFacts> facts_;
  std::function<bool(const std::string&)> hostWindow_;
  Clock& clock_;
  std::mutex cacheMu_;
  // By id and start time, so a reused id never inherits an answer.
  std::map<std::pair<uint32_t, uint64_t>, bool> cache_;
  std::mutex targetMu_;
  std::optional<steadyTime> evaluatedAt_;
  bool lastTarget_ = false;
};

}  // namespace kv
