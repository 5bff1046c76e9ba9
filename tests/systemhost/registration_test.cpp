// The agent's registration: the rules a registration must meet, the host
// filing it over the real protocol per user, and the agent's task that
// offers it.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "base/files.h"
#include "base/http.h"
#include "base/listenowner.h"
#include "base/log.h"
#include "base/sameuser.h"
#include "systemhost/boot_sys.h"
#include "systemhost/bootkeeper.h"
#include "systemhost/register.h"
#include "tests/support/instant_clock.h"
#include "tests/support/log_capture.h"
#include "tests/systemhost/hostfixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::tempDir;
using testing::testHost;

uint32_t ownPid() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<uint32_t>(::getpid());
#endif
}

// A program file and a settings folder with its config.json.
struct agentFiles {
  tempDir dir{"agentfiles"};
  std::string exe = (dir.path() / "Kelvara.exe").string();
  std::string home = (dir.path() / "settings").string();
  agentFiles() {
    std::filesystem::create_directories(home);
    (void)writeFilePrivate(exe, "MZ");
    (void)writeFilePrivate(std::filesystem::path(home) / "config.json", "{}");
  }
};

TEST(AgentInfo, ValidOnlyWithRealAbsolutePathsAndNoBreakingLetters) {
  agentFiles f;
  auto p = [&](const std::string& name) { return (f.dir.path() / name).string(); };
  (void)writeFilePrivate(p("UPPER.EXE"), "MZ");
  std::filesystem::create_directories(p("folder.exe"));
  std::filesystem::create_directories(p("noconfig"));
  std::filesystem::create_directories(p("cfgdir/config.json"));
  std::filesystem::create_directories(p("x.exe"));
  (void)writeFilePrivate(p("x.exe/prog"), "MZ");
  struct {
    std::string exe, home;
    bool valid;
  } cases[] = {
      {f.exe, f.home, true},
      {p("UPPER.EXE"), f.home, true},
      {f.exe, p("noconfig"), false},
      {f.exe, p("cfgdir"), false},
      {p("folder.exe"), f.home, false},
      {p("x.exe/prog"), f.home, false},
      {p("missing.exe"), f.home, false},
      {f.exe + "\"", f.home, false},
      {f.exe, f.home + "\r", false},
      {f.exe, f.home + "\n", false},
      {"Kelvara.exe", f.home, false},
      {f.exe, "settings", false},
  };
  for (auto& c : cases) EXPECT_EQ(validAgentInfo(c.exe, c.home), c.valid) << c.exe << " | " << c.home;
}

TEST(AgentInfo, PathInsideComparesCleanedFoldersWhole) {
  struct {
    std::string base, path;
    bool inside;
  } cases[] = {
      {"C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Local\\Kelvara", true},
      {"C:\\Users\\ann", "C:\\Users\\anna\\AppData\\Local\\Kelvara", false},
      {"C:\\Users\\ann", "c:/users/ANN/AppData", true},
      {"C:\\Users\\ann\\", "C:\\Users\\ann\\x", true},
      {"C:\\Users\\ann b\\", "C:\\Users\\ann b\\AppData", true},
      {"C:\\Users\\ann b\\", "C:\\Users\\ann bx\\AppData", false},
      {"C:\\Users\\ann", "C:\\Users\\ann", true},
      {"C:\\Users\\ann", "C:\\Users\\ann\\..\\bob\\AppData", false},
      {"C:\\Users\\ann", "C:\\Users\\bob\\..\\ann\\.\\AppData", true},
      {"C:\\Users\\ann", "C:\\Users\\\\ann\\\\AppData", true},
      {"", "C:\\Users\\ann", false},
  };
  for (auto& c : cases) EXPECT_EQ(pathInside(c.base, c.path), c.inside) << c.base << " | " << c.path;
}

TEST(AgentInfo, UrlSafeBase64WithoutPaddingOnly) {
  std::string bytes = "\xfb\xff\xfe?>";
  EXPECT_EQ(encodeBase64URL(bytes), "-__-Pz4");
  EXPECT_EQ(decodeBase64URL("-__-Pz4").value_or(""), bytes);
  for (const char* bad : {"+//+Pz4", "-__-Pz4=", "-__-P z4", "-__-P", "ab*c"})
    EXPECT_FALSE(decodeBase64URL(bad)) << bad;
}

