// The remote-feature routes against a fake Mac on loopback: what each route
// sends, what it makes of the Mac's answers, and the texts for the cases
// where the Mac cannot be asked.
#include <gtest/gtest.h>

#include "base/files.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "panel/devicecontrol.h"
#include "panel/remote_ui.h"
#include "tests/panel/panel_rig.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"

using namespace kv;
using namespace kv::panelrig;
using namespace std::chrono_literals;
using kv::test::fakeMac;

namespace {

const std::string notPaired = "No paired computer";
const std::string cantReach = "Can’t reach the other computer right now";
const std::string notReady = "The Mac connection isn’t ready";

httpResponse jsonAnswer(std::string body) { return httpResponse::jsonText(200, std::move(body)); }

// Shows every window but the ones the test says are open already.
struct fakeViewer : macViewerService {
  std::mutex mu;
  std::vector<std::vector<std::string>> opened;  // id, title, app, icon
  std::map<std::string, std::string> errors;     // by id
  result<void> openMacWindow(const std::string& id, const std::string& title, const std::string& app,
                             const std::string& icon) override {
    std::lock_guard lk(mu);
    opened.push_back({id, title, app, icon});
    if (auto it = errors.find(id); it != errors.end()) return fail(it->second);
    return {};
  }
};

// A panel server whose App is paired with a fake Mac that answers at once.
struct remoteRig {
  rig t;
  fakeMac mac{fakeMac::with(t.clock)};
  std::shared_ptr<fakeViewer> viewer = std::make_shared<fakeViewer>();

  explicit remoteRig(bool paired = true) {
    if (paired) pair();
    t.nb.macViewer = viewer;
  }
  ~remoteRig() {
    if (t.srv) t.srv->stop();
    inside(*t.app).msgTasks.wait();
    t.stopAll();  // the neighbours' tasks use this rig's fields
  }

  void pair() {
    std::lock_guard lk(inside(*t.app).mu);
    mac.pair(inside(*t.app).cfg);
    inside(*t.app).addr = "127.0.0.1";
    inside(*t.app).mode = "lan";
  }
  // The Mac is heard only through its own polls.
  void oneWay() {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).oneWay = true;
  }
  void start() { t.start(); }
  json act(const std::string& path, const json& values = json::object()) { return t.act(path, values); }
  std::vector<fakeMac::message> sent() { return mac.received(); }
  std::vector<peerMsg> outbox() {
    std::lock_guard lk(inside(*t.app).mu);
    return inside(*t.app).outbox;
  }
  std::string appSet() { return t.nb.remoteState->appSet(); }
  void setAppSet(std::string s) {
    t.nb.remoteState->editAppSet([&s](std::string& set) { set = std::move(s); });
  }
  std::string remoteMsg() { return t.nb.remoteState->read().msg; }
  int asks() {
    std::lock_guard lk(t.sysHost->mu);
    return t.sysHost->asks;
  }
};

std::vector<std::string> kinds(const std::vector<fakeMac::message>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(m.kind);
  return out;
}

}  // namespace

TEST(RemoteRoutes, RegisteredInTheirOrder) {
  remoteRig r;
  std::vector<std::string> routes;
  remoteUI(*r.t.app, r.t.nb).registerRoutes([&](const std::string& route, actionHandler) { routes.push_back(route); });
  EXPECT_EQ(routes, (std::vector<std::string>{"/api/device/resources",
                                              "/api/remote/appaction",
                                              "/api/tray/open",
                                              "/api/notices",
                                              "/api/notices/pending",
                                              "/api/tray",
                                              "/api/task/startup",
                                              "/api/task/startup/set",
                                              "/api/task/services",
                                              "/api/task/services/open",
                                              "/api/device/audio",
                                              "/api/device/close",
                                              "/api/remote/spotlight",
                                              "/api/remote/spotlight/sync",
                                              "/api/remote/spotlight/progress",
                                              "/api/remote/startapps",
                                              "/api/remote/launch",
                                              "/api/remote/apps",
                                              "/api/doctor",
                                              "/api/doctor/fix",
                                              "/api/recent",
                                              "/api/remote/appicon",
                                              "/api/remote/mac-windows",
                                              "/api/remote/mac-apps",
                                              "/api/remote/mac-app/open",
                                              "/api/remote/mac-window/open",
                                              "/api/remote/mac-window/permission",
                                              "/api/remote/app",
                                              "/api/remote/center",
                                              "/api/remote/connect",
                                              "/api/remote/disconnect",
                                              "/api/remote/install",
                                              "/api/remote/power",
                                              "/api/remote/wake",
                                              "/api/remote/admin",
                                              "/api/device/name",
                                              "/api/remote/settings"}));
}

