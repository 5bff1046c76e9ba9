// The host's work behind its commands, on a fake desktop: which processes
// it ends, which window lines it takes, the input stream's desktop checks
// and the end of a video stream.
#include "systemhost/hostservice.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "tests/core/testutil.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

struct fakeProcess {
  uint32_t session = 1;
  std::string sid = "S-1-5-21-1";
  bool critical = false;
  std::string image = "C:\\Apps\\My App.exe";
  bool killed = false;
};

class fakeDesktop final : public hostDesktop {
 public:
  std::map<uint32_t, fakeProcess> procs;
  std::vector<std::string> ops;
  int follows = 0;
  std::string followErr;   // what following the input desktop fails with
  std::string desktopErr;  // what reading its name fails with
  std::string desktop = "Default";

  result<std::string> inputDesktopName() override {
    if (!desktopErr.empty()) return fail(desktopErr);
    return desktop;
  }
  std::unique_ptr<desktopBinding> bindThread() override {
    struct b final : desktopBinding {
      fakeDesktop* d;
      explicit b(fakeDesktop* d) : d(d) {}
      result<void> follow() override {
        d->follows++;
        if (!d->followErr.empty()) return fail(d->followErr);
        return {};
      }
    };
    return std::make_unique<b>(this);
  }
  bool setWindowPos(int64_t h, int64_t after, int x, int y, int w, int hh, unsigned f) override {
    ops.push_back(sprintf("pos %lld after %lld %d %d %d %d %u", static_cast<long long>(h),
                          static_cast<long long>(after), x, y, w, hh, f));
    return true;
  }
  bool showWindow(int64_t h, int cmd) override {
    ops.push_back(sprintf("show %lld %d", static_cast<long long>(h), cmd));
    return h != 404;  // names no window
  }
  uint32_t consoleSession() override { return 1; }
  std::string sessionUserSid(uint32_t s) override { return s == 1 ? "S-1-5-21-1" : ""; }
  std::unique_ptr<killTarget> openForKill(uint32_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return nullptr;
    struct t final : killTarget {
      fakeProcess& p;
      explicit t(fakeProcess& p) : p(p) {}
      std::optional<uint32_t> session() override { return p.session; }
      std::string userSid() override { return p.sid; }
      bool critical() override { return p.critical; }
      std::string imagePath() override { return p.image; }
      bool terminate() override { return p.killed = true; }
    };
    return std::make_unique<t>(it->second);
  }
};

hostService serviceOn(std::shared_ptr<fakeDesktop> d) {
  hostService::deps deps;
  deps.desktop = d;
  return hostService(std::move(deps), systemClock());
}

TEST(HostKill, OnlyTheConsoleUsersOwnOrdinaryProcessByItsName) {
  auto d = std::make_shared<fakeDesktop>();
  struct {
    const char* name;
    std::string pid, exe;
    fakeProcess p;
    bool ends;
  } cases[] = {
      {"named with blanks", "100", "My App.exe", {}, true},
      {"name in another case", "100", "MY APP.EXE", {}, true},
      {"letters beyond ASCII in another case",
       "100",
       "ÄPFEL ЖУК.EXE",
       {1, "S-1-5-21-1", false, "C:\\Apps\\äpfel жук.exe"},
       true},
      {"another letter beyond ASCII",
       "100",
       "apfel жук.exe",
       {1, "S-1-5-21-1", false, "C:\\Apps\\äpfel жук.exe"},
       false},
      {"another name", "100", "Other.exe", {}, false},
      {"pid 4", "4", "System", {1, "S-1-5-21-1", false, "System"}, false},
      {"not a number", "1x", "My App.exe", {}, false},
      {"session 0", "100", "My App.exe", {0}, false},
      {"another session", "100", "My App.exe", {2}, false},
      {"another user", "100", "My App.exe", {1, "S-1-5-21-2"}, false},
      {"SYSTEM in the session", "100", "My App.exe", {1, "S-1-5-18"}, false},
      {"critical", "100", "My App.exe", {1, "S-1-5-21-1", true}, false},
      {"no image", "100", "My App.exe", {1, "S-1-5-21-1", false, ""}, false},
      {"slash path", "100", "app.exe", {1, "S-1-5-21-1", false, "C:/x/app.exe"}, true},
      {"gone", "101", "My App.exe", {}, false},
  };
  for (auto& c : cases) {
    d->procs.clear();
    uint32_t pid = c.pid == "4" ? 4 : 100;
    d->procs[pid] = c.p;
    auto s = serviceOn(d);
    EXPECT_EQ(s.hostKill(c.pid, c.exe), c.ends) << c.name;
    EXPECT_EQ(d->procs[pid].killed, c.ends) << c.name;
  }
}

TEST(HostWindowOp, TakesOnlyWholeNumberedPosAndShowLines) {
  auto d = std::make_shared<fakeDesktop>();
  auto s = serviceOn(d);
  struct {
    std::vector<std::string> f;
    bool ok;
    std::string op;
  } cases[] = {
      {{"pos", "10", "-20", "30", "40", "50", "4"}, true, "pos 10 after 0 -20 30 40 50 4"},
      {{"pos", "10", "-20", "30", "40", "50", "4", "-1"}, true, "pos 10 after -1 -20 30 40 50 4"},
      {{"pos", "10", "-20", "30", "40", "50", "4", "-2"}, true, "pos 10 after -2 -20 30 40 50 4"},
      {{"pos", "10", "-20", "30", "40", "50", "4", "1", "9"}, false, ""},
      {{"pos", "10", "20", "30"}, false, ""},
      {{"show", "99999", "5"}, true, "show 99999 5"},
      {{"show", "404", "5"}, false, "show 404 5"},
      {{"show", "1"}, false, ""},
      {{"move", "1", "2"}, false, ""},
      {{"pos", "1", "2", "3", "4", "5", "x"}, false, ""},
      {{"show", "1", "5", "6"}, false, ""},
  };
  for (auto& c : cases) {
    d->ops.clear();
    EXPECT_EQ(s.hostWindowOp(c.f), c.ok) << c.f[0] << " " << c.f.size();
    EXPECT_EQ(d->ops, c.op.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.op});
  }
}

TEST(HostDesktop, ADesktopThatCannotBeReadOrFollowedIsLoggedOncePerCause) {
  auto d = std::make_shared<fakeDesktop>();
  auto s = serviceOn(d);
  logToStderr(false);
  test::logCapture caught;
  const std::vector<std::string> show = {"show", "1", "5"};
  const std::string denied = "OpenInputDesktop: Access is denied.";
  for (const std::string& err : {denied, denied, std::string(), denied, std::string("SetThreadDesktop: busy")}) {
    d->followErr = err;
    EXPECT_TRUE(s.hostWindowOp(show)) << err;  // the call is still made where the thread is
  }
  d->desktopErr = denied;
  EXPECT_EQ(s.inputDesktopName(), "");
  EXPECT_EQ(s.inputDesktopName(), "");
  d->desktopErr.clear();
  EXPECT_EQ(s.inputDesktopName(), "Default");
  const auto lines = caught.stop();
  EXPECT_EQ(d->ops.size(), 5u);
  EXPECT_EQ(lines, (std::vector<std::string>{"host: input desktop: " + denied, "host: input desktop: " + denied,
                                             "host: input desktop: SetThreadDesktop: busy",
                                             "host: input desktop: " + denied}));
}

}  // namespace
}  // namespace kv
