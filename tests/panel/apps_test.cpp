// Window mode's app set, the panel's app labels and the recent-apps file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/app.h"
#include "panel/apps.h"
#include "panel/remote_ui.h"
#include "tests/core/testutil.h"
#include "tests/panel/panel_rig.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"

using namespace kv;
using namespace kv::panelrig;
using kv::test::fakeMac;

namespace {

// An App paired with a fake Mac; the functions are called directly.
struct appsRig {
  rig t;
  fakeMac mac{fakeMac::with(t.clock)};

  explicit appsRig(bool online = true) {
    {
      std::lock_guard lk(inside(*t.app).mu);
      mac.pair(inside(*t.app).cfg);
      if (online) {
        inside(*t.app).addr = "127.0.0.1";
        inside(*t.app).mode = "lan";
      }
    }
    t.apps->games["cs2.exe"] = "relative";
  }
  ~appsRig() {
    inside(*t.app).msgTasks.wait();
    t.stopAll();  // the neighbours use this rig's fields
  }

  std::string set() { return t.nb.remoteState->appSet(); }
  void set(std::string s) {
    t.nb.remoteState->editAppSet([&s](std::string& set) { set = std::move(s); });
  }
  std::string remoteMsg() { return t.nb.remoteState->read().msg; }
  // The apps whose names were asked for, in order, once the tasks ended.
  std::vector<std::string> askedFor() {
    inside(*t.app).msgTasks.wait();
    std::vector<std::string> out;
    for (auto& m : mac.received())
      if (m.kind == "icon") out.push_back(m.values.value("exe", ""));
    return out;
  }
  result<std::string> remoteAppRoute(const json& values) {
    actionValues v;
    for (auto& [k, val] : values.items()) v[k] = val.get<std::string>();
    return uiRemoteApp(*t.app, t.nb.remoteState, t.apps, v);
  }
};

std::string msgOf(const result<std::string>& r) { return r ? *r : "error: " + r.error().msg; }

}  // namespace

TEST(AppLabels, WindowsAppLabel) {
  struct row {
    const char* name;
    const char* label;
  } rows[] = {
      {"chrome.exe", "Chrome (Windows)"},
      {"msedge.exe", "Edge (Windows)"},
      {"explorer.exe", "File Explorer (Windows)"},
      {"AfterFX.exe", "After Effects (Windows)"},
      {"Photoshop.exe", "Photoshop (Windows)"},
      {"Code.exe", "VS Code (Windows)"},
      {"claude.exe", "Claude (Windows)"},
      {"clawdesk.exe", "ClawDesk (Windows)"},
      {"firefox.exe", "Firefox (Windows)"},
      {"notepad.exe", "Notepad (Windows)"},
      {"EXCEL.EXE", "Excel (Windows)"},
      {"WINWORD.EXE", "Word (Windows)"},
      {"POWERPNT.EXE", "PowerPoint (Windows)"},
      {"FL64.exe", "FL Studio (Windows)"},
      {"obs64.exe", "OBS (Windows)"},
      {"Microsoft.Media.Player.exe", "Media Player (Windows)"},
      {"Photos.exe", "Photos (Windows)"},
      {"vlc.exe", "VLC (Windows)"},
      {"SystemSettings.exe", "Settings (Windows)"},
      {"SecurityHealthHost.exe", "Windows Security (Windows)"},
      {"WindowsTerminal.exe", "Terminal (Windows)"},
      {"ApplicationFrameHost.exe", "Windows App (Windows)"},
      {"notepad", "Notepad (Windows)"},
      {"*", "Windows"},
      {"__windows_tray__", "Windows System Tray"},
      {"__windows_notices__", "Windows Notifications"},
      {"__WINDOWS_TRAY__", "__windows_tray__ (Windows)"},  // only the exact names are the pseudo-apps
      {"adobe premiere pro 2024.exe", "Premiere Pro (Windows)"},
      {"Adobe Premiere Pro.exe", "Premiere Pro (Windows)"},
      {"foo.exe", "Foo (Windows)"},
      {"exe", "Exe (Windows)"},
      {"outlook.exe", "Mail (Windows)"},   // learned
      {"chrome.EXE", "Chrome (Windows)"},  // the table before what was learned
      {"", "App (Windows)"},
      {".exe", "App (Windows)"},
  };
  auto learned = [](const std::string& exe) {
    if (exe == "outlook.exe") return std::string("Mail");
    if (exe == "chrome.exe") return std::string("Google Chrome");
    return std::string();
  };
  for (auto& r : rows) EXPECT_EQ(windowsAppLabel(r.name, learned), r.label) << r.name;
  EXPECT_EQ(windowsAppLabel("outlook.exe"), "Outlook (Windows)");
  EXPECT_EQ(plainAppLabel("WINWORD.EXE"), "Word");
}

