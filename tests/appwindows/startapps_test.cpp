#include "appwindows/startapps.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "tests/appwindows/fake_appsystem.h"
#include "tests/support/fake_desktop.h"

namespace kv {
namespace {

TEST(CompactName, LettersAndDigitsOfAnyScriptLowerCased) {
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {"Microsoft Edge", "microsoftedge"},
      {"Paint 3D", "paint3d"},
      {"Notepad++ (x64)", "notepadx64"},
      {"İSTANBUL Işık", "istanbulişık"},  // no language rules: İ and I are i
      {"ÀÉÎÕÜ Ÿ", "àéîõüÿ"},
      {"Łódź Ĳ Ő", "łódźĳő"},
      {"КАЛЬКУЛЯТОР Ёж", "калькуляторёж"},
      {"ΑΘΉΝΑ", "αθήνα"},
      {"Ｆｏｏ１２", "ｆｏｏ１２"},
      {"微信 WeChat", "微信wechat"},
      {"メモ帳", "メモ帳"},
      {"계산기", "계산기"},
      {"٣ أرقام", "٣أرقام"},
      {"— · • ™ ©", ""},
      {"bad\xff\xfe"
       "bytes",
       "badbytes"},
  };
  for (const auto& r : rows) EXPECT_EQ(compactStartName(r.in), r.out) << r.in;
  EXPECT_EQ(unicodeLower("Kaldır KALDIR İ"), "kaldır kaldir i");
}

TEST(StartAppsList, ParsedAndFiltered) {
  auto list = parseStartApps(R"([
    {"Name":"Calculator","AppID":"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
    {"Name":"Calculator again","AppID":"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
    {"Name":"UNINSTALL Tool","AppID":"C:\\Tool\\unins000.exe"},
    {"Name":"Programı Kaldır","AppID":"C:\\X\\remove.exe"},
    {"Name":"Vendor site","AppID":"https://example.invalid/Home.URL"},
    {"Name":"Help","AppID":"C:\\Help\\guide.CHM"},
    {"Name":"No id","AppID":""},
    {"Name":"Notepad","AppID":"C:\\Windows\\notepad.exe"},
    {"AppID":"Nameless.App"}
  ])");
  ASSERT_TRUE(list);
  std::vector<startApp> want = {{"Calculator", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
                                {"Notepad", "C:\\Windows\\notepad.exe"},
                                {"", "Nameless.App"}};
  EXPECT_EQ(*list, want);
  // One app comes back as a lone object.
  auto one = parseStartApps(R"({"Name":"Notepad","AppID":"notepad"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  for (const char* bad : {"", "not json", "42", R"([1,2])", R"(["a"])"}) EXPECT_FALSE(parseStartApps(bad)) << bad;
}

TEST(RememberedApps, KeysAndTheOneEntryThatMatches) {
  EXPECT_EQ(startExeKey("CalculatorApp.exe"), "calculator");
  EXPECT_EQ(startExeKey("Microsoft.Photos.exe"), "photos");
  EXPECT_EQ(packageKey("Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"), "calculator");
  EXPECT_EQ(packageKey("Microsoft.Windows.Photos_8wekyb3d8bbwe!App"), "photos");

  const std::vector<startApp> list = {{"Notepad", "C:\\Windows\\notepad.exe"},
                                      {"Calculator", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
                                      {"Photos", "Microsoft.Windows.Photos_8wekyb3d8bbwe!App"},
                                      {"Photos Legacy", "Microsoft.PhotosLegacy_8wekyb3d8bbwe!App"},
                                      {"Tool A", "C:\\A\\tool.exe"},
                                      {"Tool B", "D:\\B\\TOOL.EXE"}};
  EXPECT_EQ(rememberedEntry(list, "CalculatorApp.exe", "")->name, "Calculator");
  EXPECT_EQ(rememberedEntry(list, "Notepad.exe", "")->name, "Notepad");
  EXPECT_FALSE(rememberedEntry(list, "tool.exe", ""));  // two match: none is started
  EXPECT_EQ(rememberedEntry(list, "tool.exe", "D:\\B\\TOOL.EXE")->name, "Tool B");
  EXPECT_FALSE(rememberedEntry(list, "unknown.exe", ""));
}

TEST(KnownFolders, GUIDsInAnyCaseBecomeFolders) {
  knownFolders k = {{"{6D809377-6AF0-444B-8957-A3773F02200E}", "C:\\Program Files"},
                    {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}", "C:\\Windows\\"}};
  EXPECT_EQ(resolveKnownPath("{6d809377-6af0-444b-8957-a3773f02200e}\\Vendor\\app.exe", k),
            "C:\\Program Files\\Vendor\\app.exe");
  EXPECT_EQ(resolveKnownPath("{F38BF404-1D43-42F2-9305-67DE0B28FC23}\\explorer.exe", k), "C:\\Windows\\explorer.exe");
  EXPECT_EQ(resolveKnownPath("{00000000-0000-0000-0000-000000000000}\\x.exe", k),
            "{00000000-0000-0000-0000-000000000000}\\x.exe");
  EXPECT_EQ(resolveKnownPath("C:\\Apps\\x.exe", k), "C:\\Apps\\x.exe");
  EXPECT_EQ(resolveKnownPath("{unclosed\\x.exe", k), "{unclosed\\x.exe");
}

TEST(TrayApps, RunningOnlyNamedAndSorted) {
  knownFolders k = {{"{6D809377-6AF0-444B-8957-A3773F02200E}", "C:\\Program Files"}};
  std::vector<trayEntry> entries = {
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Zoom\\Zoom.exe", "Zoom - Connected\nmore", 1},
      {"C:\\Apps\\Sleeping.exe", "Not running", 1},
      {"C:\\Windows\\explorer.exe", "Shell", 0},
      {"C:\\K\\Kelvara.exe", "Us", 0},
      {"C:\\Other\\zoom.exe", "Second entry of the same exe", 0},
      {"C:\\Apps\\agent.exe", "", 2},
      {"C:\\Apps\\Described.exe", "tooltip unused", 0},
      {"", "No path", 1},
  };
  std::set<std::string> running = {"zoom.exe", "explorer.exe", "kelvara.exe", "agent.exe", "described.exe"};
  auto list = buildTrayApps(entries, running, k, [](const std::string& path) {
    return path == "C:\\Apps\\Described.exe" ? std::string("a Described App") : std::string();
  });
  std::vector<trayApp> want = {
      {"described.exe", "a Described App", "C:\\Apps\\Described.exe", false},
      {"agent.exe", "agent", "C:\\Apps\\agent.exe", false},
      {"zoom.exe", "Zoom - Connected", "C:\\Program Files\\Zoom\\Zoom.exe", true},
  };
  EXPECT_EQ(list, want);
}

class StartMenu : public ::testing::Test {
 protected:
  StartMenu() {
    d.windows.reserve(16);
    sys.startAppsOut = R"([{"Name":"Calculator","AppID":"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
                           {"Name":"Notepad","AppID":"C:\\Windows\\notepad.exe"},
                           {"Name":"Paint Shop","AppID":"Vendor.PaintShop"}])";
  }
  fakeWindow& addWindow(hwnd_t id, uint32_t pid, std::string path, std::string family = "") {
    d.addProcess(pid, path);
    sys.procs.push_back(proc(pid, path.substr(path.find_last_of('\\') + 1), path, true, true, std::move(family)));
    return d.add(id, pid);
  }
  result<std::string> launch(const std::string& id) {
    return drive([&] { return start.launchStartApp(id); });
  }
  result<std::string> drive(const std::function<result<std::string>()>& f) { return driveClock(clock, f); }

  scratchDir dir;
  fakeDesktop d;
  windowScanner scanner{d};
  fakeAppSystem sys;
  fakeClock clock;
  appCatalog catalog{scanner, d, sys, clock, dir.path / "app-labels.json"};
  startMenu start{catalog, clock, dir.path, knownFolders{}};
};

TEST_F(StartMenu, ListCachedForTenMinutesAndKeptWhenPowerShellFails) {
  EXPECT_EQ(start.startApps()->size(), 3u);
  clock.advance(std::chrono::minutes(9));
  EXPECT_EQ(start.startApps()->size(), 3u);
  EXPECT_EQ(sys.startQueries, 1);
  clock.advance(std::chrono::minutes(1));
  sys.startAppsOut = "";  // PowerShell fails: the last good list stays
  EXPECT_EQ(start.startApps()->size(), 3u);
  EXPECT_EQ(sys.startQueries, 2);
  sys.startAppsOut = R"([{"Name":"Notepad","AppID":"notepad"}])";
  EXPECT_EQ(start.startApps()->size(), 1u);
  EXPECT_EQ(sys.startQueries, 3);
}

TEST_F(StartMenu, NoListEverRead) {
  sys.startAppsOut = "";
  EXPECT_FALSE(start.startApps());
  auto r = start.launchStartApp("C:\\Windows\\notepad.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "App not found");
}

TEST_F(StartMenu, OnlyListedAppsStart) {
  for (const char* id : {"C:\\Windows\\System32\\cmd.exe", "", "microsoft.windowscalculator_8wekyb3d8bbwe!app"}) {
    auto r = start.launchStartApp(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().msg, "App not found");
  }
  EXPECT_TRUE(sys.started.empty());
}

TEST_F(StartMenu, APackagedAppIsFoundByItsFamilyAndRemembered) {
  addWindow(5, 50, "C:\\Apps\\Calculator.exe");  // the name matches, the family doesn't
  addWindow(6, 60, "C:\\Program Files\\WindowsApps\\Calc\\CalculatorApp.exe",
            "microsoft.windowscalculator_8wekyb3d8bbwe");
  auto r = launch("Microsoft.WindowsCalculator_8wekyb3d8bbwe!App");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "calculatorapp.exe");
  EXPECT_EQ(sys.started,
            std::vector<std::string>{"hidden shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"});
  auto file = readFile(start.startTargetsFile(), 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, R"({"calculatorapp.exe":"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"})");
}

TEST_F(StartMenu, ByExeNameThenByCompactNameAndEmptyAfterTheWait) {
  addWindow(7, 70, "C:\\Windows\\NOTEPAD.EXE");
  EXPECT_EQ(launch("C:\\Windows\\notepad.exe").value_or("?"), "notepad.exe");
  addWindow(8, 80, "C:\\Vendor\\psp.exe").title = "Paint-Shop";
  EXPECT_EQ(launch("Vendor.PaintShop").value_or("?"), "psp.exe");
  EXPECT_EQ(start.startTargets(), (std::map<std::string, std::string>{{"notepad.exe", "C:\\Windows\\notepad.exe"},
                                                                      {"psp.exe", "Vendor.PaintShop"}}));
  d.windows.clear();
  EXPECT_EQ(launch("Microsoft.WindowsCalculator_8wekyb3d8bbwe!App").value_or("?"), "");
  sys.explorerFails = true;
  auto failed = start.launchStartApp("C:\\Windows\\notepad.exe");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "explorer.exe: cannot start");
}

TEST_F(StartMenu, RememberedAppStartsByStoredIdOrTheOneMatch) {
  EXPECT_TRUE(start.startRememberedApp("CalculatorApp.exe"));
  EXPECT_FALSE(start.startRememberedApp("unknown.exe"));
  start.rememberStartTarget("psp.exe", "Vendor.PaintShop");
  EXPECT_TRUE(start.startRememberedApp("psp.exe"));
  EXPECT_EQ(sys.started,
            (std::vector<std::string>{"hidden shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App",
                                      "hidden shell:AppsFolder\\Vendor.PaintShop"}));
}

TEST_F(StartMenu, TrayOpenOnlyForListedPrograms) {
  sys.tray = {{"C:\\Apps\\Zoom.exe", "Zoom", 1}};
  auto r = start.trayOpen("slack.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "This app isn’t in the system tray");
  EXPECT_TRUE(sys.started.empty());
  addWindow(9, 90, "D:\\Zoom\\Zoom.exe");
  auto opened = drive([&] { return start.trayOpen("ZOOM.exe"); });
  ASSERT_TRUE(opened) << opened.error().msg;
  EXPECT_EQ(*opened, "zoom.exe");
  EXPECT_EQ(sys.started, std::vector<std::string>{"open D:\\Zoom\\Zoom.exe"});  // the running copy's path
}

}  // namespace
}  // namespace kv