// Routes that are one message to the Mac: the kind and values it gets and
// the message the page is given.
TEST(RemoteRoutes, EachRouteAsksTheMacOnce) {
  struct row {
    const char* route;
    json posted;
    const char* kind;
    json values;        // what the Mac must receive
    std::string reply;  // the Mac's answer
    json want;
  } rows[] = {
      {"/api/tray", json::object(), "trayApps", json::object(), R"([{"exe":"x.exe"}])", okMsg(R"([{"exe":"x.exe"}])")},
      {"/api/task/startup", json::object(), "taskStartup", json::object(), "[]", okMsg("[]")},
      {"/api/task/startup/set",
       {{"name", "Steam"}, {"source", "user"}, {"on", "0"}},
       "taskStartupSet",
       {{"name", "Steam"}, {"on", "0"}, {"source", "user"}},
       R"({"ok":true})",
       okMsg(R"({"ok":true})")},
      {"/api/task/services", json::object(), "taskServices", json::object(), "[1]", okMsg("[1]")},
      {"/api/task/services/open", json::object(), "taskServicesOpen", json::object(), "{}", okMsg("{}")},
      {"/api/device/audio",
       {{"action", "mute"}},
       "deviceAudio",
       {{"action", "mute"}},
       R"({"volume":10})",
       okMsg(R"({"volume":10})")},
      {"/api/device/close", {{"pid", "42"}}, "deviceCloseApp", {{"pid", "42"}}, R"({"ok":true})", okMsg("")},
      {"/api/remote/startapps", json::object(), "startapps", json::object(), " [{\"name\":\"A\"}]\n",
       okMsg(R"([{"name":"A"}])")},
      {"/api/remote/power", {{"action", "sleep"}}, "power", {{"action", "sleep"}}, "{}", okMsg("Command sent")},
      {"/api/remote/appaction",
       {{"exe", "Chrome.EXE"}, {"action", "restart"}},
       "appAction",
       {{"exe", "chrome.exe"}, {"action", "restart"}},
       R"({"msg":"Restarting"})",
       okMsg("Restarting")},
      {"/api/remote/appaction",
       {{"exe", "a.exe"}, {"action", "kill"}},
       "appAction",
       {{"exe", "a.exe"}, {"action", "kill"}},
       "not json",
       okMsg("")},
      {"/api/remote/launch",
       {{"id", "App.Id"}},
       "launch",
       {{"id", "App.Id"}},
       R"({"exe":""})",
       okMsg("Started, but its window hasn’t appeared yet")},
      {"/api/remote/appicon",
       {{"exe", "a.exe"}, {"id", ""}},
       "icon",
       {{"exe", "a.exe"}, {"id", ""}},
       R"({"png":"iVBOR"})",
       okMsg("iVBOR")},
      {"/api/remote/mac-apps",
       {{"full", "yes"}},
       "macApps",
       {{"full", "0"}},
       "{}",
       failMsg("Couldn’t verify the Mac app list")},
  };
  for (auto& row : rows) {
    remoteRig r;
    std::string reply = row.reply;
    r.mac.onMsg(row.kind, [reply](auto&, auto&) { return jsonAnswer(reply); });
    r.start();
    EXPECT_EQ(r.act(row.route, row.posted), row.want) << row.route;
    auto got = r.sent();
    ASSERT_EQ(got.size(), 1u) << row.route;
    EXPECT_EQ(got[0].kind, row.kind);
    EXPECT_TRUE(got[0].valid) << row.route;
    EXPECT_EQ(got[0].values, row.values) << row.route;
  }
}

TEST(RemoteRoutes, TheMacsRefusalIsTheError) {
  remoteRig r;
  r.mac.onMsg("", [](auto&, auto&) { return httpResponse::text(500, "  Access is denied\n"); });
  r.start();
  for (auto* route :
       {"/api/tray", "/api/device/audio", "/api/device/close", "/api/remote/appaction", "/api/remote/power"})
    EXPECT_EQ(r.act(route, {{"action", "lock"}}), failMsg("Access is denied")) << route;
  // Routes with a text of their own.
  EXPECT_EQ(r.act("/api/remote/startapps"), failMsg("Couldn’t get the list"));
  EXPECT_EQ(r.act("/api/remote/apps"), failMsg("Couldn’t get the list"));
  EXPECT_EQ(r.act("/api/remote/launch", {{"id", "x"}}), failMsg("Couldn’t start"));
}