TEST(AppLabels, CanonicalName) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {" Chrome.EXE\t", "chrome.exe"},
      {"Adobe Premiere Pro", "adobe premiere pro.exe"},
      {" adobe premiere pro ", "adobe premiere pro.exe"},
      {"adobe premiere pro 2024", "adobe premiere pro 2024"},
      {"*", "*"},
      {"", ""},
  };
  for (auto& r : rows) EXPECT_EQ(canonicalRemoteApp(r.in), r.out) << r.in;
}

TEST(RecentApps, FormatAndLimit) {
  kv::testing::tempDir dir{"recent"};
  auto file = dir.path() / "recent-apps.json";
  for (auto* skipped : {"Explorer.exe", "*", "__windows_tray__", "__windows_notices__", "OpenWith.exe",
                        "CredentialUIBroker.exe", "ApplicationFrameHost.exe", ""})
    noteRecent(skipped, "", 1, {}, file);
  EXPECT_FALSE(std::filesystem::exists(file));

  noteRecent("Code.EXE", "VSCode.Id", 1700000000, {}, file);
  EXPECT_EQ(*readFile(file, 4096), R"([{"exe":"code.exe","label":"VS Code","id":"VSCode.Id","at":1700000000}])");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  for (int i = 0; i < 10; i++) noteRecent("app" + std::to_string(i) + ".exe", "", 1700000001 + i, {}, file);
  auto list = loadRecent(file);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().exe, "app9.exe");
  EXPECT_EQ(list.back().exe, "app0.exe") << "the eleventh pushed the oldest out";
  EXPECT_EQ(list.front().label, "App9");

  // Noting one again moves it to the front and keeps its id.
  noteRecent("app3.exe", "App3.Id", 1700000100, {}, file);
  noteRecent("APP3.exe", "", 1700000200, {}, file);
  list = loadRecent(file);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], (recentApp{"app3.exe", "App3", "App3.Id", 1700000200}));
  EXPECT_EQ(list[1].exe, "app9.exe");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& r) { return r.exe == "app3.exe"; }), 1);
  EXPECT_EQ(dumpJSON(json(list[1])), R"({"exe":"app9.exe","label":"App9","at":1700000010})");
}

TEST(RecentApps, UnreadableFilesReadAsEmpty) {
  kv::testing::tempDir dir{"recent"};
  auto file = dir.path() / "recent-apps.json";
  EXPECT_TRUE(loadRecent(file).empty());
  for (auto* text : {"", "not json", "{}", R"([{"exe":"a.exe"},3])"}) {
    ASSERT_TRUE(writeFilePrivate(file, text));
    EXPECT_TRUE(loadRecent(file).empty()) << text;
  }
  noteRecent("b.exe", "", 5, {}, file);
  EXPECT_EQ(loadRecent(file).size(), 1u) << "a broken file is started over";
}

TEST(AppSet, RemoteAppRoute) {
  appsRig r;
  struct step {
    json values;
    std::string msg;
    std::string set;
  } steps[] = {
      {{{"app", " Chrome.EXE "}}, "", "chrome.exe"},
      {{{"app", "chrome.exe"}}, "Window mode turned off", ""},  // a second request takes it away
      {{{"app", "chrome.exe"}}, "", "chrome.exe"},
      {{{"app", "code.exe"}}, "", "chrome.exe,code.exe"},
      {{{"app", "chrome.exe"}, {"add", "1"}}, "", "chrome.exe,code.exe"},  // kept, and shown again
      {{{"app", "code.exe"}, {"close", "1"}}, "", "chrome.exe"},
      {{{"app", "chrome.exe"}, {"remove", "1"}}, "", ""},
      {{{"app", "Adobe Premiere Pro"}}, "", "adobe premiere pro.exe"},
      {{{"app", "a\\b.exe"}}, "error: Invalid app name", "adobe premiere pro.exe"},
      {{{"app", "a.exe,b.exe"}}, "error: Invalid app name", "adobe premiere pro.exe"},
      {{{"app", "c:x.exe"}}, "error: Invalid app name", "adobe premiere pro.exe"},
      {{{"app", "x/y.exe"}}, "error: Invalid app name", "adobe premiere pro.exe"},
      {{{"app", "a*.exe"}}, "error: Invalid app name", "adobe premiere pro.exe"},
      {{{"app", "  "}}, "error: Invalid app name", "adobe premiere pro.exe"},
  };
  for (auto& s : steps) {
    EXPECT_EQ(msgOf(r.remoteAppRoute(s.values)), s.msg) << s.values.dump();
    EXPECT_EQ(r.set(), s.set) << s.values.dump();
  }
  auto asked = r.askedFor();  // the tasks run side by side
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"adobe premiere pro.exe", "chrome.exe", "chrome.exe", "chrome.exe", "code.exe"}));
}

