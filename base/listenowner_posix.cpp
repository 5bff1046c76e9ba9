// The kernel's socket tables name each listening socket's inode; the
// process whose descriptor points at that inode owns it.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/listenowner.h"
#include "base/listenowner_sys.h"

namespace kv {
namespace {

constexpr int tcpListen = 0x0A;

void listenInodes(const char* file, uint16_t port, std::set<unsigned long>& out) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr;
    unsigned uid = 0;
    unsigned long timeout = 0, inode = 0;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (std::strtol(st.c_str(), nullptr, 16) != tcpListen || inode == 0) continue;
    out.insert(inode);
  }
}

std::string readLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool sameProgramPath(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

std::vector<uint32_t> tcpListenerPids(uint16_t port) {
  std::set<unsigned long> inodes;
  listenInodes("/proc/net/tcp", port, inodes);
  listenInodes("/proc/net/tcp6", port, inodes);
  std::vector<uint32_t> pids;
  if (inodes.empty()) return pids;
  std::set<std::string> want;
  for (auto i : inodes) want.insert("socket:[" + std::to_string(i) + "]");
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
      if (want.count(readLink(fdDir + "/" + f->d_name))) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) pids.push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::string processImagePath(uint32_t pid) { return readLink("/proc/" + std::to_string(pid) + "/exe"); }

}  // namespace kv
