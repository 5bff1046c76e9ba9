// A desktop of displays for the virtual-display and watchdog tests: adapters
// whose attachment the topology switch changes after a chosen delay, modes,
// the display configuration's scale and the driver's pipe, all in fake time;
// a private settings folder; and the log lines the code writes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "systemhost/display.h"
#include "systemhost/displaysystem.h"
#include "systemhost/recovery.h"
#include "tests/support/log_capture.h"

namespace kv {

using std::chrono::milliseconds;

class fakeDisplays final : public displaySystem {
 public:
  std::vector<displayAdapter> list;
  std::map<std::string, std::vector<displayMode>> modeList;
  std::map<std::string, displayMode> current;
  // What a switch argument does (attachment by device name) and when.
  struct effect {
    std::map<std::string, bool> attach;
    milliseconds after{500};
  };
  std::map<std::string, effect> effects;
  std::vector<std::string> events;  // switches, mode changes, placements, cursors
  milliseconds now{0};
  int changeRc = 0;
  int applyRc = 0;
  int placeRc = 0;  // the placement's answer when not 0 (nothing placed)

  dcPaths paths;
  std::map<uint32_t, std::string> sourceNames;  // by source id
  std::optional<scaleRange> range = scaleRange{-1, 0, 3};
  int writeRc = 0;
  std::optional<int32_t> written;

  std::string pipeName, pipeBytes;
  std::function<void()> onPipe;
  bool pipeFails = false;

  displayAdapter* find(const std::string& name) {
    for (auto& a : list) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  bool attached(const std::string& name) {
    tick();
    auto* a = find(name);
    return a && a->attached;
  }

  std::vector<displayAdapter> adapters() override {
    tick();
    return list;
  }
  std::vector<displayMode> modes(const std::string& d) override { return modeList[d]; }
  std::optional<displayMode> currentMode(const std::string& d) override {
    auto it = current.find(d);
    if (it == current.end()) return std::nullopt;
    return it->second;
  }
  int changeMode(const std::string& d, const displayMode& m) override {
    events.push_back("mode " + d + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
                     std::to_string(m.frequency));
    if (changeRc == 0) current[d] = m;
    return changeRc;
  }
  int placeDisplay(const std::string& d, const displayMode& m) override {
    events.push_back("place " + d + " " + std::to_string(m.x) + "," + std::to_string(m.y));
    if (placeRc != 0) return placeRc;
    if (auto* a = find(d)) {
      a->attached = true;
      current[d] = m;
      return 0;
    }
    return -2;
  }
  int applyPlaced() override {
    events.push_back("apply");
    return applyRc;
  }
  dcPaths activePaths() override { return paths; }
  result<std::string> sourceName(const dcSource& s) override {
    auto it = sourceNames.find(s.id);
    if (it == sourceNames.end()) return fail("DisplayConfigGetDeviceInfo source name: The parameter is incorrect.");
    return it->second;
  }
  result<scaleRange> readScale(const dcSource&) override {
    if (!range) return fail("DisplayConfigGetDeviceInfo scale: The request is not supported.");
    return *range;
  }
  int writeScale(const dcSource&, int32_t v) override {
    if (writeRc == 0) written = v;
    return writeRc;
  }
  result<void> displaySwitch(const std::string& arg) override {
    events.push_back("switch " + arg);
    auto it = effects.find(arg);
    if (it != effects.end()) pending_.push_back({now + it->second.after, it->second.attach});
    return {};
  }
  result<void> writePipe(const std::string& pipe, std::string_view bytes) override {
    if (pipeFails) return fail("open " + pipe + ": The system cannot find the file specified.");
    pipeName = pipe;
    pipeBytes.append(bytes);
    if (onPipe) onPipe();
    return {};
  }
  result<void> reloadCursors() override {
    events.push_back("reload cursors");
    return {};
  }
  result<void> setBlankCursor(uint32_t id) override {
    blankCursors.push_back(id);
    if (cursorFails) return fail("SetSystemCursor: Access is denied.");
    return {};
  }
  void monitorsOn() override { events.push_back("monitors on"); }
  void sleep(milliseconds d) override {
    now += d;
    tick();
  }

  std::vector<uint32_t> blankCursors;
  bool cursorFails = false;

  // The usual PC: its own screen attached, the driver's display not; the
  // switch's three arguments do what Windows does after half a second.
  static std::shared_ptr<fakeDisplays> onePC() {
    auto f = std::make_shared<fakeDisplays>();
    f->list = {{"\\\\.\\DISPLAY1", "Intel(R) UHD Graphics", true},
               {"\\\\.\\DISPLAY9", "Virtual Display Driver", false}};
    f->current["\\\\.\\DISPLAY1"] = {32, 2560, 1440, 60, 0, 0};
    f->modeList["\\\\.\\DISPLAY9"] = {{32, 1920, 1080, 60}, {32, 2560, 1600, 60}, {32, 1280, 800, 60}};
    f->current["\\\\.\\DISPLAY9"] = {32, 1920, 1080, 60};
    f->effects["/external"] = {{{"\\\\.\\DISPLAY1", false}, {"\\\\.\\DISPLAY9", true}}};
    f->effects["/internal"] = {{{"\\\\.\\DISPLAY1", true}, {"\\\\.\\DISPLAY9", false}}};
    f->effects["/clone"] = {{{"\\\\.\\DISPLAY1", true}, {"\\\\.\\DISPLAY9", true}}};
    return f;
  }

 private:
  struct pending {
    milliseconds due;
    std::map<std::string, bool> attach;
  };
  void tick() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      for (const auto& [name, on] : it->attach) {
        if (auto* a = find(name)) a->attached = on;
      }
      it = pending_.erase(it);
    }
  }
  std::vector<pending> pending_;
};