// The real host protocol with the real store behind "agent": the user is
// whoever the case says owns the client end.
struct storeHost {
  tempDir data{"agentstore"};
  std::shared_ptr<agentStore> store = std::make_shared<agentStore>(data.path());
  std::string user = "S-1-5-21-7-1001";
  std::mutex mu;
  testHost host;
  tempDir cdir{"agentclient"};
  hostClient client;
  explicit storeHost(bool realOwner = false)
      : client([&] {
          auto o = testing::clientOptions(cdir, host.port());
          o.listeners = std::make_shared<testing::trustingListeners>();
          if (realOwner) {
            // Under Wine beside other test programs the connection owner's
            // lookup can take several seconds (Wine looks through every
            // process's open files), and a silent close would keep the
            // client quiet for a minute.
            o.exchangeTimeout = std::chrono::seconds(60);
            o.quietAfterFailure = std::chrono::seconds(0);
          }
          return o;
        }()) {
    if (realOwner) {
      host.h.saveAgent = agentRegistration(store);
    } else {
      host.h.saveAgent = agentRegistration(store, [this](const std::string&, const std::string&) {
        std::lock_guard lk(mu);
        return user;
      });
    }
  }
  bool send(const std::string& payload) { return client.hostWindow("agent " + payload); }
};

std::string payloadOf(const agentInfo& a, size_t padTo = 0) {
  std::string text = encodeAgentInfo(a);
  if (padTo > text.size()) text.insert(text.size() - 1, std::string(padTo - text.size(), ' '));
  return encodeBase64URL(text);
}

