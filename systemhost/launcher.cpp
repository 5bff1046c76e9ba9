#include "systemhost/launcher.h"

#include <mutex>
#include <set>
#include <system_error>

#include "base/ascii.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sameuser.h"
#include "base/taskgroup.h"
#include "base/tcplisten.h"
#include "systemhost/hostpaths.h"
#include "systemhost/hostwire.h"

namespace kv {

namespace {

// A connection the host's bookkeeping holds too, so it can close it.
class sharedConn final : public forwardingConn<std::shared_ptr<netConn>> {
 public:
  using forwardingConn::forwardingConn;
};

// The user on the client's end of a loopback connection; "" when it
// cannot be told.
std::string clientUserOf(const netConn& c, uint16_t port) {
  auto remote = splitHostPort(c.remoteAddr());
  if (!remote) return "";
  return peerUserId(remote->first, remote->second, port);
}

// A served connection's steps in the cap: its user is looked up only once
// its first line has come (a flood that sends nothing costs no lookup).
class cappedSteps final : public hostConnSteps {
 public:
  cappedSteps(connectionCap& cap, connectionCap::place& p, const netConn& c, uint16_t port)
      : cap_(cap), p_(p), c_(c), port_(port) {}
  bool firstLine() override {
    cap_.spoke(p_);
    return cap_.enterAs(p_, clientUserOf(c_, port_));
  }
  void proven() override { cap_.proven(p_); }

 private:
  connectionCap& cap_;
  connectionCap::place& p_;
  const netConn& c_;
  uint16_t port_;
};

}  // namespace

void launcherLoop(sessionSystem& sys, bootKeeping& keeper, const std::string& hostCmd, Clock& clock,
                  std::stop_token stop) {
  std::unique_ptr<sessionProcess> host;
  uint32_t startedIn = noSession;
  while (!stop.stop_requested()) {
    uint32_t session = sys.consoleSession();
    bool alive = host && host->alive();
    if (alive && session != startedIn) {
      host->terminate(0);
      alive = false;
    }
    if (!alive) {
      host.reset();
      if (session != noSession) {
        auto started = sys.launchInSession(session, hostCmd);
        if (!started) {
          logf("launcher: session %u: %s", session, started.error().msg.c_str());
        } else {
          logf("launcher: host started in session %u", session);
          host = std::move(*started);
          startedIn = session;
        }
      }
    }
    if (!clock.sleepFor(keeper.tick(session), stop)) break;
  }
}

void setupHostLog(const std::filesystem::path& dataDir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all, ec);
  auto path = dataDir / (name + ".log");
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > (1u << 20)) std::filesystem::remove(path, ec);
  (void)logOpenFile(path);
}

int runSystemLauncher(const systemModeDeps& d, std::stop_token stop) {
  setupHostLog(d.dataDir, "launcher");
  logf("launcher: started");
  for (const char* p : {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"}) {
    if (auto r = d.sessions->enablePrivilege(p); !r) logf("launcher: %s: %s", p, r.error().msg.c_str());
  }
  std::string cmd = quoteArg(d.selfExe.string()) + " --system-host";
  launcherLoop(*d.sessions, *d.keeper, cmd, d.clock, stop);
  return 0;
}

int runSystemHost(const systemModeDeps& d, std::stop_token stop) {
  setupHostLog(d.dataDir, "host");
  if (auto r = d.sessions->enablePrivilege("SeIncreaseBasePriorityPrivilege"); !r)
    logf("host: SeIncreaseBasePriorityPrivilege: %s", r.error().msg.c_str());
  std::string token = hostToken(d.tokenFile);
  if (token.empty()) {
    logf("host: no token, exiting");
    return 0;
  }
  auto l = tcpListener::listen("127.0.0.1", d.port);
  if (!l) {
    logf("host: %s", l.error().msg.c_str());
    return 0;
  }
  auto& listener = **l;
  std::string desktop = d.handlers->inputDesktopName();
  if (asciiLower(desktop) == "winlogon" && d.restorePhysicalAtSignIn && d.restorePhysicalAtSignIn())
    logf("host: restored the physical display at sign-in");
  logf("host: listening (desktop %s)", desktop.c_str());
  // Connections still open when accepting ends are closed, so their
  // streams end and every task is joined.
  std::mutex liveMu;
  std::set<netConn*> live;
  connectionCap cap(hostConnectionsMax, hostConnectionsPerUser);
  taskGroup conns;
  for (;;) {
    auto c = listener.accept(stop);
    if (!c) break;
    auto conn = std::shared_ptr<netConn>(std::move(*c));
    // At the cap the oldest connection that has proven nothing makes room
    // (or, when all have, the new one is closed at once), so a flood holds
    // no more tasks than the cap, a real client still gets in, and one
    // user's flood leaves room for others.
    auto place = cap.enter([conn] { conn->close(); });
    if (!place) {
      conn->close();
      continue;
    }
    {
      std::lock_guard lk(liveMu);
      live.insert(conn.get());
    }
    conns.spawn([conn, place, port = d.port, &cap, &liveMu, &live, &token, h = d.handlers] {
      cappedSteps steps(cap, *place, *conn, port);
      handleHostConn(std::make_unique<sharedConn>(conn), token, *h, &steps);
      cap.leave(*place);
      std::lock_guard lk(liveMu);
      live.erase(conn.get());
    });
  }
  {
    std::lock_guard lk(liveMu);
    for (auto* c : live) c->close();
  }
  conns.wait();
  return 0;
}

}  // namespace kv
