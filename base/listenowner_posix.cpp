// The kernel's socket tables name each listening socket's inode; the
// process whose descriptor points at that inode owns it.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/listenowner.h"
#include "base/listenowner_sys.h"
#include "base/proctcp_posix.h"

namespace kv {
namespace {

constexpr int tcpListen = 0x0A;

// An ask of the kernel's socket diagnostics for TCP sockets of one family
// in the listening state; the caller narrows it further.
struct diagAsk {
  nlmsghdr nh;
  inet_diag_req_v2 r;
};

diagAsk diagRequest(uint8_t family, uint16_t flags, uint32_t seq) {
  diagAsk req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nh.nlmsg_flags = flags;
  req.nh.nlmsg_seq = seq;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << tcpListen;
  return req;
}

bool sendDiagRequest(int fd, const diagAsk& req) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  return ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
}

void listenInodes(const char* file, uint16_t port, std::set<unsigned long>& out) {
  forEachProcTcpRow(file, [&](const procTcpRow& r) {
    auto colon = r.local.rfind(':');
    if (colon != std::string::npos && std::strtoul(r.local.c_str() + colon + 1, nullptr, 16) == port &&
        r.state == tcpListen && r.inode != 0)
      out.insert(r.inode);
    return true;
  });
}

// The same from the kernel's socket diagnostics, asked for listeners only:
// the text tables list every connection, closed ones waiting out their time
// included, which makes them slow to read on a machine that dials a lot.
// False when the kernel cannot answer, so the tables are read instead.
bool diagListenInodes(int fd, uint8_t family, uint16_t port, std::set<unsigned long>& out) {
  bool done = false, ok = sendDiagRequest(fd, diagRequest(family, NLM_F_REQUEST | NLM_F_DUMP, 0));
  alignas(nlmsghdr) char buf[16384];
  while (ok && !done) {
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state == tcpListen && ntohs(m->id.idiag_sport) == port && m->idiag_inode != 0)
        out.insert(m->idiag_inode);
    }
  }
  return ok && done;
}

// The one listener a connection to 127.0.0.1:port reaches, asked of the
// kernel directly: it looks the socket up as it does for an incoming
// connection, with no walk through every listening socket. Nothing when
// none listens there; false when the kernel cannot answer.
bool diagLoopbackListener(int fd, uint32_t seq, uint16_t port, std::optional<unsigned long>& inode) {
  auto req = diagRequest(AF_INET, NLM_F_REQUEST, seq);
  req.r.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  req.r.id.idiag_sport = htons(port);
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!sendDiagRequest(fd, req)) return false;
  alignas(nlmsghdr) char buf[4096];
  long n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  // One answer to this very ask, or the socket is not trusted again.
  if (!NLMSG_OK(h, n) || h->nlmsg_seq != seq) return false;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
    if (static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error != -ENOENT) return false;
    inode.reset();
    return true;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // Only a listening socket on the port is an answer; anything else is
  // taken as no listener, so nothing is trusted on it.
  if (m->idiag_state != tcpListen || ntohs(m->id.idiag_sport) != port) {
    inode.reset();
    return true;
  }
  inode = m->idiag_inode;
  return true;
}

// The diagnostics socket all asks share, kept open between calls and used
// by one at a time; one that failed is dropped, so nothing of a broken
// answer is read next time. Each ask gets its own sequence number.
struct diagSocket {
  std::mutex mu;
  int fd = -1;
  uint32_t seq = 0;
};

diagSocket& sharedDiagSocket() {
  static diagSocket s;
  return s;
}

template <class F>
bool withDiagSocket(F&& ask) {
  auto& s = sharedDiagSocket();
  std::lock_guard lk(s.mu);
  if (s.fd < 0) s.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s.fd < 0) return false;
  if (ask(s.fd, ++s.seq)) return true;
  ::close(s.fd);
  s.fd = -1;
  return false;
}

std::string readLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A socket's holder as last found: the process and the descriptor.
struct socketOwner {
  uint32_t pid = 0;
  std::string fd;
};

// Whether the process still has the socket open: first at the descriptor
// it was seen at, then at any other.
bool holds(socketOwner& o, unsigned long inode) {
  std::string fdDir = "/proc/" + std::to_string(o.pid) + "/fd";
  std::string want = "socket:[" + std::to_string(inode) + "]";
  if (!o.fd.empty() && readLink(fdDir + "/" + o.fd) == want) return true;
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return false;
  bool found = false;
  while (auto* f = ::readdir(fds)) {
    if (f->d_name[0] != '.' && readLink(fdDir + "/" + f->d_name) == want) {
      o.fd = f->d_name;
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The processes that hold the sockets: each one's holder found last time is
// asked first, as looking through every process's descriptors is slow on a
// busy machine.
std::vector<uint32_t> socketOwners(const std::set<unsigned long>& inodes) {
  std::vector<uint32_t> pids;
  if (inodes.empty()) return pids;
  static std::mutex mu;
  static std::map<unsigned long, socketOwner> lastOwner;
  std::set<std::string> want;
  {
    std::lock_guard lk(mu);
    for (auto i : inodes) {
      auto it = lastOwner.find(i);
      if (it != lastOwner.end() && holds(it->second, i)) {
        uint32_t pid = it->second.pid;
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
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
        lastOwner[std::strtoul(link.c_str() + 8, nullptr, 10)] = {static_cast<uint32_t>(pid), f->d_name};
      }
    }
    ::closedir(fds);
    if (found && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

bool sameProgramPath(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

result<std::vector<uint32_t>> tcpListeners(uint16_t port) {
  std::set<unsigned long> inodes;
  bool asked = withDiagSocket([&](int fd, uint32_t) {
    return diagListenInodes(fd, AF_INET, port, inodes) && diagListenInodes(fd, AF_INET6, port, inodes);
  });
  if (!asked) {
    inodes.clear();
    listenInodes("/proc/net/tcp", port, inodes);
    listenInodes("/proc/net/tcp6", port, inodes);
  }
  return socketOwners(inodes);
}

std::vector<uint32_t> loopbackListenerPids(uint16_t port) {
  std::optional<unsigned long> inode;
  if (!withDiagSocket([&](int fd, uint32_t seq) { return diagLoopbackListener(fd, seq, port, inode); }))
    return tcpListenerPids(port);
  if (!inode) return {};
  return socketOwners({*inode});
}

result<std::string> processImage(uint32_t pid) {
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  // A process that is gone has no image; any other refusal is a failure.
  if (n < 0 && errno != ENOENT) return fail("readlink " + exe + ": " + std::strerror(errno));
  return "";
}

}  // namespace kv
