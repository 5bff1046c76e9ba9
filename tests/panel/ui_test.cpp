// The control-panel server over loopback: its filter, route table, action
// rules and handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http.h"
#include "core/config.h"
#include "panel/pagefiles.h"
#include "tests/panel/panel_rig.h"
#include "tests/support/app_access.h"

using namespace kv;
using namespace kv::panelrig;
using namespace std::chrono_literals;

namespace {

// One request written as raw bytes (to send Host values a client would not).
std::string raw(uint16_t port, const std::string& bytes) { return kv::testing::rawExchange(port, bytes, 5s); }

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

httpHeaders tesmora(const std::string& v = "1") {
  httpHeaders h;
  h.set("X-Tesmora", v);
  return h;
}

}  // namespace

TEST(PanelServer, HostRuleOnEveryRoute) {
  rig t;
  t.start();
  struct {
    const char* host;  // nullptr: no Host header at all
    bool ok;
  } cases[] = {
      {"127.0.0.1:47801", true},  {"localhost:1", true},  {"127.0.0.1:", true}, {"127.0.0.1", false},
      {"Localhost:47801", false}, {"[::1]:47801", false}, {"evil:80", false},   {nullptr, false},
  };
  for (auto& c : cases) {
    for (auto* path : {"/api/ping", "/api/status", "/", "/nowhere"}) {
      std::string req = std::string("GET ") + path + " HTTP/1.1\r\n";
      if (c.host) req += std::string("Host: ") + c.host + "\r\n";
      req += "Connection: close\r\n\r\n";
      std::string reply = raw(t.port(), req);
      std::string want = c.ok ? (std::string(path) == "/nowhere" ? "HTTP/1.1 404" : "HTTP/1.1 200") : "HTTP/1.1 403";
      EXPECT_EQ(statusLine(reply).substr(0, 12), want) << (c.host ? c.host : "(none)") << " " << path;
      if (!c.ok) {
        EXPECT_TRUE(reply.ends_with("\r\n\r\nforbidden\n")) << reply;
      }
    }
  }
}

