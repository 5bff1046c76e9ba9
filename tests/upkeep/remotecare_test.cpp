#include "upkeep/remotecare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/quoted.h"
#include "core/account.h"
#include "core/app.h"
#include "tests/core/testutil.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_account.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::fakeAccount;
using test::fakeMac;

std::string resultPath(const std::string& id) { return "/v1/device/commands/" + id + "/result"; }

// A real App paired with a fake Mac, the fake account service as the
// service, and a signed-in token of it.
struct careRig {
  careRig() {
    account.addUser("anna@example.com", "pw");
    token = account.signInElsewhere("anna@example.com");
    agent = std::make_unique<test::runningAgent>(systemClock(), &mac);
  }
  ~careRig() {
    agent.reset();  // its tasks end before the commands' owner goes
  }
  App& app() { return agent->app(); }
  json reportOf(const std::string& id) {
    auto got = account.waitFor(resultPath(id), 1);
    if (got.empty()) return nullptr;
    EXPECT_EQ(got[0].headers.get("Authorization"), "Bearer " + token);
    return got[0].value;
  }

  fakeAccount account;
  kv::testing::envGuard env{{"KELVARA_API", account.base()}};
  fakeMac mac;
  std::string token;
  std::unique_ptr<test::runningAgent> agent;
};

// The agent and its media tools as the commands reach them: results go to
// the account service the rig points at, the rest is what the test sets.
struct fakeSupport final : supportHost, supportMediaTools {
  result<json> report(const std::string& path, const json& body, const std::string& token) override {
    return accountPost(path, body, token);
  }
  std::string hostToken() override {
    std::lock_guard lk(mu);
    return token;
  }
  std::string hostName() override { return name; }
  std::vector<std::string> secrets() override { return saved; }
  void exitProcess(int code) override { exitCode = code; }
  result<void> fetchFFmpeg() override {
    if (!media) return supportMediaToolsNotBuilt().fetchFFmpeg();
    if (fetchFails) return fail("ffmpeg download failed its integrity check");
    return {};
  }
  std::string bundledFFmpeg() override { return media ? "C:\\Users\\anna\\AppData\\Local\\Kelvara\\ffmpeg.exe" : ""; }
  std::string ffmpegPath() override { return media ? "C:\\Program Files\\Kelvara\\ffmpeg.exe" : ""; }

  std::mutex mu;
  std::string token, name;
  std::vector<std::string> saved;
  std::atomic<int> exitCode{-1};
  bool media = false, fetchFails = false;
};

// The commands over a fake agent; the updater is not built unless given.
remoteCare careOver(const std::shared_ptr<fakeSupport>& f, std::shared_ptr<supportUpdater> u = nullptr,
                    remoteCareSettings set = {}) {
  if (!u) u = std::make_shared<supportUpdaterNotBuilt>();
  return remoteCare(f, f, std::move(u), std::make_shared<heartbeatStreamSource>(), std::move(set));
}

