// The kernel's socket tables name each listening socket's inode; the
// process whose descriptor points at that inode owns it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/listenowner.h"
#include "base/listenowner_sys.h"
#include "base/proctcp_posix.h"

namespace kv {
namespace {

constexpr int tcpListen = 0x0A;

void listenInodes(const char* file, uint16_t port, std::set<unsigned long>& out) {
  forEachProcTcpRow(file, [&](const procTcpRow& r) {
    auto colon = r.local.rfind(':');
    if (colon != std::string::npos && std::strtoul(r.local.c_str() + colon + 1, nullptr, 16) == port &&
        r.state == tcpListen && r.inode != 0)
      out.insert(r.inode);
    return true;
  });
}

std::string readLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the process still has the socket open.
bool holds(uint32_t pid, unsigned long inode) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return false;
  bool found = false;
  while (auto* f = ::readdir(fds)) {
    if (f->d_name[0] != '.' && readLink(fdDir + "/" + f->d_name) == want) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

bool sameProgramPath(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

std::vector<uint32_t> tcpListenerPids(uint16_t port) {
  std::set<unsigned long> inodes;
  listenInodes("/proc/net/tcp", port, inodes);
  listenInodes("/proc/net/tcp6", port, inodes);
  std::vector<uint32_t> pids;
  if (inodes.empty()) return pids;
  // Looking through every process's descriptors is slow on a busy machine;
  // the process found last time for a socket is asked first.
  static std::mutex mu;
  static std::map<unsigned long, uint32_t> lastOwner;
  std::set<std::string> want;
  {
    std::lock_guard lk(mu);
    for (auto i : inodes) {
      auto it = lastOwner.find(i);
      if (it != lastOwner.end() && holds(it->second, i)) {
        if (std::find(pids.begin(), pids.end(), it->second) == pids.end()) pids.push_back(it->second);
      } else {
        want.insert("socket:[" + std::to_string(i) + "]");
      }
    }
  }
  if (want.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (auto* e = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (*end || pid == 0) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    bool found = false;
    while (auto* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::string link = readLink(fdDir + "/" + f->d_name);
      if (want.count(link)) {
        found = true;
        std::lock_guard lk(mu);
        if (lastOwner.size() > 64) lastOwner.clear();
        lastOwner[std::strtoul(link.c_str() + 8, nullptr, 10)] = static_cast<uint32_t>(pid);
      }
    }
    ::closedir(fds);
    if (found && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::string processImagePath(uint32_t pid) { return readLink("/proc/" + std::to_string(pid) + "/exe"); }

}  // namespace kv