TEST(AgentStore, FilesOneValidRegistrationPerUser) {
  storeHost s;
  agentFiles f;
  test::logCapture caught;
  agentInfo a{f.exe, f.home, 47811};
  EXPECT_TRUE(s.send(payloadOf(a)));
  EXPECT_EQ(s.store->loadAgentInfo(s.user), a);
  const auto lines = caught.stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "host: per-user program is " + f.exe + " (settings " + f.home + ")");
  EXPECT_FALSE(std::filesystem::exists(s.store->agentInfoPath(s.user).string() + ".tmp"));

  // The same again is taken without writing: the file keeps its bytes.
  auto path = s.store->agentInfoPath(s.user);
  std::string spaced = encodeAgentInfo(a) + "\n\n";
  (void)writeFilePrivate(path, spaced);
  EXPECT_TRUE(s.send(payloadOf(a)));
  EXPECT_EQ(readFile(path, 1 << 16).value_or(""), spaced);

  // Limits and refusals; the filed registration stays as it was.
  agentInfo rel{"Kelvara.exe", f.home, 47801};
  EXPECT_TRUE(s.send(payloadOf(agentInfo{f.exe, f.home, 47812}, agentPayloadMax)));
  EXPECT_FALSE(s.send(payloadOf(agentInfo{f.exe, f.home, 47813}, agentPayloadMax + 1)));
  EXPECT_FALSE(s.send(payloadOf(a) + "="));
  EXPECT_FALSE(s.send(payloadOf(rel)));
  EXPECT_FALSE(s.send(encodeBase64URL("not json")));
  EXPECT_EQ(s.store->loadAgentInfo(s.user)->Port, 47812);

  // A second user's registration is filed apart from the first.
  agentFiles g;
  {
    std::lock_guard lk(s.mu);
    s.user = "S-1-5-21-7-1002";
  }
  // Written within the same second as the first: set the first one back.
  std::filesystem::last_write_time(s.store->agentInfoPath("S-1-5-21-7-1001"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(s.send(payloadOf(agentInfo{g.exe, g.home, 47801})));
  EXPECT_EQ(s.store->loadAgentInfo("S-1-5-21-7-1001")->Home, f.home);
  EXPECT_EQ(s.store->loadAgentInfo("S-1-5-21-7-1002")->Home, g.home);
  EXPECT_EQ(s.store->latestAgentInfo()->Home, g.home);

  // Nobody to file it for: refused.
  {
    std::lock_guard lk(s.mu);
    s.user = "";
  }
  EXPECT_FALSE(s.send(payloadOf(a)));
  {
    std::lock_guard lk(s.mu);
    s.user = "..\\S-1-5-18";
  }
  EXPECT_FALSE(s.send(payloadOf(a)));
}

TEST(AgentStore, TheConnectionsOwnerIsWhoRegisters) {
  storeHost s(true);
  agentFiles f;
  std::string me = processUserId(ownPid());
  ASSERT_FALSE(me.empty());
  EXPECT_TRUE(s.send(payloadOf(agentInfo{f.exe, f.home, 47801})));
  ASSERT_TRUE(s.store->loadAgentInfo(me));
  EXPECT_EQ(s.store->loadAgentInfo(me)->Exe, f.exe);
}

// ---- The agent's side.

class fakeRegistrationHost final : public registrationHost {
 public:
  std::string token = std::string(64, 'a');
  std::deque<bool> current;  // one per state asked; the last stays
  std::deque<result<std::string>> replies;
  std::vector<std::string> sent;
  std::string hostToken() override { return token; }
  hostAnswer hostState() override {
    bool c = current.empty() ? true : current.front();
    if (current.size() > 1) current.pop_front();
    return {true, c};
  }
  result<std::string> exchange(const std::string& command) override {
    sent.push_back(command);
    if (replies.empty()) return std::string("true");
    auto r = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return r;
  }
};

struct registerCase {
  testing::instantClock clock;
  tempDir dir{"register"};
  std::shared_ptr<fakeRegistrationHost> host = std::make_shared<fakeRegistrationHost>();
  registrationDeps d{.clock = clock};
  registerCase() {
    (void)writeFilePrivate(dir.path() / "stopped", "1");
    d.host = host;
    d.selfExe = []() -> result<std::filesystem::path> { return std::filesystem::path("C:\\Apps\\Kelvara.exe"); };
    d.settingsDir = dir.path();
    d.stopMarker = dir.path() / "stopped";
    d.panelPort = 47811;
  }
  bool markerGone() const { return !std::filesystem::exists(dir.path() / "stopped"); }
  long long sleeps() const { return static_cast<long long>(clock.sleeps<std::chrono::seconds>().size()); }
};

TEST(RegisterWithHost, RemovesTheMarkerAndSendsItsProgramOnce) {
  registerCase c;
  registerWithHost(c.d, {});
  EXPECT_TRUE(c.markerGone());
  ASSERT_EQ(c.host->sent.size(), 1u);
  ASSERT_TRUE(c.host->sent[0].starts_with("agent "));
  auto raw = decodeBase64URL(c.host->sent[0].substr(6));
  ASSERT_TRUE(raw);
  EXPECT_EQ(decodeAgentInfo(*raw), (agentInfo{"C:\\Apps\\Kelvara.exe", c.dir.path().string(), 47811}));
  EXPECT_EQ(c.sleeps(), 0);
}

TEST(RegisterWithHost, WaitsUntilACurrentHostSaysTrue) {
  registerCase c;
  c.host->current = {false, false, true};
  c.host->replies = {std::string("false"), fail("i/o timeout"), std::string("true")};
  registerWithHost(c.d, {});
  EXPECT_EQ(c.host->sent.size(), 3u);
  EXPECT_EQ(c.clock.sleeps<std::chrono::seconds>(), (std::vector<long long>{30, 30, 30, 30}));
}

TEST(RegisterWithHost, NothingSentWithoutATokenOrWithTheEnvironmentsHome) {
  registerCase c;
  c.host->token = "";
  std::stop_source stop;
  c.clock.onSleep = [&] {
    if (c.sleeps() >= 3) stop.request_stop();
  };
  registerWithHost(c.d, stop.get_token());
  EXPECT_TRUE(c.host->sent.empty());
  EXPECT_TRUE(c.markerGone());

  registerCase e;
  e.d.homeFromEnvironment = true;
  registerWithHost(e.d, {});
  EXPECT_TRUE(e.markerGone());
  EXPECT_TRUE(e.host->sent.empty());
  EXPECT_EQ(e.sleeps(), 0);
}

TEST(RegisterWithHost, OverTheRealProtocolTheHostFilesIt) {
  storeHost s;
  agentFiles f;
  registerCase c;
  c.d.host = hostRegistration(std::make_shared<hostClient>([&] {
    auto o = testing::clientOptions(s.cdir, s.host.port());
    o.listeners = std::make_shared<testing::trustingListeners>();
    return o;
  }()));
  c.d.selfExe = [&]() -> result<std::filesystem::path> { return std::filesystem::path(f.exe); };
  c.d.settingsDir = f.home;
  registerWithHost(c.d, {});
  ASSERT_TRUE(s.store->loadAgentInfo(s.user));
  EXPECT_EQ(s.store->loadAgentInfo(s.user)->Home, f.home);
}

// ---- Whose agent answers.

TEST(AgentAnswers, OnlyTheNamedUsersListenerCounts) {
  httpServer::options o;
  o.bindAddr = "127.0.0.1";
  o.port = 0;
  httpServer srv(o);
  srv.handle("/api/ping", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "tesmora\n"); });
  ASSERT_TRUE(srv.listen());
  std::jthread serve([&](std::stop_token st) { (void)srv.serve(st); });
  std::string me = processUserId(ownPid());
  EXPECT_TRUE(agentAnswers(srv.port(), ""));
  EXPECT_FALSE(agentAnswers(srv.port(), "S-1-5-21-7-1002"));
  auto pids = tcpListenerPids(srv.port());
  // Wine names no owner (pid 0) of a listening socket: nobody's agent
  // answers there, which is the safe side.
  if (pids == std::vector<uint32_t>{0}) {
    EXPECT_FALSE(agentAnswers(srv.port(), me));
    GTEST_SKIP() << "this system's TCP table names no listener's owner";
  }
  ASSERT_EQ(pids, std::vector<uint32_t>{ownPid()}) << me;
  EXPECT_TRUE(agentAnswers(srv.port(), me));
}

}  // namespace
}  // namespace kv