TEST(RemoteRoutes, NotPaired) {
  remoteRig r(false);
  r.start();
  struct row {
    const char* route;
    json posted;
    std::string want;
  } rows[] = {
      {"/api/device/resources", {}, notPaired},
      {"/api/remote/appaction", {{"exe", "a.exe"}, {"action", "close"}}, notPaired},
      {"/api/tray/open", {{"exe", "a.exe"}}, notPaired},
      {"/api/notices", {}, notPaired},
      {"/api/tray", {}, notPaired},
      {"/api/task/startup", {}, notPaired},
      {"/api/task/startup/set", {}, notPaired},
      {"/api/task/services", {}, notPaired},
      {"/api/task/services/open", {}, notPaired},
      {"/api/device/audio", {}, notPaired},
      {"/api/device/close", {}, notPaired},
      {"/api/remote/spotlight", {{"id", "x"}}, notPaired},
      {"/api/remote/startapps", {}, "Couldn’t get the list"},
      {"/api/remote/launch", {{"id", "x"}}, "Couldn’t start"},
      {"/api/remote/apps", {}, "Couldn’t get the list"},
      {"/api/remote/app", {{"app", "*"}}, "Couldn’t get the list"},
      {"/api/remote/appicon", {{"exe", "a.exe"}}, notPaired},
      {"/api/remote/mac-windows", {}, notReady},
      {"/api/remote/mac-apps", {{"full", "1"}}, notReady},
      {"/api/remote/mac-app/open", {{"path", "/Applications/Notes.app"}}, notReady},
      {"/api/remote/power", {{"action", "lock"}}, notPaired},
      {"/api/remote/wake",
       {},
       "The other computer’s network adapter address isn’t known yet (it needs to be seen online once)"},
  };
  for (auto& row : rows) EXPECT_EQ(r.act(row.route, row.posted), failMsg(row.want)) << row.route;
  EXPECT_TRUE(r.sent().empty());

  // Settings are this PC's own, and pcScreen only tells the Mac.
  EXPECT_EQ(r.act("/api/remote/settings", {{"clip", "0"}}), okMsg(""));
  EXPECT_EQ(r.act("/api/remote/settings", {{"pcScreen", "1"}}), failMsg(notPaired));

  r.setAppSet("chrome.exe");
  auto st = r.t.status()["remote"];
  EXPECT_EQ(st["appSet"], "");
  EXPECT_EQ(st["canWake"], false);
  EXPECT_EQ(st["peerHost"], false);
}

// With the Mac heard only through its polls, what may wait for the next
// poll is queued and reported as on its way; the rest cannot be sent.
TEST(RemoteRoutes, QueuedForTheNextPoll) {
  remoteRig r;
  r.oneWay();
  r.start();
  EXPECT_EQ(r.act("/api/remote/power", {{"action", "sleep"}}), okMsg("The command will be sent in a few seconds"));
  EXPECT_EQ(r.act("/api/remote/settings", {{"pcScreen", "1"}}), okMsg(""));
  EXPECT_EQ(r.act("/api/remote/appicon", {{"exe", "a.exe"}}), failMsg("queued"));
  EXPECT_EQ(r.act("/api/remote/spotlight", {{"id", "a"}}), failMsg("queued"));
  for (auto* route : {"/api/tray", "/api/device/audio", "/api/device/resources", "/api/remote/appaction"})
    EXPECT_EQ(r.act(route, {{"action", "x"}}), failMsg(cantReach)) << route;
  auto queued = r.outbox();
  std::vector<std::string> got;
  for (auto& m : queued) got.push_back(m.kind);
  EXPECT_EQ(got, (std::vector<std::string>{"power", "pcScreen", "icon", "startapps"}));
  EXPECT_TRUE(r.sent().empty());
  std::lock_guard lk(inside(*r.t.app).mu);
  EXPECT_TRUE(inside(*r.t.app).cfg.pcScreen);
}

TEST(RemoteRoutes, PowerActionsAreAFixedList) {
  remoteRig r;
  r.start();
  std::vector<std::string> sent;
  for (auto* a : {"lock", "agent", "sleep", "restart", "shutdown", "displayon", "displayoff"}) {
    EXPECT_EQ(r.act("/api/remote/power", {{"action", a}}), okMsg("Command sent")) << a;
    sent.push_back(a);
  }
  for (auto* a : {"Sleep", "SHUTDOWN", "sleep ", "hibernate", "", "lock;shutdown"})
    EXPECT_EQ(r.act("/api/remote/power", {{"action", a}}), failMsg("Unknown action")) << a;
  auto got = r.sent();
  std::vector<std::string> actions;
  for (auto& m : got) actions.push_back(m.values.value("action", ""));
  EXPECT_EQ(actions, sent);
}

TEST(RemoteRoutes, Settings) {
  struct row {
    json posted;
    bool clip;
    std::string quality;
    int fps;
  } rows[] = {
      {{{"quality", ""}}, true, "", 60},  // a present empty value clears
      {{{"quality", "ultra"}}, true, "high", 60}, {{{"quality", "low"}}, true, "low", 60},
      {{{"fps", "30"}}, true, "high", 60},  // kept, yet saved
      {{{"fps", "120"}}, true, "high", 120},      {{{"fps", "0"}}, true, "high", 0},
      {{{"clip", "0"}}, false, "high", 60},       {{{"clip", "yes"}, {"fps", "60"}}, false, "high", 60},
      {json::object(), true, "high", 60},
  };
  for (auto& row : rows) {
    remoteRig r;
    {
      std::lock_guard lk(inside(*r.t.app).mu);
      inside(*r.t.app).cfg.remoteQuality = "high";
      inside(*r.t.app).cfg.remoteFps = 60;
    }
    r.start();
    std::filesystem::remove(r.t.home / "config.json");
    EXPECT_EQ(r.act("/api/remote/settings", row.posted), okMsg("")) << row.posted.dump();
    EXPECT_TRUE(std::filesystem::exists(r.t.home / "config.json")) << "saved every time";
    Config stored = loadConfig();
    EXPECT_EQ(stored.clipSync, row.clip) << row.posted.dump();
    EXPECT_EQ(stored.remoteQuality, row.quality) << row.posted.dump();
    EXPECT_EQ(stored.remoteFps, row.fps) << row.posted.dump();
    auto st = r.t.status()["remote"];
    EXPECT_EQ(st["quality"], row.quality);
    EXPECT_EQ(st["fps"], row.fps);
    EXPECT_TRUE(r.sent().empty()) << "only pcScreen is told to the Mac";
  }
}

