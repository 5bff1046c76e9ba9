#include "appwindows/catalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "appwindows/iconpng.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "bridge/picture.h"
#include "tests/appwindows/fake_appsystem.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

appWindow win(std::string exe, int w, int h, std::string title = "", std::string kind = "win", hwnd_t owner = 0) {
  appWindow a;
  a.Exe = std::move(exe);
  a.W = w;
  a.H = h;
  a.Title = std::move(title);
  a.Kind = std::move(kind);
  a.Owner = owner;
  return a;
}

TEST(RunningApps, GroupingCountsTitlesAndOrder) {
  std::vector<appWindow> ws = {
      win("notes.exe", 640, 480),  // untitled app: sorts last
      win("code.exe", 1000, 800),  // two large untitled windows...
      win("code.exe", 1000, 800),
      win("code.exe", 200, 100, "small"),       // ...and the titled one sets title and area
      win("mail.exe", 300, 300, "Inbox"),       // 90,000
      win("mail.exe", 400, 300, "Compose"),     // 120,000: the larger titled one wins
      win("paint.exe", 400, 300, "Canvas"),     // the same area as mail: keeps first-met order
      win("code.exe", 119, 500, "too narrow"),  // under 120 × 80 doesn't count
      win("code.exe", 500, 79, "too low"),
      win("code.exe", 800, 600, "dialog", "win", 77),  // owned
      win("code.exe", 800, 600, "menu", "popup"),
      win("dllhost.exe", 800, 600, "helper"),
      win("adobe_licensing_wf.exe", 800, 600, "licence"),
  };
  auto apps = groupRunningApps(ws);
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].exe, "mail.exe");
  EXPECT_EQ(apps[0].title, "Compose");
  EXPECT_EQ(apps[0].count, 2);
  EXPECT_EQ(apps[1].exe, "paint.exe");
  EXPECT_EQ(apps[2].exe, "code.exe");
  EXPECT_EQ(apps[2].count, 3);
  EXPECT_EQ(apps[2].title, "small");
  EXPECT_EQ(apps[2].area, 20000);
  EXPECT_EQ(apps[3].exe, "notes.exe");
  EXPECT_EQ(apps[3].title, "");
  EXPECT_EQ(dumpJSON(runningAppJSON(apps[3])), R"({"exe":"notes.exe","title":"","count":1})");
  apps[0].name = "Mail";
  EXPECT_EQ(dumpJSON(runningAppJSON(apps[0])), R"({"exe":"mail.exe","title":"Compose","count":2,"name":"Mail"})");
}

TEST(HelperProcess, AnyCaseOfTheListedNames) {
  EXPECT_TRUE(helperProcess("ApplicationFrameHost.exe"));
  EXPECT_TRUE(helperProcess("NVIDIA Overlay.exe"));
  EXPECT_TRUE(helperProcess("adobe_licensing_helper.exe"));
  EXPECT_FALSE(helperProcess("dllhost"));
  EXPECT_FALSE(helperProcess("code.exe"));
}

TEST(AppLabels, StoredTrimmedForcedAndRefused) {
  scratchDir dir;
  const fs::path file = dir.path / "app-labels.json";
  {
    appLabels l(file);
    EXPECT_TRUE(l.rememberAppLabel("WINWORD.EXE", "  Word (Windows) ", false));
    EXPECT_EQ(l.appLabel("winword.exe"), "Word");
    EXPECT_FALSE(l.rememberAppLabel("winword.exe", "Microsoft Word", false));  // has one, not forced
    EXPECT_FALSE(l.rememberAppLabel("winword.exe", "Word", true));             // the same
    EXPECT_TRUE(l.rememberAppLabel("winword.exe", "Microsoft Word", true));
    EXPECT_TRUE(l.rememberAppLabel("Acrobat.exe", "Acrobat", false));
    for (const char* bad : {"a:b", "a/b", "a\\b", "two\nlines", "", " (Windows)"})
      EXPECT_FALSE(l.rememberAppLabel("x.exe", bad, false)) << bad;
    EXPECT_FALSE(l.rememberAppLabel("x.exe", std::string(61, 'n'), false));
    EXPECT_TRUE(l.rememberAppLabel("x.exe", std::string(60, 'n'), false));
    EXPECT_FALSE(l.rememberAppLabel("applicationframehost.exe", "Frame", true));
    EXPECT_FALSE(l.rememberAppLabel("", "Nameless", true));
  }
  auto text = readFile(file, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"acrobat.exe\": \"Acrobat\",\n  \"winword.exe\": \"Microsoft Word\",\n  \"x.exe\": \"" +
                       std::string(60, 'n') + "\"\n}");
  // A new process reads the file once.
  appLabels again(file);
  EXPECT_EQ(again.appLabel("WinWord.exe"), "Microsoft Word");
  // A broken file is an empty table.
  ASSERT_TRUE(writeFilePrivate(file, "{not json"));
  appLabels broken(file);
  EXPECT_EQ(broken.appLabel("winword.exe"), "");
}

