// Linux answers from /proc: the processes, their paths and sessions, and
// ending them. There is no shell, Start menu, notification area or icon
// resource here; those answer with nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "appwindows/appsystem.h"
#include "appwindows/gamemode.h"

namespace kv {

namespace {

std::string readLink(const std::filesystem::path& p) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(p, ec);
  return ec ? "" : t.string();
}

// The session id (field 6 of /proc/<pid>/stat); -1 when unreadable.
long sessionOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::string rest = line.substr(close + 2);  // state ppid pgrp session ...
  char state;
  long ppid, pgrp, session;
  if (std::sscanf(rest.c_str(), "%c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return -1;
  return session;
}

// Whether /proc shows this process's own pid namespace: a /proc mounted for
// another namespace lists ids that mean other processes here, so nothing
// read from it may be acted on.
bool procIsOurs() { return readLink("/proc/self") == std::to_string(::getpid()); }

class procSystem final : public appSystem {
 public:
  std::vector<processEntry> processes() override {
    std::vector<processEntry> out;
    if (!procIsOurs()) return out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      uint32_t pid = static_cast<uint32_t>(std::stoul(name));
      std::string exe = readLink(it->path() / "exe");
      std::string file;
      if (!exe.empty()) {
        file = std::filesystem::path(exe).filename().string();
      } else {
        std::ifstream comm(it->path() / "comm");
        std::getline(comm, file);
      }
      if (!file.empty()) out.push_back({pid, file});
    }
    std::sort(out.begin(), out.end(), [](const processEntry& a, const processEntry& b) { return a.pid < b.pid; });
    return out;
  }
  // A login session here plays the part of a Windows session: the agent's
  // own user processes are the ones it may end.
  bool inOwnSession(uint32_t pid) override {
    long s = sessionOf(pid);
    struct stat st {};
    return s >= 0 && s == static_cast<long>(::getsid(0)) &&
           ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
  }
  result<std::string> processImagePath(uint32_t pid) override {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return fail("readlink " + link + ": " + ec.message());
    return target.string();
  }
  result<void> terminate(uint32_t pid) override {
    // 0 and ids past pid_t's range would signal whole process groups.
    if (pid == 0 || pid > uint32_t(std::numeric_limits<pid_t>::max())) {
      return fail("kill: no process " + std::to_string(pid));
    }
    if (!procIsOurs()) return fail("kill: /proc is another namespace's");
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail("kill: " + std::generic_category().message(errno));
    return {};
  }
  result<std::string> exeDescription(const std::string&) override { return std::string(); }
  result<std::string> fileIconPNG(const std::string&) override { return std::string(); }
  result<std::string> shellIcon(const std::string&) override { return std::string(); }
  result<std::string> packageFamily(uint32_t) override { return std::string(); }
  void revealInExplorer(const std::string&) override {}
  result<void> openThroughExplorer(const std::string&, bool) override { return fail("not available on this system"); }
  result<std::string> queryStartApps() override { return fail("not available on this system"); }
  result<std::vector<trayEntry>> trayEntries() override { return fail("not available on this system"); }
  // An unprivileged process can lower its priority but never raise it
  // back, so the Linux build leaves it alone.
  void setBelowNormalPriority(bool) override {}
};

// No shell notification state and no full-screen windows on Linux; the
// process names come from /proc.
class procGameDetector final : public gameDetector {
 public:
  result<int> queryUserNotificationState() override { return fail("not available on this system"); }
  std::set<std::string> runningProcessNames() override {
    std::set<std::string> out;
    procSystem sys;
    for (auto& p : sys.processes()) {
      out.insert(asciiLower(p.exe));
    }
    return out;
  }
  std::optional<std::string> foregroundCoversMonitor() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<appSystem> systemAppSystem() { return std::make_unique<procSystem>(); }
std::unique_ptr<gameDetector> systemGameDetector(windowScanner&) { return std::make_unique<procGameDetector>(); }

}  // namespace kv