TEST(RemoteRoutes, PCScreenIsToldToTheMac) {
  remoteRig r;
  r.start();
  EXPECT_EQ(r.act("/api/remote/settings", {{"pcScreen", "1"}}), okMsg(""));
  auto got = r.sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "pcScreen");
  EXPECT_EQ(got[0].values, json({{"on", "1"}}));

  // A refusal is the error; the setting stays stored.
  r.mac.onMsg("pcScreen", [](auto&, auto&) { return httpResponse::text(500, "no display"); });
  EXPECT_EQ(r.act("/api/remote/settings", {{"pcScreen", "0"}}), failMsg("no display"));
  EXPECT_FALSE(loadConfig().pcScreen);
  EXPECT_EQ(r.t.status()["remote"]["pcScreen"], false);
}

TEST(RemoteRoutes, DeviceName) {
  std::string e40, j40;
  for (int i = 0; i < 40; i++) e40 += "é", j40 += "日";
  struct row {
    std::string name;
    std::string stored;  // empty: refused
  } rows[] = {
      {e40, e40},
      {j40, j40},
      {"  Desk 2\t", "Desk 2"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), ""},
      {e40 + "é", ""},
      {"", ""},
      {"   ", ""},
      {"a\rb", ""},
      {"a\nb", ""},
      {std::string("a\0b", 3), ""},
  };
  for (auto& row : rows) {
    remoteRig r;
    r.start();
    auto got = r.act("/api/device/name", {{"name", row.name}});
    if (row.stored.empty()) {
      EXPECT_EQ(got, failMsg("The name must be 1–40 characters")) << row.name;
      std::lock_guard lk(inside(*r.t.app).mu);
      EXPECT_EQ(inside(*r.t.app).cfg.deviceName, "Desk");
    } else {
      EXPECT_EQ(got, okMsg("")) << row.name;
      EXPECT_EQ(loadConfig().deviceName, row.stored);
    }
  }
}

// A setting that could not be written is reported, and nothing changes.
TEST(RemoteRoutes, AFailedSaveIsReported) {
  remoteRig r;
  r.start();
  std::filesystem::create_directories(r.t.home / "config.json.tmp");  // the writer's temporary name
  auto name = r.act("/api/device/name", {{"name", "Studio PC"}});
  EXPECT_EQ(name["ok"], false);
  EXPECT_EQ(name["msg"], notSavedText) << "in the page's words, never a path";
  auto set = r.act("/api/remote/settings", {{"quality", "low"}, {"pcScreen", "1"}});
  EXPECT_EQ(set["ok"], false);
  EXPECT_TRUE(r.sent().empty()) << "nothing told to the Mac";
  std::lock_guard lk(inside(*r.t.app).mu);
  EXPECT_EQ(inside(*r.t.app).cfg.deviceName, "Desk");
  EXPECT_EQ(inside(*r.t.app).cfg.remoteQuality, "");
  EXPECT_FALSE(inside(*r.t.app).cfg.pcScreen);
}

TEST(RemoteRoutes, OneOperationAtATime) {
  remoteRig r;
  r.start();
  ASSERT_TRUE(r.t.nb.remoteState->busy(true));
  EXPECT_EQ(r.act("/api/remote/install"), failMsg("Another operation is in progress"));
  EXPECT_EQ(r.act("/api/remote/connect"), okMsg(""));
  inside(*r.t.app).msgTasks.wait();
  EXPECT_EQ(r.remoteMsg(), "") << "a second connect ends silently";
  EXPECT_FALSE(r.t.nb.remoteState->busy(true));
  EXPECT_TRUE(r.t.nb.remoteState->busy(false));

  EXPECT_EQ(r.act("/api/remote/install"), okMsg(""));
  inside(*r.t.app).msgTasks.wait();
  EXPECT_EQ(r.remoteMsg(), "Couldn’t install Moonlight: Connecting from this computer isn’t supported");
  EXPECT_EQ(r.t.status()["remote"]["busy"], false);
}