TEST(PanelServer, ExactPathsAndHeaders) {
  rig t;
  t.start();
  auto page = t.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  std::string csp = page.headers.get("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("img-src 'self' data:"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_EQ(csp, std::string(pageSecurityPolicy()));
  EXPECT_NE(page.body.find("<title>Kelvara</title>"), std::string::npos);

  struct {
    const char* path;
    const char* type;
  } assets[] = {{"/logo.png", "image/png"}, {"/xterm.js", "text/javascript"}, {"/xterm.css", "text/css"}};
  for (auto& a : assets) {
    for (auto* m : {"GET", "POST"}) {
      auto r = t.call(m, a.path);
      EXPECT_EQ(r.status, 200) << a.path;
      EXPECT_EQ(r.headers.get("Content-Type"), a.type) << a.path;
      EXPECT_EQ(r.headers.get("Cache-Control"), "max-age=86400") << a.path;
      EXPECT_GT(r.body.size(), 1000u) << a.path;
    }
  }

  for (auto* p : {"/index.html", "/api/ping/", "/api/remote/desktopdock", "/api/status/x", "/logo.png/"}) {
    auto r = t.call("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n") << p;
  }

  for (auto* m : {"GET", "POST", "DELETE"}) {
    auto r = t.call(m, "/api/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tesmora");
  }
  auto st = t.call("POST", "/api/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.headers.get("Content-Type"), "application/json; charset=utf-8");

  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  // Nothing invites other origins in, and no answer may be framed.
  for (auto* p : {"/", "/api/status", "/api/ping", "/nowhere", "/logo.png"}) {
    auto r = t.call("GET", p);
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << p;
    EXPECT_NE(r.headers.get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << p;
    for (auto& [k, v] : r.headers.all()) EXPECT_FALSE(k.starts_with("Access-Control-")) << p << " " << k;
  }
}

TEST(PanelServer, ActionRules) {
  rig t;
  t.start();
  struct {
    const char* method;
    const char* header;  // "" sends none
    int status;
  } cases[] = {{"GET", "1", 403}, {"POST", "", 403}, {"POST", "true", 403}, {"PUT", "1", 403}, {"POST", "1", 200}};
  for (auto& c : cases) {
    httpHeaders h;
    if (*c.header) h.set("X-Tesmora", c.header);
    auto r = t.call(c.method, "/api/pair/start", "{}", h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.header;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    } else {
      EXPECT_EQ(r.body, "{\"msg\":\"\",\"ok\":true}\n");
    }
  }
  // The routes that keep the rule without the wrapper.
  for (auto* p : {"/api/term/open", "/api/send", "/api/remote/sendfile", "/api/clip/image"}) {
    EXPECT_EQ(t.call("GET", p, "", tesmora()).status, 403) << p;
    EXPECT_EQ(t.call("POST", p, "{}").status, 403) << p;
    auto r = t.call("POST", p, "{}", tesmora());
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(*parseJSON(r.body), failMsg(notAvailableYet)) << p;
  }
}

TEST(PanelServer, PairingCodeOffered) {
  rig t;
  t.start();
  EXPECT_EQ(t.act("/api/pair/cancel"), okMsg(""));  // nothing to cancel: no change
  EXPECT_EQ(t.status()["pairCode"], "");
  EXPECT_EQ(t.act("/api/pair/start"), okMsg(""));
  json s = t.status();
  std::string code = s["pairCode"];
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(s["pairSecs"], 600);
  {
    std::lock_guard lk(inside(*t.app).mu);
    EXPECT_EQ(inside(*t.app).pairCode, code.substr(0, 4) + code.substr(5));
    EXPECT_EQ(inside(*t.app).pairFails, 0);
  }
  t.clock.advance(599s);
  EXPECT_EQ(t.status()["pairSecs"], 1);
  EXPECT_EQ(t.act("/api/pair/cancel"), okMsg(""));
  EXPECT_EQ(t.status()["pairCode"], "");

  EXPECT_EQ(t.act("/api/pair/join", {{"code", "abc"}}), failMsg("The code must be 8 characters"));
}

TEST(PanelServer, Password) {
  rig t;
  t.start();
  std::string big = R"({"user":"anna","password":")" + std::string(70 * 1024, 'p') + R"("})";
  auto r = t.call("POST", "/api/password", big, tesmora());
  EXPECT_EQ(*parseJSON(r.body), failMsg("User name and password are required"));
  EXPECT_EQ(t.act("/api/password", {{"user", "   "}, {"password", "pw"}}),
            failMsg("User name and password are required"));
  EXPECT_EQ(t.act("/api/password", {{"user", "anna"}}), failMsg("User name and password are required"));
  EXPECT_TRUE(t.host->secrets.empty());

  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).authFailed = true;
    inside(*t.app).fails = 3;
    inside(*t.app).retryAfter = t.clock.now() + 100s;
  }
  EXPECT_EQ(t.act("/api/password", {{"user", "  anna \t"}, {"password", " secret "}}),
            okMsg("Saved. Connecting disks"));
  EXPECT_EQ(t.host->secrets, std::vector<std::string>{" secret "});
  {
    std::lock_guard lk(inside(*t.app).mu);
    EXPECT_EQ(inside(*t.app).cfg.loginUser, "anna");
    EXPECT_EQ(inside(*t.app).secret, " secret ");
    EXPECT_FALSE(inside(*t.app).authFailed);
    EXPECT_EQ(inside(*t.app).fails, 0);
    EXPECT_EQ(inside(*t.app).retryAfter, steadyTime{});
  }
  EXPECT_TRUE(inside(*t.app).kick.tryTake());  // the main loop was kicked
  auto saved = readFile(t.home / "config.json", 1 << 20);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"loginUser\": \"anna\""), std::string::npos) << *saved;

  rig u;
  u.host->saveErr = diskFullText;
  u.start();
  EXPECT_EQ(u.act("/api/password", {{"user", "a"}, {"password", "b"}}), failMsg(diskFullText));
}

TEST(PanelServer, Unpair) {
  Peer mac;
  mac.id = "mac0123456789abc";
  mac.name = "Studio";
  mac.os = "darwin";
  mac.hosts = {"192.168.1.5"};
  mac.shares = {Share{"Macintosh HD", "/", "Macintosh HD"}};
  rig t(mac);
  t.drv->addMount(Mount{"192.168.1.5", "Macintosh HD", "Z:"});
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).cfg.loginUser = "anna";
    inside(*t.app).secret = "pw";
    inside(*t.app).addr = "192.168.1.5";
    inside(*t.app).mode = "lan";
    inside(*t.app).authFailed = true;
    inside(*t.app).mounts = {MountState{"Macintosh HD", "Macintosh HD", "Z:", true, ""}};
  }
  t.start();
  EXPECT_EQ(t.act("/api/unpair"), okMsg("Unpaired"));
  auto un = t.drv->callsOf("unmount");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_TRUE(un[0].force);
  EXPECT_EQ(t.host->secrets, std::vector<std::string>{""});
  {
    std::lock_guard lk(inside(*t.app).mu);
    EXPECT_FALSE(inside(*t.app).cfg.peer);
    EXPECT_EQ(inside(*t.app).cfg.pairKey, "");
    EXPECT_EQ(inside(*t.app).cfg.loginUser, "");
    EXPECT_EQ(inside(*t.app).secret, "");
    EXPECT_EQ(inside(*t.app).addr, "");
    EXPECT_EQ(inside(*t.app).mode, "offline");
    EXPECT_FALSE(inside(*t.app).authFailed);
    EXPECT_TRUE(inside(*t.app).mounts.empty());
  }
  auto saved = readFile(t.home / "config.json", 1 << 20);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("\"peer\""), std::string::npos) << *saved;
  EXPECT_EQ(saved->find("pairKey"), std::string::npos) << *saved;
}

