// A system of processes, files and shell answers kept in tables, with a
// record of what was started and ended.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "appwindows/appsystem.h"
#include "base/tasks.h"

namespace kv {

struct fakeProc {
  uint32_t pid = 0;
  std::string exe;
  std::string path;
  bool ownSession = true;
  bool endable = true;
  std::string family;
};

inline fakeProc proc(uint32_t pid, std::string exe, std::string path, bool ownSession = true, bool endable = true,
                     std::string family = "") {
  fakeProc p;
  p.pid = pid;
  p.exe = std::move(exe);
  p.path = std::move(path);
  p.ownSession = ownSession;
  p.endable = endable;
  p.family = std::move(family);
  return p;
}

class fakeAppSystem final : public appSystem {
 public:
  std::vector<processEntry> processes() override {
    std::lock_guard lk(mu);
    queries++;
    std::vector<processEntry> out;
    for (auto& p : procs) out.push_back({p.pid, p.exe});
    return out;
  }
  bool inOwnSession(uint32_t pid) override {
    auto* p = find(pid);
    return p && p->ownSession;
  }
  result<std::string> processImagePath(uint32_t pid) override {
    auto* p = find(pid);
    if (!p) return fail("OpenProcess: The parameter is incorrect.");
    if (p->path.empty()) return fail("OpenProcess: Access is denied.");
    return p->path;
  }
  result<void> terminate(uint32_t pid) override {
    std::lock_guard lk(mu);
    for (auto it = procs.begin(); it != procs.end(); ++it) {
      if (it->pid == pid && it->endable) {
        ended.push_back(pid);
        procs.erase(it);
        return {};
      }
    }
    return fail("OpenProcess: Access is denied.");
  }
  result<std::string> exeDescription(const std::string& path) override {
    std::lock_guard lk(mu);
    descriptionReads++;
    if (unreadable.contains(path)) return fail("GetFileVersionInfoSize: The system cannot find the file specified.");
    auto it = descriptions.find(path);
    return it == descriptions.end() ? "" : it->second;
  }
  result<std::string> fileIconPNG(const std::string& path) override {
    std::lock_guard lk(mu);
    if (unreadable.contains(path)) return fail("PrivateExtractIcons: The system cannot find the file specified.");
    auto it = fileIcons.find(path);
    return it == fileIcons.end() ? "" : it->second;
  }
  result<std::string> shellIcon(const std::string& name) override {
    std::lock_guard lk(mu);
    shellAsked.push_back(name);
    if (unreadable.contains(name)) return fail("SHCreateItemFromParsingName (0x80070002)");
    return "shell:" + name;
  }
  result<std::string> packageFamily(uint32_t pid) override {
    auto* p = find(pid);
    if (!p) return fail("OpenProcess: The parameter is incorrect.");
    return p->family;
  }
  void revealInExplorer(const std::string& path) override {
    std::lock_guard lk(mu);
    started.push_back("reveal " + path);
  }
  result<void> openThroughExplorer(const std::string& arg, bool hidden) override {
    std::lock_guard lk(mu);
    started.push_back(std::string(hidden ? "hidden " : "open ") + arg);
    if (explorerFails) return fail("explorer.exe: cannot start");
    return {};
  }
  result<std::string> queryStartApps() override {
    std::lock_guard lk(mu);
    startQueries++;
    if (startAppsOut.empty()) return fail("PowerShell failed");
    return startAppsOut;
  }
  result<std::vector<trayEntry>> trayEntries() override {
    if (!trayKey) return fail("no key");
    return tray;
  }
  void setBelowNormalPriority(bool below) override { priority.push_back(below); }

  fakeProc* find(uint32_t pid) {
    std::lock_guard lk(mu);
    for (auto& p : procs) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }

  std::mutex mu;
  std::vector<fakeProc> procs;
  std::map<std::string, std::string> descriptions, fileIcons;
  std::set<std::string> unreadable;  // paths and shell names whose reads fail
  std::vector<std::string> started, shellAsked;
  std::vector<uint32_t> ended;
  std::vector<bool> priority;
  std::string startAppsOut;
  bool explorerFails = false;
  bool trayKey = true;
  std::vector<trayEntry> tray;
  int queries = 0, startQueries = 0, descriptionReads = 0;
};

// Runs f on a thread of its own, moving the clock on until it answers.
template <class F>
auto driveClock(fakeClock& clock, F f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::mutex m;
  std::thread t([&] {
    auto r = f();
    std::lock_guard lk(m);
    out.emplace(std::move(r));
  });
  for (int i = 0; i < 20000; i++) {
    {
      std::lock_guard lk(m);
      if (out) break;
    }
    clock.advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  return std::move(*out);
}

// A folder of its own for one test, removed afterwards.
struct scratchDir {
  scratchDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("kv-catalog-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~scratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace kv