TEST(IconPixels, PremultipliedAreDividedBackAndClamped) {
  // B, G, R, A.
  const std::string px = std::string("\x40\x20\x80\x80", 4)    // half alpha: doubled
                         + std::string("\xff\x10\x90\x80", 4)  // a component above its alpha: clamped
                         + std::string("\x11\x22\x33\x00", 4)  // alpha 0 stays as it is
                         + std::string("\x11\x22\x33\xff", 4);
  auto rgba = straightRGBAFromPremultiplied(px);
  std::vector<uint8_t> want = {0xff, 0x3f, 0x7f, 0x80, 0xff, 0x1f, 0xff, 0x80,
                               0x33, 0x22, 0x11, 0x00, 0x33, 0x22, 0x11, 0xff};
  EXPECT_EQ(rgba, want);
  // No alpha anywhere: an opaque picture.
  auto opaque = straightRGBAFromPremultiplied(std::string("\x01\x02\x03\x00\x04\x05\x06\x00", 8));
  EXPECT_EQ(opaque, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
}

TEST(IconPixels, IconAlphaFromTheMaskOnlyWhenItHasNone) {
  const std::string noAlpha("\x01\x02\x03\x00\x04\x05\x06\x00", 8);
  EXPECT_EQ(straightRGBAFromIcon(noAlpha, std::string("\x01\x00", 2)),
            (std::vector<uint8_t>{3, 2, 1, 0, 6, 5, 4, 255}));
  const std::string withAlpha("\x01\x02\x03\x10\x04\x05\x06\x00", 8);
  EXPECT_EQ(straightRGBAFromIcon(withAlpha, std::string("\x01\x01", 2)),
            (std::vector<uint8_t>{3, 2, 1, 0x10, 6, 5, 4, 0}));
}

TEST(IconPixels, PNGReadsBackAtItsSize) {
  std::vector<uint8_t> rgba(5 * 3 * 4);
  for (size_t i = 0; i < rgba.size(); i++) rgba[i] = static_cast<uint8_t>(i * 7);
  std::string b64 = pngBase64(rgba, 5, 3);
  ASSERT_FALSE(b64.empty());
  auto bytes = base64Decode(b64);
  ASSERT_TRUE(bytes);
  auto pic = decodePNG(*bytes);
  ASSERT_TRUE(pic) << pic.error().msg;
  EXPECT_EQ(pic->width, 5u);
  EXPECT_EQ(pic->height, 3u);
  EXPECT_EQ(pic->rgba, rgba);
  EXPECT_EQ(pngBase64(rgba, 4, 3), "");  // sizes that don't fit the pixels
  EXPECT_EQ(pngBase64({}, 0, 0), "");
}

class Catalog : public ::testing::Test {
 protected:
  Catalog() {
    d.windows.reserve(16);
    d.addProcess(10, "C:\\Apps\\Code.exe");
    d.addProcess(11, "C:\\Apps\\Code.exe");
    sys.procs = {
        proc(10, "Code.exe", "C:\\Apps\\Code.exe"),
        proc(11, "code.exe", "C:\\Apps\\Code.exe", false),
        proc(20, "explorer.exe", "C:\\Windows\\explorer.exe"),
        proc(30, "Locked App.exe", "C:\\Apps\\Locked App.exe", true, false),
        proc(40, "kelvara.exe", "C:\\K\\Kelvara.exe"),
    };
  }
  appCatalog& cat() {
    if (!catalog) {
      catalogNeighbours n;
      struct fakeHost : processHost {
        explicit fakeHost(Catalog& t) : t(t) {}
        bool hostKill(uint32_t pid, const std::string& exe) override {
          t.hostAsked.push_back(std::to_string(pid) + "|" + exe);
          return t.hostEnds;
        }
        Catalog& t;
      };
      n.host = std::make_shared<fakeHost>(*this);
      n.programRoots = {dir.path / "none", dir.path / "root"};
      catalog = std::make_unique<appCatalog>(scanner, d, sys, clock, dir.path / "app-labels.json", n);
    }
    return *catalog;
  }
  fakeWindow& addWindow(hwnd_t id, uint32_t pid) { return d.add(id, pid); }

  scratchDir dir;
  fakeDesktop d;
  windowScanner scanner{d};
  fakeAppSystem sys;
  fakeClock clock;
  std::vector<std::string> hostAsked;
  bool hostEnds = false;
  std::unique_ptr<appCatalog> catalog;
};

TEST_F(Catalog, AppActionRefusals) {
  struct row {
    const char* exe;
    const char* action;
    const char* error;
  };
  const row rows[] = {
      {"  ExPlorer.EXE ", "kill", "This Windows component can’t be ended"},
      {"svchost.exe", "restart", "This Windows component can’t be ended"},
      {"explorer.exe", "close", "No windows to close"},  // allowed, nothing to close
      {"c:\\apps\\code.exe", "kill", "Invalid app name"},
      {"apps/code.exe", "kill", "Invalid app name"},
      {"code,notes.exe", "kill", "Invalid app name"},
      {"c:code.exe", "close", "Invalid app name"},
      {"*.exe", "kill", "Invalid app name"},
      {"code", "kill", "Invalid app name"},
      {"", "reveal", "Invalid app name"},
      {"Kelvara.exe", "kill", "Kelvara can’t close itself"},
      {"tesmorahost.exe", "restart", "Kelvara can’t close itself"},
      {"kelvara.exe", "close", "Kelvara can’t close itself"},
      {"code.exe", "minimise", "Unknown action"},
      {"absent.exe", "kill", "Not running"},
      {"absent.exe", "restart", "Not running"},
      {"absent.exe", "reveal", "Program file not found"},
  };
  for (const auto& r : rows) {
    auto got = cat().appAction(r.exe, r.action);
    ASSERT_FALSE(got) << r.exe << " " << r.action;
    EXPECT_EQ(got.error().msg, r.error) << r.exe << " " << r.action;
  }
  EXPECT_TRUE(sys.started.empty());
  EXPECT_TRUE(sys.ended.empty());
  // Showing the program's own file is fine.
  EXPECT_EQ(cat().appAction("kelvara.exe", "reveal").value_or("?"), "explorer.exe");
  EXPECT_EQ(sys.started, std::vector<std::string>{"reveal C:\\K\\Kelvara.exe"});
}

TEST_F(Catalog, KillEndsOnlyThisSessionAndAsksTheHostWithTheWholeName) {
  auto r = cat().appAction("CODE.EXE", "kill");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Task ended");
  EXPECT_EQ(sys.ended, std::vector<uint32_t>{10});  // pid 11 runs in another session
  EXPECT_TRUE(hostAsked.empty());

  // A process this agent can't end goes to the host, its name whole.
  auto locked = cat().killExe("locked app.exe");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().msg, "Couldn’t end the task (administrator permission required)");
  EXPECT_EQ(hostAsked, std::vector<std::string>{"30|locked app.exe"});
  hostEnds = true;
  EXPECT_EQ(cat().killExe("locked app.exe").value_or("?"), "Task ended");
}