// An updater with the one-at-a-time guard, that ends "the process" (records
// it) on its own task after it returned, once beforeExit let it.
class fakeUpdater final : public supportUpdater {
 public:
  result<std::string> beginUpdate(App&, const std::function<void()>& beforeExit) override {
    {
      std::unique_lock lk(mu);
      if (running) return fail("An update is already being prepared");
      running = true;
      ++calls;
      cv.notify_all();
      // Holds the first until a second has been turned away.
      cv.wait_for(lk, 5s, [&] { return turnedAway > 0 || !holdFirst; });
    }
    exits.emplace_back([this, beforeExit] {
      beforeExit();
      std::lock_guard lk(mu);
      reportedBeforeExit = onExit ? onExit() : false;
      exited = true;
    });
    return version;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, holdFirst = false, exited = false, reportedBeforeExit = false;
  int calls = 0, turnedAway = 0;
  std::string version;
  std::function<bool()> onExit;
  std::vector<std::jthread> exits;
};

TEST(RemoteCare, SendLogsSendsTheCleanTailAndTheSummary) {
  careRig r;
  kv::testing::tempDir dir{"care-log"};
  const auto log = dir.path() / "tesmora.log";
  const std::string pairKey = r.app().pairedKey();
  const std::string sealed = r.mac.seal("the Mac's password");
  ASSERT_TRUE(r.app().updateConfig([&](Config& c) { c.accountToken = r.token; }));
  {
    std::ofstream out(log, std::ios::binary);
    std::string line(100, 'x');
    for (int i = 0; out.tellp() < 3 * 1024 * 1024; ++i) out << "line " << i << " " << line << "\n";
    out << "pair key " << pairKey << " token " << r.token << "\n";
    out << "login password=hunter2 sealed " << sealed << " saved Tr0ub4dor&3\n";
    out << "bad bytes \xff\xfe\xc3 end\n";
  }
  auto f = std::make_shared<fakeSupport>();
  f->name = "DESK-PC";
  f->saved = {"Tr0ub4dor&3"};
  remoteCare care = careOver(f, nullptr, {.logs = {{"tesmora.log", log, supportLogMax}}});
  care.runRemoteCommands(r.app(), r.token, {{"logs-1", "send_logs"}});
  json rep = r.reportOf("logs-1");
  ASSERT_TRUE(rep.is_object());
  EXPECT_EQ(rep["ok"], true);
  EXPECT_EQ(rep["output"],
            "Kelvara 1.4.89 on windows/amd64, computer \"Desk\" (DESK-PC), mode offline, paired with \"Studio\", 0 "
            "windows streaming []");
  std::string sent = rep["log"].get<std::string>();
  const std::string head = "===== tesmora.log (last 512 KB) =====\n";
  ASSERT_TRUE(sent.starts_with(head));
  std::string tail = sent.substr(head.size());
  EXPECT_LE(tail.size(), size_t(supportLogMax) + 1);
  EXPECT_GT(tail.size(), size_t(supportLogMax) - 400);
  EXPECT_TRUE(tail.starts_with("line ")) << tail.substr(0, 40);
  EXPECT_NE(tail.find("bad bytes ? end\n"), std::string::npos);
  for (const std::string& secret : {pairKey, r.token, std::string("hunter2"), sealed, std::string("Tr0ub4dor&3")})
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  EXPECT_NE(tail.find("login password=[removed]"), std::string::npos);
}

TEST(RemoteCare, TailFile) {
  kv::testing::tempDir dir{"care-tail"};
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  EXPECT_EQ(tailFile(write("short", "a\nb\n"), 16), "a\nb\n");
  EXPECT_EQ(tailFile(write("cut", "first line\nsecond\nthird\n"), 12), "third\n");
  EXPECT_EQ(tailFile(write("oneline", "abcdefghijklmnop"), 4), "mnop");
  EXPECT_EQ(tailFile(dir.path() / "missing", 16), "");
  EXPECT_EQ(utf8OrMarks("ok \xe2\x82\xac \xff\xff\xff x \xe2\x82 \xf0\x9f\x98\x80"),
            "ok \xe2\x82\xac ? x ? \xf0\x9f\x98\x80");
}

TEST(RemoteCare, IdsThatCannotGoIntoAPathNeverRunOrLeave) {
  careRig r;
  remoteCare care = careOver(std::make_shared<fakeSupport>());
  const std::vector<std::string> bad = {"..", "%2F", "a b", "x\r\nHost: evil",    "a?b",
                                        "",   "a/b", "#x",  std::string(65, 'a'), "\xc3\xa9t\xc3\xa9"};
  json cmds = json::array();
  for (const auto& id : bad) cmds.push_back(json{{"id", id}, {"kind", "send_logs"}});
  cmds.push_back(json{{"id", "ok_id-1"}, {"kind", "no_such_kind"}});
  cmds.push_back(json{{"id", "ok_id-1"}, {"kind", "no_such_kind"}});
  r.account.setCommands(cmds);
  ASSERT_TRUE(r.app().updateConfig([&](Config& c) { c.accountToken = r.token; }));
  // Through the heartbeat, twice: the second answer brings the same ids.
  auto shared = std::shared_ptr<remoteCare>(&care, [](remoteCare*) {});
  accountLink link(accountLink::needs{.support = shared});
  link.heartbeatOnce(r.app());
  json rep = r.reportOf("ok_id-1");
  ASSERT_TRUE(rep.is_object());
  EXPECT_EQ(rep,
            (json{{"ok", false}, {"output", "this Kelvara version (1.4.89) does not know the command no_such_kind"}}));
  link.heartbeatOnce(r.app());
  ASSERT_EQ(r.account.requestsTo("/v1/heartbeat").size(), 2u);
  std::vector<std::string> results;
  for (const auto& q : r.account.requests())
    if (q.path.starts_with("/v1/device/")) results.push_back(q.path);
  EXPECT_EQ(results, std::vector<std::string>{resultPath("ok_id-1")});
  // Nothing odd reached the escaping either.
  EXPECT_EQ(accountPaths::commandResult("a/b?c"), "/v1/device/commands/a%2Fb%3Fc/result");
}

TEST(RemoteCare, KindsAndTheirReports) {
  careRig r;
  auto updater = std::make_shared<fakeUpdater>();
  auto f = std::make_shared<fakeSupport>();
  f->media = true;
  std::atomic<int>& exitCode = f->exitCode;
  remoteCare care = careOver(f, updater, {.restartDelay = 0ms});
  auto run = [&](const std::string& id, const std::string& kind) {
    care.runRemoteCommand(r.app(), r.token, id, kind);
    return r.reportOf(id);
  };

  EXPECT_EQ(run("u1", "update_app"), (json{{"ok", true}, {"output", "update: no newer version: 1.4.89 is current"}}));
  EXPECT_EQ(
      run("r1", "restart_app"),
      (json{{"ok", false}, {"output", "restart: nothing would start Kelvara again on this computer; not restarted"}}));
  EXPECT_EQ(exitCode, -1);
  EXPECT_EQ(run("f1", "repair_ffmpeg"),
            (json{{"ok", true},
                  {"output",
                   "video tools downloaded and checked again: C:\\Users\\anna\\AppData\\Local\\Kelvara\\"
                   "ffmpeg.exe; streams use C:\\Program Files\\Kelvara\\ffmpeg.exe"}}));
  f->fetchFails = true;
  EXPECT_EQ(run("f2", "repair_ffmpeg"),
            (json{{"ok", false}, {"output", "video tools: ffmpeg download failed its integrity check"}}));

  // With the SYSTEM part: reported first, then the end with code 3.
  {
    std::lock_guard lk(f->mu);
    f->token = std::string(64, 'a');
  }
  EXPECT_EQ(run("r2", "restart_app"), (json{{"ok", true}, {"output", "restarting Kelvara 1.4.89"}}));
  EXPECT_EQ(exitCode, 3);
}

TEST(RemoteCare, TwoUpdatesAtOnceAndTheReportGoesBeforeTheEnd) {
  careRig r;
  auto updater = std::make_shared<fakeUpdater>();
  updater->version = "1.5.0";
  updater->holdFirst = true;
  updater->onExit = [&] { return !r.account.requestsTo(resultPath("up-a")).empty(); };
  remoteCare care = careOver(std::make_shared<fakeSupport>(), updater);
  std::jthread first([&] { care.runRemoteCommand(r.app(), r.token, "up-a", "update_app"); });
  {
    std::unique_lock lk(updater->mu);
    ASSERT_TRUE(updater->cv.wait_for(lk, 5s, [&] { return updater->calls == 1; }));
  }
  care.runRemoteCommand(r.app(), r.token, "up-b", "update_app");
  EXPECT_EQ(r.reportOf("up-b"), (json{{"ok", false}, {"output", "update: An update is already being prepared"}}));
  {
    std::lock_guard lk(updater->mu);
    updater->turnedAway = 1;
    updater->cv.notify_all();
  }
  first.join();
  EXPECT_EQ(r.reportOf("up-a"), (json{{"ok", true}, {"output", "update: 1.5.0"}}));
  updater->exits.clear();  // joins
  EXPECT_TRUE(updater->exited);
  EXPECT_TRUE(updater->reportedBeforeExit);
}

TEST(RemoteCare, CleanLog) {
  struct {
    std::string in, want;
  } cases[] = {
      {"mount Work as anna password=hunter2 ok", "mount Work as anna password=[removed] ok"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [removed]"},
      {"pairing code 7KQ2MX9P offered", "pairing code [removed] offered"},
      {"token: \"a b c\" next", "token: [removed] next"},
      {"sealed Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA== end", "sealed [removed] end"},
      {"key 5e777777777777777777777777777777777777777777777777777777777777777 ", "key [removed] "},
      {"the keyboard helper started; passing through", "the keyboard helper started; passing through"},
      {"mode lan, 3 disks, C:\\Users\\anna\\AppData\\Local\\Kelvara",
       "mode lan, 3 disks, C:\\Users\\anna\\AppData\\Local\\Kelvara"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLog(c.in, {}), c.want) << c.in;
  EXPECT_EQ(cleanLog("saved s3cret! here", {"s3cret!"}), "saved [removed] here");
}

// The support summary's names are quoted as the log quotes them.
TEST(RemoteCare, QuotedText) {
  EXPECT_EQ(logQuoted("Desk \"A\"\\\n\x01"), "\"Desk \\\"A\\\"\\\\\\n\\x01\"");
  EXPECT_EQ(logQuoted("Büro"), "\"Büro\"");
  EXPECT_EQ(logQuoted(std::string_view("\t\r\x7f\x1f\0", 5)), "\"\\t\\r\\x7f\\x1f\\x00\"");
}

}  // namespace
}  // namespace kv