TEST(RemoteRoutes, ConnectReportsThroughTheMessage) {
  struct row {
    bool online;
    const char* game;
    std::string msg;
    std::string setAfter;
  } rows[] = {
      {false, "0", "The other computer is offline. If it’s asleep, click \"Wake\" first.", ""},
      {true, "1", "The Kelvara game viewer isn’t available.", "chrome.exe"},
      {true, "0", "Install Moonlight first.", ""},
  };
  for (auto& row : rows) {
    remoteRig r(row.online);
    r.setAppSet("chrome.exe");
    r.start();
    EXPECT_EQ(r.act("/api/remote/connect", {{"game", row.game}, {"repair", "1"}}), okMsg(""));
    inside(*r.t.app).msgTasks.wait();
    EXPECT_EQ(r.remoteMsg(), row.msg);
    EXPECT_EQ(r.appSet(), row.setAfter);
    auto st = r.t.status()["remote"];
    EXPECT_EQ(st["msg"], row.msg);
    EXPECT_EQ(st["busy"], false);
  }
  remoteRig r;
  r.setAppSet("chrome.exe,code.exe");
  r.start();
  EXPECT_EQ(r.act("/api/remote/disconnect"), okMsg(""));
  EXPECT_EQ(r.appSet(), "");
}

TEST(RemoteRoutes, IconsAreAskedForOnce) {
  remoteRig r;
  r.mac.onMsg("icon", [](auto&, const json& v) {
    return jsonAnswer(v.value("id", "") == "empty" ? "{}" : R"({"png":"iVBORw0K"})");
  });
  r.start();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.act("/api/remote/appicon", {{"exe", "code.exe"}, {"id", ""}}), okMsg("iVBORw0K"));
    EXPECT_EQ(r.act("/api/remote/appicon", {{"exe", ""}, {"id", "empty"}}), okMsg(""));
  }
  EXPECT_EQ(r.act("/api/remote/appicon", {{"exe", "code.exe"}, {"id", "Code.Id"}}), okMsg("iVBORw0K"));
  EXPECT_EQ(kinds(r.sent()), (std::vector<std::string>{"icon", "icon", "icon"}));

  // A failure is not remembered.
  r.mac.onMsg("icon", [](auto&, auto&) { return httpResponse::text(500, "busy"); });
  EXPECT_EQ(r.act("/api/remote/appicon", {{"exe", "x.exe"}}), failMsg("busy"));
  r.mac.onMsg("icon", [](auto&, auto&) { return jsonAnswer(R"({"png":"AAAA"})"); });
  EXPECT_EQ(r.act("/api/remote/appicon", {{"exe", "x.exe"}}), okMsg("AAAA"));
}

TEST(IconCache, TheOldestGoFirst) {
  iconCache c(3);
  for (auto* k : {"a", "b", "c"}) c.put(k, k);
  c.put("a", "A");  // a new picture for a key keeps its place
  c.put("d", "d");
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.get("a"));
  EXPECT_EQ(c.get("b"), "b");
  EXPECT_EQ(c.get("d"), "d");
}

// Sealed answers: opened with the pair key; a wrong seal or a reply that is
// not what was asked for shows nothing of it.
TEST(RemoteRoutes, SealedAnswers) {
  struct row {
    const char* route;
    const char* kind;
    const char* field;
    const char* readErr;
    const char* verifyErr;
  } rows[] = {
      {"/api/device/resources", "deviceResources", "value", "Couldn’t read resource info",
       "Couldn’t verify resource info"},
      {"/api/remote/mac-windows", "macWindowCatalog", "catalog", "Couldn’t read the Mac window list",
       "Couldn’t verify the Mac window list"},
      {"/api/remote/mac-apps", "macApps", "apps", "Couldn’t read the Mac app list", "Couldn’t verify the Mac app list"},
  };
  const std::string text = R"({"windows":[{"id":7,"title":"<b>Notes</b>"}],"cpu":12})";
  for (auto& row : rows) {
    remoteRig r;
    fakeMac other(fakeMac::with(r.t.clock, std::string(64, 'f')));
    std::string good = dumpJSON(json{{row.field, r.mac.seal(text)}});
    std::string forged = dumpJSON(json{{row.field, other.seal(text)}});
    std::string answer;
    r.mac.onMsg(row.kind, [&answer](auto&, auto&) { return jsonAnswer(answer); });
    r.start();
    for (auto& [reply, want] : std::vector<std::pair<std::string, json>>{
             {good, okMsg(text)},
             {forged, failMsg(row.verifyErr)},
             {"{}", failMsg(row.verifyErr)},
             {"[1]", failMsg(row.readErr)},
             {"not json", failMsg(row.readErr)},
             {dumpJSON(json{{row.field, 5}}), failMsg(row.readErr)},
         }) {
      answer = reply;
      EXPECT_EQ(r.act(row.route, {{"full", "1"}}), want) << row.route << " " << reply;
    }
  }
}