// A save that fails reaches the user: a folder where config.json's
// temporary file goes makes every save fail, and each action that saves
// answers with the save's own error instead of a success.
TEST(PanelServer, FailedSaveReachesTheUser) {
  Peer mac;
  mac.id = "mac0123456789abc";
  mac.os = "darwin";
  mac.hosts = {"192.168.1.5"};
  rig t(mac);
  std::filesystem::create_directories(t.home / "config.json.tmp");
  auto expected = Config{}.save();
  ASSERT_FALSE(expected);
  t.start();
  struct {
    const char* route;
    json values;
  } cases[] = {
      {"/api/password", {{"user", "anna"}, {"password", "pw"}}},
      {"/api/mount", json::object()},
      {"/api/unmount", json::object()},
      {"/api/gamemode", {{"on", "1"}}},
      {"/api/device/name", {{"name", "Office"}}},
      {"/api/remote/settings", {{"clip", "0"}}},
      {"/api/unpair", json::object()},
  };
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).secret = "old pw";
  }
  for (const auto& c : cases) EXPECT_EQ(t.act(c.route, c.values), failMsg(expected.error().msg)) << c.route;
  EXPECT_EQ(expected.error().msg, notSavedText) << "never a path";
  // Everything keeps what is stored: the name, the remote settings, the
  // pairing, and the password file goes back to the one stored with them.
  const appSnapshot now = t.app->snapshot();
  EXPECT_EQ(now.cfg.deviceName, "Desk");
  EXPECT_TRUE(now.cfg.clipSync);
  EXPECT_TRUE(now.cfg.peer);
  EXPECT_EQ(now.cfg.loginUser, "");
  EXPECT_EQ(t.host->secrets, (std::vector<std::string>{"pw", "old pw"}));
  std::lock_guard lk(inside(*t.app).mu);
  EXPECT_EQ(inside(*t.app).secret, "old pw");
}

TEST(PanelServer, MountSwitches) {
  Peer mac;
  mac.id = "mac0123456789abc";
  mac.hosts = {"192.168.1.5"};
  mac.shares = {Share{"Data", "", "Data"}};
  rig t(mac);
  t.drv->addMount(Mount{"192.168.1.5", "Data", "Y:"});
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).cfg.autoMount = false;
    inside(*t.app).fails = 4;
    inside(*t.app).retryAfter = t.clock.now() + 60s;
  }
  t.start();
  EXPECT_EQ(t.act("/api/mount"), okMsg(""));
  {
    std::lock_guard lk(inside(*t.app).mu);
    EXPECT_TRUE(inside(*t.app).cfg.autoMount);
    EXPECT_EQ(inside(*t.app).fails, 0);
    EXPECT_EQ(inside(*t.app).retryAfter, steadyTime{});
  }
  EXPECT_TRUE(inside(*t.app).kick.tryTake());
  EXPECT_EQ(t.act("/api/unmount"), okMsg(""));
  {
    std::lock_guard lk(inside(*t.app).mu);
    EXPECT_FALSE(inside(*t.app).cfg.autoMount);
  }
  auto un = t.drv->callsOf("unmount");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_FALSE(un[0].force);
  EXPECT_TRUE(inside(*t.app).kick.tryTake());
}