TEST(AppSet, EveryAppTheMacLists) {
  struct row {
    std::string before;
    std::string macList;
    std::string msg;
    std::string after;
    std::vector<std::string> shown;
  } rows[] = {
      // New ones join after the set's own; names that are not names stay out.
      {"chrome.exe",
       R"([{"exe":"Chrome.exe"},{"exe":" Code.exe"},{"exe":"a,b"},{"exe":""},{"exe":"x\\y.exe"},)"
       R"({"exe":"code.exe"},{"title":"no exe"}])",
       "",
       "chrome.exe,code.exe",
       {"code.exe"}},
      // Everything listed is shown already: window mode goes off.
      {"chrome.exe,code.exe", R"([{"exe":"CODE.EXE"},{"exe":"chrome.exe"}])", "Window mode turned off", "", {}},
      // Nothing listed: the set stays, without its "*".
      {"*,chrome.exe", "[]", "", "chrome.exe", {}},
      {"*", "not json", "Window mode turned off", "", {}},
  };
  for (auto& row : rows) {
    appsRig r;
    std::string list = row.macList;
    r.mac.onMsg("apps", [list](auto&, auto&) { return httpResponse::jsonText(200, list); });
    r.set(row.before);
    EXPECT_EQ(msgOf(r.remoteAppRoute({{"app", "*"}})), row.msg) << row.macList;
    EXPECT_EQ(r.set(), row.after) << row.macList;
    EXPECT_EQ(r.askedFor(), row.shown) << row.macList;
  }
  appsRig r;
  r.mac.onMsg("apps", [](auto&, auto&) { return httpResponse::text(500, "busy"); });
  r.set("chrome.exe");
  EXPECT_EQ(msgOf(r.remoteAppRoute({{"app", "*"}})), "error: Couldn’t get the list");
  EXPECT_EQ(r.set(), "chrome.exe");
}

TEST(AppSet, OpenOnMac) {
  struct row {
    std::string before;
    std::string exe;
    std::string after;
    size_t shown;  // remoteApp runs
  } rows[] = {
      {"", "code.exe", "code.exe", 1},
      {"*", "code.exe", "code.exe", 1},
      {"chrome.exe", "code.exe", "chrome.exe,code.exe", 1},
      {"chrome.exe,code.exe", "code.exe", "chrome.exe,code.exe", 1},  // shown again
      {"chrome.exe", "CODE.exe", "chrome.exe,code.exe", 1},
      {"chrome.exe", "a.exe,b.exe", "chrome.exe", 0},
      {"chrome.exe", "*", "chrome.exe", 0},
      {"chrome.exe", "", "chrome.exe", 0},
  };
  for (auto& row : rows) {
    appsRig r;
    r.set(row.before);
    openOnMac(*r.t.app, r.t.nb.remoteState, r.t.apps, row.exe);
    EXPECT_EQ(r.set(), row.after) << row.exe;
    EXPECT_EQ(r.askedFor().size(), row.shown) << row.exe;
  }
}

TEST(AppSet, RemoteAppReportsAndRemembers) {
  appsRig r;
  r.mac.onMsg("icon", [](auto&, auto&) {
    return httpResponse::jsonText(200, R"({"png":"iVBOR","name":"Visual Studio Code"})");
  });
  remoteApp(*r.t.app, *r.t.nb.remoteState, *r.t.apps, " Code.exe ");
  EXPECT_EQ(r.remoteMsg(), "Couldn’t open: Connecting from this computer isn’t supported");
  {
    std::lock_guard lk(r.t.apps->mu);
    EXPECT_EQ(r.t.apps->labels, (std::vector<std::vector<std::string>>{{"code.exe", "Visual Studio Code", "0"}}));
  }
  // Games, pseudo-apps and the wildcard are never asked about.
  for (auto* name : {"cs2.exe", "__windows_tray__", "__windows_notices__", "*"})
    remoteApp(*r.t.app, *r.t.nb.remoteState, *r.t.apps, name);
  EXPECT_EQ(r.askedFor(), std::vector<std::string>{"code.exe"});
  auto recent = loadRecent();
  std::vector<std::string> exes;
  for (auto& e : recent) exes.push_back(e.exe);
  EXPECT_EQ(exes, (std::vector<std::string>{"cs2.exe", "code.exe"}));

  appsRig off(false);
  remoteApp(*off.t.app, *off.t.nb.remoteState, *off.t.apps, "notepad.exe");
  EXPECT_EQ(off.remoteMsg(), "The other computer is offline.");
  EXPECT_TRUE(off.mac.received().empty());
  EXPECT_EQ(loadRecent().front().exe, "notepad.exe") << "recorded whatever the outcome";
}