TEST(RemoteRoutes, MacListsNeedADirectMac) {
  struct row {
    const char* os;
    bool oneWay;
    bool online;
  } rows[] = {{"windows", false, true}, {"darwin", true, true}, {"darwin", false, false}};
  for (auto& row : rows) {
    remoteRig r;
    {
      std::lock_guard lk(inside(*r.t.app).mu);
      inside(*r.t.app).cfg.peer->os = row.os;
      inside(*r.t.app).oneWay = row.oneWay;
      if (!row.online) inside(*r.t.app).addr.clear();
    }
    r.start();
    for (auto* route : {"/api/remote/mac-windows", "/api/remote/mac-apps", "/api/remote/mac-app/open"})
      EXPECT_EQ(r.act(route, {{"full", "1"}, {"path", "/x"}}), failMsg(notReady)) << route << " " << row.os;
    EXPECT_TRUE(r.sent().empty());
    EXPECT_TRUE(r.outbox().empty());
  }
}

TEST(RemoteRoutes, MacAppsFullFlag) {
  remoteRig r;
  r.mac.onMsg("macApps", [&](auto&, auto&) { return jsonAnswer(dumpJSON(json{{"apps", r.mac.seal("[]")}})); });
  r.start();
  EXPECT_EQ(r.act("/api/remote/mac-apps", {{"full", "1"}}), okMsg("[]"));
  EXPECT_EQ(r.act("/api/remote/mac-apps", {{"full", "true"}}), okMsg("[]"));
  auto got = r.sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].values, json({{"full", "1"}}));
  EXPECT_EQ(got[1].values, json({{"full", "0"}}));
}

TEST(RemoteRoutes, MacAppOpenShowsItsWindows) {
  remoteRig r;
  std::string path;
  std::string windows;
  r.mac.onMsg("macAppOpen", [&](auto&, const json& v) {
    path = r.mac.unseal(v.value("path", "")).value_or("<not sealed>");
    return jsonAnswer(dumpJSON(json{{"windows", r.mac.seal(windows)}}));
  });
  r.viewer->errors["8"] = "That window is already open";
  r.viewer->errors["9"] = "Couldn’t read the first frame of the Mac window";
  r.start();

  windows = R"({"windows":[{"id":7,"app":"Notes","title":"","icon":"AAA"},{"id":8,"app":"Notes","title":"List"}]})";
  EXPECT_EQ(r.act("/api/remote/mac-app/open", {{"path", "/Applications/Notes.app"}}), okMsg("2"));
  EXPECT_EQ(path, "/Applications/Notes.app");
  {
    std::lock_guard lk(r.viewer->mu);
    EXPECT_EQ(r.viewer->opened,
              (std::vector<std::vector<std::string>>{{"7", "Notes", "Notes", "AAA"}, {"8", "List", "Notes", ""}}));
  }
  struct row {
    std::string windows;
    std::string want;
  } rows[] = {
      {R"({"windows":[{"id":9,"app":"Notes"}]})", "Couldn’t show the app’s window"},
      {R"({"windows":[]})", "The app opened on the Mac, but no window showed yet"},
      {R"({"windows":[{"id":-1}]})", "The app opened on the Mac, but no window showed yet"},
      {R"({"windows":[{"id":4294967296}]})", "The app opened on the Mac, but no window showed yet"},
      {"not json", "The app opened on the Mac, but no window showed yet"},
  };
  for (auto& row : rows) {
    windows = row.windows;
    EXPECT_EQ(r.act("/api/remote/mac-app/open", {{"path", "/x"}}), failMsg(row.want)) << row.windows;
  }
}

TEST(RemoteRoutes, MacWindowOpen) {
  remoteRig r;
  r.viewer->errors["0"] = "Invalid Mac window ID";
  r.start();
  EXPECT_EQ(r.act("/api/remote/mac-window/open", {{"id", "12"}, {"title", "T"}, {"app", "Notes"}, {"icon", "I"}}),
            okMsg(""));
  EXPECT_EQ(r.act("/api/remote/mac-window/open", {{"id", "0"}}), failMsg("Invalid Mac window ID"));
  std::lock_guard lk(r.viewer->mu);
  EXPECT_EQ(r.viewer->opened[0], (std::vector<std::string>{"12", "T", "Notes", "I"}));

  // Without a viewer in this build.
  rig plain;
  plain.start();
  EXPECT_EQ(plain.act("/api/remote/mac-window/open", {{"id", "12"}}), failMsg(notAvailableYet));
}

