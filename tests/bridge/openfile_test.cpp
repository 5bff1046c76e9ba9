#include "bridge/openfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/crypto.h"
#include "base/winpath.h"

namespace kv {
namespace {

TEST(OpenFile, SafeRelAndShareFor) {
  for (const char* bad : {"a/../../x", "..", "x\\..\\y", "C:/x", "a:b", "a/..\\"}) EXPECT_FALSE(safeRel(bad)) << bad;
  EXPECT_FALSE(safeRel(std::string("a\0b", 3)));
  for (const char* good : {"", "a/b", "/leading/x", "a/.../b", "..a/b..", "x/./y"}) EXPECT_TRUE(safeRel(good)) << good;

  std::vector<Share> shares{
      {"WIN-C", "C:\\", ""}, {"WIN-D", "D:\\", ""}, {"", "E:\\", ""}, {"DEEP", "D:\\Users\\", ""}};
  struct {
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"D:\\Work\\Desktop", std::make_pair("WIN-D", "Work/Desktop")},
      {"d:/users/me/Desktop/", std::make_pair("DEEP", "me/Desktop")},  // the longest prefix, the case as given
      {"C:\\", std::make_pair("WIN-C", "")},
      {"E:\\x", std::nullopt},  // a share without a name
      {"F:\\x", std::nullopt},
      {"D:\\Usersx\\y", std::make_pair("WIN-D", "Usersx/y")},
  };
  for (auto& c : cases) EXPECT_EQ(shareFor(shares, c.path), c.want) << c.path;
  EXPECT_EQ(shareFor({{"WIN-C", "C:\\", ""}}, "D:\\Users\\me\\Desktop"), std::nullopt);
}

TEST(OpenFile, LaunchRules) {
  const std::string sys = "C:\\Windows\\System32", win = "C:\\Windows", helper = "C:\\Users\\a\\kelvara-open.exe";
  auto plan = [&](const std::string& p, bool folder) { return planLaunch(p, folder, helper, sys, win); };
  auto folder = plan("D:\\Photos", true);
  EXPECT_EQ(folder->program, "C:\\Windows\\explorer.exe");
  EXPECT_EQ(folder->args, std::vector<std::string>{"D:\\Photos"});
  auto msi = plan("D:\\x\\Setup.MSI", false);
  EXPECT_EQ(msi->program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msi->args, (std::vector<std::string>{"/i", "D:\\x\\Setup.MSI"}));
  EXPECT_EQ(msi->dir, "D:\\x");
  auto bat = plan("D:\\x y\\run.cmd", false);
  EXPECT_EQ(bat->program, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(bat->rawArgs, "/c \"\"D:\\x y\\run.cmd\"\"");
  EXPECT_EQ(bat->dir, "D:\\x y");
  EXPECT_TRUE(bat->newConsole);
  for (const char* risky : {"D:\\100%.bat", "D:\\a!b.cmd"}) EXPECT_FALSE(plan(risky, false)) << risky;
  auto exe = plan("D:\\Setup.EXE", false);
  EXPECT_EQ(exe->program, helper);
  EXPECT_EQ(exe->args, (std::vector<std::string>{"--shell-open", "D:\\Setup.EXE"}));
  EXPECT_EQ(exe->rememberExe, "setup.exe");
  auto doc = plan("D:\\a.docx", false);
  EXPECT_EQ(doc->program, helper);
  EXPECT_EQ(doc->rememberExe, "");
}

TEST(OpenFile, HelperLaunchesAreRememberedFor180Seconds) {
  fakeClock clock;
  openHelperLaunches l(clock);
  l.add("Setup.exe");
  EXPECT_TRUE(l.contains("setup.EXE"));
  clock.advance(std::chrono::seconds(179));
  EXPECT_TRUE(l.contains("setup.exe"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(l.contains("setup.exe"));
}

// Windows that come and go as the test says, and a system that records what
// it starts.
class scriptedWindows final : public openWindows {
 public:
  std::vector<window> all;
  std::string foreground;
  std::mutex mu;
  std::vector<window> scan(const std::string& match) override {
    std::lock_guard lk(mu);
    std::vector<window> out;
    for (auto& w : all)
      if (match == "*" || winEqualFold(w.exe, match)) out.push_back(w);
    return out;
  }
  std::string newForegroundApp(const std::set<uint64_t>&) override {
    std::lock_guard lk(mu);
    return foreground;
  }
  bool helperProcess(const std::string& exe) override { return exe == "dllhost.exe"; }
  void show(window w) {
    std::lock_guard lk(mu);
    all.push_back(std::move(w));
  }
};

class recordingSystem final : public openSystem {
 public:
  std::vector<launchPlan> started;
  std::function<void()> onStart;
  result<void> start(const launchPlan& p) override {
    started.push_back(p);
    if (onStart) onStart();
    return {};
  }
  result<std::string> desktopFolder() override { return std::string("D:\\Users\\me\\Desktop"); }
  std::string systemDir() override { return "C:\\Windows\\System32"; }
  std::string windowsDir() override { return "C:\\Windows"; }
};

class OpenWatch : public ::testing::Test {
 protected:
  OpenWatch() {
    self = std::filesystem::temp_directory_path() / ("kv-open-" + randHex(6));
    std::filesystem::create_directories(self / "settings");
    std::ofstream(self / "Kelvara.exe") << "program bytes";
  }
  ~OpenWatch() override { std::filesystem::remove_all(self); }
  openBridge make() {
    return openBridge(openBridge::options{
        .clock = clock,
        .windows = windows,
        .system = system,
        .launches = launches,
        .folders = {.receive = self / "inbox", .selfExe = self / "Kelvara.exe", .settings = self / "settings"}});
  }
  // Runs the watch to its answer, moving the clock on while it waits.
  std::pair<result<std::string>, std::chrono::milliseconds> watch(const std::string& path, bool folder) {
    auto b = make();
    steadyTime start = clock.now();
    auto f = std::async(std::launch::async, [&] { return b.openPathForMac(path, folder); });
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      clock.advance(std::chrono::milliseconds(100));
    return {f.get(), std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start)};
  }
  std::filesystem::path self;
  fakeClock clock;
  std::shared_ptr<scriptedWindows> windows = std::make_shared<scriptedWindows>();
  std::shared_ptr<recordingSystem> system = std::make_shared<recordingSystem>();
  std::shared_ptr<openHelperLaunches> launches = std::make_shared<openHelperLaunches>(clock);
};

TEST_F(OpenWatch, TheWindowThatCameUpNamesTheApp) {
  windows->all = {{.id = 1, .owner = 0, .kind = "win", .exe = "explorer.exe", .caption = true, .hidden = false}};
  // A folder shown in an Explorer window that was open already.
  EXPECT_EQ(watch("D:\\Photos", true).first, "explorer.exe");

  // Setup.EXE: its own window, or only the open helper's, answers setup.exe.
  system->onStart = [this] {
    windows->show({.id = 2, .owner = 0, .kind = "win", .exe = "setup.exe", .caption = true});
  };
  EXPECT_EQ(watch("D:\\Setup.EXE", false).first, "setup.exe");
  EXPECT_TRUE(launches->contains("setup.exe"));
  EXPECT_TRUE(std::filesystem::exists(self / "settings" / "kelvara-open.exe"));
  system->onStart = [this] {
    windows->show({.id = 3, .owner = 0, .kind = "win", .exe = "kelvara-open.exe", .caption = true});
  };
  EXPECT_EQ(watch("D:\\Other.exe", false).first, "other.exe");

  // A document: the new foreground app once it is seen on two passes; a
  // helper process in the foreground gives way to the new window.
  windows->all.clear();
  system->onStart = [this] {
    windows->foreground = "dllhost.exe";
    windows->show({.id = 9, .owner = 0, .kind = "win", .exe = "WINWORD.EXE", .caption = true});
  };
  EXPECT_EQ(watch("D:\\a.docx", false).first, "winword.exe");

  // Nothing new within 25 s: an empty answer, not an error.
  windows->all.clear();
  windows->foreground.clear();
  system->onStart = nullptr;
  auto [none, took] = watch("D:\\b.txt", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_GE(took, std::chrono::milliseconds(25000));
  EXPECT_EQ(system->started.back().args, (std::vector<std::string>{"--shell-open", "D:\\b.txt"}));
}

TEST_F(OpenWatch, TheHelperIsRefreshedWhenTheProgramChanges) {
  auto b = make();
  auto h = b.openHelperPath();
  ASSERT_TRUE(h) << h.error().msg;
  {
    std::ifstream in(*h);  // closed again before the refresh, as Windows needs
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "program bytes");
  }
  std::ofstream(self / "Kelvara.exe") << "a newer build of it";
  std::ifstream again(*b.openHelperPath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "a newer build of it");
}

// Handed no system, opening starts nothing and says why.
TEST(OpenNotBuilt, NothingIsStarted) {
  fakeClock clock;
  openBridge b(openBridge::options{.clock = clock, .launches = std::make_shared<openHelperLaunches>(clock)});
  auto r = b.openPathForMac("C:\\Users\\me\\Documents", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "opening files isn’t available on this system");
}

}  // namespace
}  // namespace kv