TEST(PanelServer, SettingsSwitches) {
  rig t;
  t.apps->gameOn = true;
  t.start();
  // Only "1" means on.
  EXPECT_EQ(t.act("/api/autostart", {{"on", "true"}}), okMsg(""));
  EXPECT_EQ(t.act("/api/autostart", {{"on", "1"}}), okMsg(""));
  EXPECT_EQ(t.upkeep->autostartSets, (std::vector<bool>{false, true}));

  EXPECT_EQ(t.act("/api/gamemode", {{"on", "1"}}), okMsg(""));
  EXPECT_EQ(t.apps->gameLeaves, 0);
  EXPECT_EQ(t.act("/api/gamemode", {{"on", "0"}}), okMsg(""));
  EXPECT_EQ(t.apps->gameLeaves, 1);
  {
    std::lock_guard lk(t.apps->mu);
    t.apps->gameOn = false;
  }
  EXPECT_EQ(t.act("/api/gamemode", {}), okMsg(""));
  EXPECT_EQ(t.apps->gameLeaves, 1);  // nothing to leave
  std::lock_guard lk(inside(*t.app).mu);
  EXPECT_FALSE(inside(*t.app).cfg.pauseWhileGaming);
}

TEST(PanelServer, SharingSetupMessages) {
  rig t;
  t.upkeep->setupAnswer = "Disks are now shared.";
  t.drv->setLocalShares({Share{"WIN-C", "C:\\", "C:"}});
  t.start();
  EXPECT_EQ(t.status()["setup"]["shares"].size(), 1u);  // fills the cache
  t.drv->setLocalShares({Share{"WIN-C", "C:\\", "C:"}, Share{"WIN-D", "D:\\", "D:"}});
  EXPECT_EQ(t.act("/api/setup"), okMsg("Disks are now shared."));
  json s = t.status();
  EXPECT_EQ(s["setup"]["msg"], "Disks are now shared.");
  EXPECT_EQ(s["setup"]["shares"].size(), 2u);  // the cache was dropped
  EXPECT_EQ(t.act("/api/unsetup"), failMsg(notAvailableYet));
  EXPECT_EQ(t.status()["setup"]["msg"], std::string("Error: ") + notAvailableYet);
}

TEST(PanelServer, LaterSubsystemsAnswerNotYet) {
  rig t;
  t.nb = panelNeighbours{};  // the not-built neighbours themselves
  t.nb.host = t.host;
  t.start();
  for (auto* p : {"/api/update", "/api/uninstall", "/api/files/reveal"})
    EXPECT_EQ(t.act(p), failMsg(notAvailableYet)) << p;
  EXPECT_EQ(t.act("/api/update/peek"), okMsg(""));
  EXPECT_EQ(t.act("/api/files/received"), okMsg("null"));
  EXPECT_EQ(t.act("/api/clip/history"), okMsg("[]"));
}

TEST(PanelServer, ClipboardCopy) {
  rig t;
  t.bridge->clips[42] = "hello";
  t.start();
  for (auto* id : {"7", "", "x42", "42.0"})
    EXPECT_EQ(t.act("/api/clip/copy", {{"id", id}}), failMsg("not found")) << id;
  EXPECT_EQ(t.act("/api/clip/copy", {{"id", "42"}}), okMsg("Copied"));
  EXPECT_EQ(t.act("/api/clip/copy", {{"id", "+42"}}), okMsg("Copied"));
  EXPECT_EQ(t.bridge->clipWrites, (std::vector<std::string>{"hello", "hello"}));
  std::lock_guard lk(t.bridge->mu);
  EXPECT_EQ(t.bridge->clipLast, "hello");
}

TEST(PanelServer, DebugLinkCap) {
  rig t;
  t.start();
  EXPECT_EQ(t.call("POST", "/api/debug/link?limit=5").status, 403);
  struct {
    const char* method;
    const char* query;
    long long want;
  } cases[] = {
      {"POST", "limit=3000", 3000},
      {"GET", "limit=7", 3000},  // only POST stores
      {"POST", "limit=-5", 0},
      {"POST", "limit=2500&limit=9", 2500},
      {"POST", "", 2500},
      {"POST", "limit=abc", 0},
      {"POST", "limit=99999999999999999999", 9223372036854775807LL},
      {"PUT", "limit=1", 9223372036854775807LL},
  };
  for (auto& c : cases) {
    auto r = t.call(c.method, std::string("/api/debug/link?") + c.query, "", tesmora());
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(*parseJSON(r.body), (json{{"budget", 8000}, {"limit", c.want}})) << c.method << " " << c.query;
  }
}