// A settings folder of the test's own, and the "display:" lines logged.
class displayFolder : public ::testing::Test {
 protected:
  displayFolder() {
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("kelvara-display-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
           std::to_string(n++));
    std::filesystem::create_directories(dir);
    logToStderr(false);
  }
  ~displayFolder() override {
    caught_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::vector<std::string> logged() { return caught_.lines(); }
  bool has(const std::string& name) const { return std::filesystem::exists(dir / name); }

  std::filesystem::path dir;

 private:
  test::logCapture caught_{test::logCapture::startingWith("display:")};
};

// What the watchdog does, over the real display code: restarts are counted,
// or fail with restartFails when it is not empty.
class displayWatchdogHooks final : public watchdogHooks {
 public:
  explicit displayWatchdogHooks(displayControl& display) : display_(display) {}
  void openLog() override {}
  bool displayChanged() override { return std::filesystem::exists(display_.displayMarker()); }
  void restoreDisplayAtStart() override { display_.restoreDisplayAtStart(); }
  void monitorsOn() override { display_.monitorsOn(); }
  result<void> restartAgent() override {
    if (!restartFails.empty()) return fail(restartFails);
    restarts++;
    return {};
  }
  std::atomic<int> restarts{0};
  std::string restartFails;

 private:
  displayControl& display_;
};

// The system's clocks, but the steady one reads start at first and
// start + uptime ever after: the watchdog sees the agent run for uptime.
class steppedClock final : public Clock {
 public:
  explicit steppedClock(std::chrono::nanoseconds uptime) : uptime_(uptime) {}
  steadyTime now() const override { return calls_++ == 0 ? start_ : start_ + uptime_; }
  long long unixNanos() const override { return systemClock().unixNanos(); }
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                 steadyTime deadline, const std::function<bool()>& pred) override {
    return systemClock().waitUntil(lk, cv, stop, deadline, pred);
  }

 private:
  std::chrono::nanoseconds uptime_;
  steadyTime start_ = std::chrono::steady_clock::now();
  mutable std::atomic<int> calls_{0};
};

}  // namespace kv