TEST_F(Catalog, RestartFindsThePathFirstAndStartsThroughTheShell) {
  auto restart = [&] { return driveClock(clock, [&] { return cat().appAction("code.exe", "restart"); }); };
  auto r = restart();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Restarting");
  EXPECT_EQ(sys.ended, std::vector<uint32_t>{10});
  EXPECT_EQ(sys.started, std::vector<std::string>{"open C:\\Apps\\Code.exe"});
  sys.explorerFails = true;
  sys.procs.push_back(proc(12, "code.exe", "C:\\Apps\\Code.exe"));
  auto failed = restart();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "explorer.exe: cannot start");
}

TEST_F(Catalog, CloseAsksEachUnownedMainWindow) {
  addWindow(1, 10);
  addWindow(2, 10).owner = 1;
  auto r = cat().appAction("code.exe", "close");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Close request sent");
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"close 1"});
}

TEST_F(Catalog, ProgramFolderSearchPutsBetaLast) {
  for (const char* f : {"root/Beta App/app.exe", "root/Zed/app-tool.exe", "root/Zed/readme.txt", "root/Alpha/App.EXE",
                        "root/app.exe", "root/Deep/sub/app.exe"}) {
    fs::create_directories((dir.path / f).parent_path());
    std::ofstream(dir.path / f) << "x";
  }
  std::string got = cat().appExePath("app");
  EXPECT_EQ(fs::path(got), dir.path / "root/Alpha/App.EXE");
  fs::remove(dir.path / "root/Alpha/App.EXE");
  EXPECT_EQ(fs::path(cat().appExePath("app")), dir.path / "root/Zed/app-tool.exe");
  fs::remove(dir.path / "root/Zed/app-tool.exe");
  EXPECT_EQ(fs::path(cat().appExePath("app")), dir.path / "root/Beta App/app.exe");
  EXPECT_EQ(cat().appExePath("nothing"), "");
}