TEST(PanelServer, SetupJobRunsOnce) {
  rig t;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::atomic<bool> fails{true};
  t.upkeep->everything = [&]() -> result<std::string> {
    runs++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    release = false;
    if (fails) return fail("Administrator permission was not granted");
    return std::string("This PC is fully set up (test copy).");
  };
  t.upkeep->step = "Downloading the video component";
  t.upkeep->approved = true;
  t.start();
  EXPECT_FALSE(t.status().contains("setupRun"));

  EXPECT_EQ(t.act("/api/setup/all"), okMsg("started"));
  EXPECT_EQ(t.act("/api/setup/all"), okMsg("started"));
  json run = t.status()["setupRun"];
  EXPECT_EQ(run, (json{{"running", true},
                       {"approved", true},
                       {"done", false},
                       {"step", "Downloading the video component"},
                       {"stepN", 0},
                       {"stepOf", 9}}));
  auto finish = [&] {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    test::eventually([&] { return t.status()["setupRun"]["running"] != true; });
  };
  finish();
  EXPECT_EQ(runs, 1);
  run = t.status()["setupRun"];
  EXPECT_EQ(run, (json{{"running", false},
                       {"approved", false},
                       {"done", true},
                       {"step", "Downloading the video component"},
                       {"stepN", 0},
                       {"stepOf", 9},
                       {"err", "Administrator permission was not granted"}}));
  EXPECT_EQ(t.status()["setupRun"]["err"], "Administrator permission was not granted");  // kept

  t.app->setFirstSetup(true);
  fails = false;
  EXPECT_EQ(t.act("/api/setup/all"), okMsg("started"));
  EXPECT_FALSE(t.status()["setupRun"].contains("err"));  // a new job starts over
  finish();
  EXPECT_EQ(runs, 2);
  run = t.status()["setupRun"];
  EXPECT_EQ(run["msg"], "This PC is fully set up (test copy).");
  EXPECT_FALSE(run.contains("err"));
  EXPECT_FALSE(t.app->snapshot().firstSetup);

  t.app->setFirstSetup(true);
  EXPECT_EQ(t.status()["firstSetup"], true);
  EXPECT_EQ(t.act("/api/setup/later"), okMsg(""));
  EXPECT_FALSE(t.status().contains("firstSetup"));
}

TEST(PanelServer, SlowRouteDoesNotHoldUpStatus) {
  rig t;
  doneLatch release;
  std::atomic<bool> inside{false};
  t.upkeep->update = [&]() -> result<std::string> {
    inside = true;
    release.wait(std::chrono::seconds(30));  // like a request to the Mac that waits its 40 s
    return std::string("1.4.90");
  };
  t.start();
  std::jthread slow([&] { EXPECT_EQ(t.act("/api/update"), okMsg("1.4.90")); });
  ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
  // The slow action holds neither the server nor the App lock.
  for (int i = 0; i < 5; i++) {
    auto s = t.call("GET", "/api/status");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(t.act("/api/pair/cancel"), okMsg(""));
  }
  EXPECT_FALSE(release.closed());  // all of the above ran while it waited
  release.close();
}

TEST(PanelServer, AnUpdateSaysOnceItsAnswerIsOut) {
  rig t;
  std::string next;
  t.upkeep->update = [&]() -> result<std::string> {
    if (next == "fail") return fail("The update package failed the integrity check");
    return next;
  };
  t.start();
  // Nothing newer, or a failure: the process goes on, nobody is told.
  EXPECT_EQ(t.act("/api/update"), okMsg(""));
  next = "fail";
  EXPECT_FALSE(t.act("/api/update")["ok"].get<bool>());
  next = "1.4.90";
  EXPECT_EQ(t.act("/api/update"), okMsg("1.4.90"));
  ASSERT_TRUE(test::eventually([&] { return t.upkeep->updateAnswers.load() > 0; }));
  EXPECT_EQ(t.upkeep->updateAnswers.load(), 1);
}

TEST(PanelServer, QuitLeavesMarkerAndExits) {
  rig t;
  t.start();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(t.act("/api/quit"), okMsg(""));
  EXPECT_TRUE(std::filesystem::exists(t.home / "stopped"));
  EXPECT_EQ(*readFile(t.home / "stopped", 16), "1");
  for (int i = 0; i < 3000; i++) {
    {
      std::lock_guard lk(t.host->mu);
      if (!t.host->exits.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto waited = std::chrono::steady_clock::now() - before;
  std::lock_guard lk(t.host->mu);
  EXPECT_EQ(t.host->exits, std::vector<int>{0});
  EXPECT_GE(waited, 290ms);
}

TEST(PanelServerDeathTest, QuitEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rig t;
        t.nb.host = std::make_shared<systemPanelHost>();
        t.start();
        t.act("/api/quit");
        std::this_thread::sleep_for(10s);
        std::_Exit(7);  // not reached when the quit worked
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PanelServer, PortTakenFailsAtOnce) {
  rig t;
  t.start();
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).uiPort = t.port();
  }
  auto r = serveUI(*t.app, t.nb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("listen"), std::string::npos) << r.error().msg;
}