TEST(RemoteRoutes, FixedAnswers) {
  remoteRig r;
  r.mac.onMsg("startapps", [](auto&, auto&) { return jsonAnswer(R"([{"name":"Word","id":"W.Id"}])"); });
  r.start();
  EXPECT_EQ(r.act("/api/remote/spotlight", {{"id", "W.Id"}}), failMsg("Spotlight shortcuts are available on macOS"));
  EXPECT_EQ(r.act("/api/remote/spotlight", {{"id", "X"}}), failMsg("The app wasn’t found in the Windows Start menu"));
  EXPECT_EQ(r.act("/api/remote/spotlight/sync"), failMsg("Spotlight shortcuts are available on macOS"));
  EXPECT_EQ(r.act("/api/remote/spotlight/progress"), okMsg(R"({"running":false,"done":0,"total":0,"skipped":0})"));
  EXPECT_EQ(r.act("/api/remote/mac-window/permission"), failMsg("Screen Recording permission is granted on the Mac"));
  EXPECT_EQ(r.act("/api/doctor"), failMsg(notAvailableYet));
  EXPECT_EQ(r.act("/api/remote/admin", {{"on", "1"}}), failMsg(notAvailableYet));
}

TEST(RemoteRoutes, DoctorAndAdminInputAreHandedOn) {
  remoteRig r;
  r.t.upkeep->doctorChecks = json::array({{{"name", "Pairing"}, {"ok", true}}});
  r.t.sysHost->adminSwitches = true;
  r.start();
  EXPECT_EQ(r.act("/api/doctor"), okMsg(R"([{"name":"Pairing","ok":true}])"));
  EXPECT_EQ(r.act("/api/doctor/fix", {{"action", "reconnect"}}), okMsg("Retrying the connection"));
  EXPECT_EQ(r.act("/api/remote/admin", {{"on", "0"}}), failMsg("Administrator permission was not granted"));
  EXPECT_EQ(r.act("/api/remote/admin", {{"on", "00"}}), okMsg("On."));
  EXPECT_EQ(r.act("/api/remote/admin"), okMsg("On."));
  EXPECT_EQ(r.t.upkeep->fixes, std::vector<std::string>{"reconnect"});
  EXPECT_EQ(r.t.sysHost->adminCalls, (std::vector<std::string>{"off", "on", "on"}));
}

TEST(RemoteRoutes, Wake) {
  remoteRig r;
  {
    std::lock_guard lk(inside(*r.t.app).mu);
    inside(*r.t.app).cfg.peer->macs = {"aa:bb:cc:dd:ee:ff"};
  }
  r.start();
  EXPECT_EQ(r.act("/api/remote/wake"), okMsg("Wake signal sent. It may take half a minute to start up."));
  std::lock_guard lk(r.t.host->mu);
  EXPECT_EQ(r.t.host->wakes, (std::vector<std::vector<std::string>>{{"aa:bb:cc:dd:ee:ff"}}));
}

TEST(RemoteRoutes, AppsAreLabelled) {
  remoteRig r;
  std::string reply = R"([{"title":"Inbox","exe":"OUTLOOK.EXE","name":"Microsoft Outlook","count":2},)"
                      R"({"exe":"winword.exe","title":"Doc"},{"title":"no exe","exe":7}])";
  r.mac.onMsg("apps", [&](auto&, auto&) { return jsonAnswer(reply); });
  r.start();
  EXPECT_EQ(r.act("/api/remote/apps"),
            okMsg(R"([{"count":2,"exe":"OUTLOOK.EXE","label":"Outlook","name":"Microsoft Outlook","title":"Inbox"},)"
                  R"({"exe":"winword.exe","label":"Word","title":"Doc"},)"
                  R"({"exe":7,"label":"App","title":"no exe"}])"));
  {
    std::lock_guard lk(r.t.apps->mu);
    EXPECT_EQ(r.t.apps->labels, (std::vector<std::vector<std::string>>{{"OUTLOOK.EXE", "Microsoft Outlook", "0"}}));
  }
  reply = " <html>oops</html>\n";
  EXPECT_EQ(r.act("/api/remote/apps"), okMsg("<html>oops</html>"));
}

TEST(RemoteRoutes, LaunchShowsTheStartedApp) {
  remoteRig r;
  r.mac.onMsg("launch", [](auto&, auto&) { return jsonAnswer(R"({"exe":"Code.exe"})"); });
  r.start();
  EXPECT_EQ(r.act("/api/remote/launch", {{"id", "VSCode.Id"}, {"name", "Visual Studio Code"}}), okMsg(""));
  inside(*r.t.app).msgTasks.wait();
  EXPECT_EQ(r.appSet(), "code.exe");
  {
    std::lock_guard lk(r.t.apps->mu);
    ASSERT_FALSE(r.t.apps->labels.empty());
    EXPECT_EQ(r.t.apps->labels[0], (std::vector<std::string>{"code.exe", "Visual Studio Code", "1"}));
  }
  auto recent = r.act("/api/recent");
  auto list = parseJSON(recent["msg"].get<std::string>());
  ASSERT_TRUE(list && list->is_array() && !list->empty()) << recent;
  EXPECT_EQ((*list)[0]["exe"], "code.exe");
  EXPECT_EQ((*list)[0]["id"], "VSCode.Id");
  EXPECT_EQ(r.remoteMsg(), "Couldn’t open: Connecting from this computer isn’t supported");
}