TEST_F(Catalog, ProgramFileTakesOnlyTheExactName) {
  for (const char* f : {"root/Alpha/codeuninstall.exe", "root/Alpha/code-updater.exe", "root/Alpha/codesetup.exe",
                        "root/Code/Code.exe"}) {
    fs::create_directories((dir.path / f).parent_path());
    std::ofstream(dir.path / f) << "x";
  }
  EXPECT_EQ(fs::path(cat().programFile("code")), dir.path / "root/Code/Code.exe");
  EXPECT_EQ(fs::path(cat().programFile("CODE.exe")), dir.path / "root/Code/Code.exe");
  fs::remove(dir.path / "root/Code/Code.exe");
  EXPECT_EQ(cat().programFile("code"), "");
  EXPECT_EQ(cat().programFile(""), "");
}

TEST_F(Catalog, RunningAppsNamesAreReadOncePerExe) {
  addWindow(1, 10).title = "main.cpp";
  sys.descriptions["C:\\Apps\\Code.exe"] = "Visual Studio Code";
  for (int i = 0; i < 3; i++) {
    auto apps = cat().runningApps();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].name, "Visual Studio Code");
  }
  EXPECT_EQ(sys.descriptionReads, 1);
}

TEST_F(Catalog, IconsFallBackToTheShellAndStartIdsAreChecked) {
  sys.fileIcons["C:\\Apps\\Code.exe"] = "filepng";
  addWindow(1, 10);
  EXPECT_EQ(cat().appIcon("Code.exe"), "filepng");
  EXPECT_EQ(cat().appIcon("explorer.exe"), "shell:C:\\Windows\\explorer.exe");
  EXPECT_EQ(cat().appIcon("absent.exe"), "");
  EXPECT_EQ(cat().startAppIcon("Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"),
            "shell:shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App");
  EXPECT_EQ(cat().startAppIcon(""), "");
  EXPECT_EQ(cat().startAppIcon("a\nb"), "");
}

// A lookup that fails reads as nothing, as before; its named error reaches
// the log once per cause, however many processes or requests meet it.
TEST_F(Catalog, FailedLookupsAreLoggedOncePerCause) {
  logToStderr(false);
  struct untap {
    ~untap() { logToStderr(true); }
  } untapped;
  test::logCapture caught{test::logCapture::startingWith("app: ")};
  sys.procs.push_back(proc(50, "Broken.exe", ""));  // its image path can't be read
  sys.procs.push_back(proc(51, "broken.exe", "C:\\Apps\\Broken.exe"));
  sys.procs.push_back(proc(52, "other.exe", ""));
  sys.unreadable = {"C:\\Apps\\Broken.exe"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cat().anyProcessPath("broken.exe"), "C:\\Apps\\Broken.exe");
    EXPECT_EQ(cat().anyProcessPath("other.exe"), "");
    EXPECT_EQ(cat().appIcon("broken.exe"), "");
    EXPECT_EQ(cat().exeDescription("C:\\Apps\\Broken.exe"), "");
  }
  // Two processes refused for the same reason: one line.
  sys.procs.push_back(proc(31, "Locked App.exe", "C:\\Apps\\Locked App.exe", true, false));
  auto locked = cat().killExe("locked app.exe");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().msg, "Couldn’t end the task (administrator permission required)");
  EXPECT_EQ(hostAsked, (std::vector<std::string>{"30|locked app.exe", "31|locked app.exe"}));
  EXPECT_EQ(
      caught.lines(),
      (std::vector<std::string>{
          "app: image path of process 50: OpenProcess: Access is denied.",
          R"(app: icon of "C:\\Apps\\Broken.exe": PrivateExtractIcons: The system cannot find the file specified.)",
          R"(app: shell picture of "C:\\Apps\\Broken.exe": SHCreateItemFromParsingName (0x80070002))",
          R"(app: description of "C:\\Apps\\Broken.exe": GetFileVersionInfoSize: The system cannot find the file specified.)",
          R"(app: end "locked app.exe" (30): OpenProcess: Access is denied.)",
      }));
}

}  // namespace
}  // namespace kv