// Names from the Mac's answers join the app set only when they are names.
TEST(RemoteRoutes, TrayOpenAndRevealAddToTheAppSet) {
  struct row {
    const char* macExe;
    std::string set;
  } rows[] = {
      {"Discord.exe", "discord.exe"}, {"", ""}, {"a.exe,b.exe", ""}, {"..\\x.exe", ""}, {"*", ""},
  };
  for (auto& row : rows) {
    remoteRig r(true);
    std::string exe = row.macExe;
    r.mac.onMsg("trayOpen", [exe](auto&, auto&) { return jsonAnswer(dumpJSON(json{{"exe", exe}})); });
    r.start();
    EXPECT_EQ(r.act("/api/tray/open", {{"exe", "Discord.exe"}}), okMsg(""));
    inside(*r.t.app).msgTasks.wait();
    EXPECT_EQ(r.appSet(), row.set) << row.macExe;
  }
  remoteRig r;
  r.mac.onMsg("appAction", [](auto&, auto&) { return jsonAnswer(R"({"msg":"explorer.exe"})"); });
  r.setAppSet("code.exe,chrome.exe");
  r.start();
  EXPECT_EQ(r.act("/api/remote/appaction", {{"exe", "x.exe"}, {"action", "reveal"}}), okMsg(""));
  EXPECT_EQ(r.appSet(), "code.exe,chrome.exe,explorer.exe");
  EXPECT_EQ(r.act("/api/remote/appaction", {{"exe", "CODE.exe"}, {"action", "close"}}), okMsg("explorer.exe"));
  EXPECT_EQ(r.appSet(), "chrome.exe,explorer.exe");
  EXPECT_EQ(r.act("/api/remote/appaction", {{"exe", "chrome.exe"}, {"action", "tray"}}), okMsg(""));
  inside(*r.t.app).msgTasks.wait();
  EXPECT_EQ(r.appSet(), "chrome.exe,explorer.exe");
}

TEST(RemoteStatus, KeysInOrderAndTheHostAskedAtMostEveryFewSeconds) {
  remoteRig r;
  {
    std::lock_guard lk(inside(*r.t.app).mu);
    inside(*r.t.app).cfg.peer->remote = true;
    inside(*r.t.app).cfg.peer->macs = {"aa:bb:cc:dd:ee:ff"};
    inside(*r.t.app).cfg.remoteFps = 120;
  }
  r.setAppSet("chrome.exe");
  r.t.nb.remoteState->setMsg("Install Moonlight first.");
  r.start();
  auto st = r.t.status()["remote"];
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostReady", "peerHost", "peerNative", "appSet", "appLive", "viewer",
                                            "moonlight", "canInstall", "streaming", "busy", "msg", "clip", "quality",
                                            "fps", "pcScreen", "canWake", "nativeHost", "adminInput"}));
  EXPECT_EQ(dumpJSON(st), R"({"hostReady":false,"peerHost":true,"peerNative":false,"appSet":"chrome.exe",)"
                          R"("appLive":null,"viewer":false,"moonlight":false,"canInstall":false,"streaming":false,)"
                          R"("busy":false,"msg":"Install Moonlight first.","clip":true,"quality":"","fps":120,)"
                          R"("pcScreen":false,"canWake":true,"nativeHost":false,"adminInput":false})");
  EXPECT_EQ(r.asks(), 0) << "no system host to ask";

  {
    std::lock_guard lk(r.t.sysHost->mu);
    r.t.sysHost->token = std::string(64, 'e');
    r.t.sysHost->host = hostStatus{true, false};
  }
  st = r.t.status()["remote"];
  EXPECT_EQ(st["hostUp"], true);
  EXPECT_EQ(st["hostStale"], true);
  {
    std::lock_guard lk(r.t.sysHost->mu);
    r.t.sysHost->host = hostStatus{false, false};
  }
  r.t.clock.advance(2s);
  st = r.t.status()["remote"];
  EXPECT_EQ(st["hostUp"], true) << "the last answer is shown for a few seconds";
  EXPECT_EQ(r.asks(), 1);
  r.t.clock.advance(remoteUI::hostStateFor);
  st = r.t.status()["remote"];
  EXPECT_EQ(r.asks(), 2);
  EXPECT_EQ(st["hostUp"], false);
  EXPECT_FALSE(st.contains("hostStale"));
}

TEST(RemoteRoutes, TheMacsNotifications) {
  remoteRig r;
  r.mac.onMsg("notices", [](auto&, auto&) {
    return jsonAnswer(R"([{"id":3,"at":1700000000,"app":"com.apple.mail","appName":"Mail","title":"Hi","body":"x"}])");
  });
  r.start();
  auto list = r.act("/api/notices");
  ASSERT_EQ(list["ok"], true) << list;
  auto parsed = parseJSON(list["msg"].get<std::string>());
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 1) << list;
  EXPECT_EQ((*parsed)[0]["title"], "Hi");
  EXPECT_EQ(r.act("/api/notices/pending"), okMsg("[]")) << "nothing new has arrived yet";
}
