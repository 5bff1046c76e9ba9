#include "upkeep/uninstall.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/files.h"
#include "base/pathtext.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_elevated.h"
#include "tests/support/instant_clock.h"
#include "tests/upkeep/upkeep_rig.h"
#include "upkeep/autostart.h"
#include "upkeep/cleanup.h"
#include "upkeep/install.h"
#include "upkeep/sharing.h"

namespace kv {
namespace {

using test::fakeElevatedShell;
using test::fileThere;
using answer = fakeElevatedShell::answer;

class recordingApp final : public uninstallHost {
 public:
  void unmountAll(bool force) override { unmounts.push_back(force); }
  std::string accountToken() override { return token; }
  void signOut(const std::string& t) override { signedOut.push_back(t); }
  std::vector<bool> unmounts;
  std::string token = "tok";
  std::vector<std::string> signedOut;
};

class fakeSystemPart final : public systemPart {
 public:
  explicit fakeSystemPart(elevation& run) : run_(run) {}
  bool installed() override { return present; }
  result<std::string> disableAdminInput() override {
    if (auto r = run_.runElevated(body); !r) return std::unexpected(r.error());
    return std::string("Removed.");
  }
  bool present = false;
  std::string body = "Step 'Removing the system part'";

 private:
  elevation& run_;
};

// The PC as the sharing set-up sees it: a stored account whose file goes
// when it is cleared.
struct shareFiles final : sharingSystem {
  shareFiles(std::filesystem::path exe, std::filesystem::path settings)
      : exe(std::move(exe)), settings(std::move(settings)) {}
  std::filesystem::path exe, settings;
  std::string currentUserFull() override { return "PC\\me"; }
  std::string exePath() override { return pathUtf8(exe); }
  std::string homeFolder() override { return "C:\\Users\\me"; }
  std::pair<std::string, std::string> loadShareCred() override { return {"tesmora", "pw"}; }
  result<void> saveShareCred(const std::string& u, const std::string&) override {
    std::error_code ec;
    if (u.empty()) std::filesystem::remove(settings / "share-cred.bin", ec);
    return {};
  }
  result<std::string> netShare() override { return fail("not run here"); }
  std::string newPassword() override { return makeSharePassword(); }
  bool testCopy() override { return false; }
};

// A settings folder, program and registry of the test's own, and the
// removal wired over them as the agent wires it.
class Uninstall : public ::testing::Test {
 protected:
  kv::testing::tempDir dir_{"uninstall"};
  std::filesystem::path settings_ = dir_.path() / "settings";
  std::filesystem::path program_ = dir_.path() / "Programs" / "Kelvara";
  std::filesystem::path exe_ = program_ / "Kelvara.exe";
  std::filesystem::path temp_ = dir_.path() / "temp";
  std::filesystem::path shortcut_ = dir_.path() / "Kelvara.lnk";
  std::shared_ptr<registry> reg_ = std::make_shared<jsonRegistry>(dir_.path() / "registry.json");
  std::shared_ptr<fakeElevatedShell> shell_ = std::make_shared<fakeElevatedShell>();
  fakeClock clock_;
  std::shared_ptr<elevator> run_ = std::make_shared<elevator>(elevateFiles{settings_}, shell_, clock_);
  std::shared_ptr<fakeSystemPart> system_ = std::make_shared<fakeSystemPart>(*run_);
  autostart auto_{reg_, [this] { return exe_; }};
  recordingApp app_;
  test::recordingHost sharingApp_;
  std::unique_ptr<sharing> share_;
  std::vector<std::string> runnerArgs_;
  std::atomic<int> exits_{0}, stops_{0};
  bool startFails_ = false;

  void SetUp() override {
    for (auto& d : {settings_, program_, temp_}) std::filesystem::create_directories(d);
    ASSERT_TRUE(writeFileAtomic(exe_, "program bytes"));
    ASSERT_TRUE(writeFileAtomic(settings_ / "secret.bin", "s"));
    ASSERT_TRUE(writeFileAtomic(shortcut_, "lnk"));
    ASSERT_TRUE(auto_.setAutostart(true));
    registerUninstaller(*reg_, exe_, "1.4.89");
    share_ = std::make_unique<sharing>(run_, std::make_shared<shareFiles>(exe_, settings_),
                                       std::make_shared<sharingNeighboursNotBuilt>(), clock_);
  }
  void TearDown() override { EXPECT_EQ(shell_->lastError(), ""); }

  // The removal's parts over the fixture's folders and registry.
  struct removalParts final : uninstallSharing, uninstallSystem {
    explicit removalParts(Uninstall& f) : f(f) {}
    Uninstall& f;
    bool sharingLeft = true;  // the sharing still found on the system after a stop
    result<void> elevatedTogether(const std::function<void()>& op) override { return f.run_->elevatedTogether(op); }
    bool sharesWereSetUp() override { return kv::sharesWereSetUp(f.settings_ / "share-cred.bin", {}, {}); }
    bool sharingLeftOnSystem() override { return sharingLeft; }
    result<std::string> runUnsetup() override { return f.share_->runUnsetup(f.sharingApp_); }
    result<void> deleteSecret() override {
      std::error_code ec;
      std::filesystem::remove(f.settings_ / "secret.bin", ec);
      return {};
    }
    result<void> setAutostart(bool on) override { return f.auto_.setAutostart(on); }
    void restoreDisplay() override {}
    result<void> startCleanup() override {
      cleanupNeeds c;
      c.exe = f.exe_;
      c.places = {.settings = f.settings_, .localData = f.dir_.path() / "Kelvara", .programDir = f.program_};
      c.tempDir = f.temp_;
      c.shortcut = f.shortcut_;
      c.uniqueTag = "t1";
      c.pid = 4242;
      c.reg = f.reg_;
      c.copyFile = [](const std::filesystem::path& a, const std::filesystem::path& b) { return copyFile(a, b); };
      c.startRunner = [this](const std::filesystem::path& runner, const std::vector<std::string>& args,
                             const std::filesystem::path&) -> result<void> {
        if (f.startFails_) return fail("CreateProcess: Access is denied.");
        f.runnerArgs_ = args;
        f.runnerArgs_.insert(f.runnerArgs_.begin(), runner.filename().string());
        return {};
      };
      return startUninstallCleanup(c);
    }
    void markStoppedOnPurpose() override { ++f.stops_; }
    void exitSoon() override { ++f.exits_; }
  };
  removalParts parts_{*this};

  result<std::string> uninstall() { return uninstallAll(app_, parts_, *system_, parts_); }

  // The program stays installed; the drives, the saved Mac password and the
  // sign-in are gone all the same.
  void expectProgramKept() {
    EXPECT_TRUE(auto_.getAutostart());
    EXPECT_TRUE(reg_->keyExists(uninstallKeyPath));
    EXPECT_TRUE(fileThere(shortcut_));
    EXPECT_TRUE(fileThere(exe_));
    EXPECT_TRUE(runnerArgs_.empty());
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(exits_, 0);
    EXPECT_EQ(app_.unmounts, std::vector<bool>{true});
    EXPECT_FALSE(fileThere(settings_ / "secret.bin"));
    EXPECT_EQ(app_.signedOut, std::vector<std::string>{"tok"});
  }
};

TEST_F(Uninstall, WithNothingElevatedToRemoveNoPromptAndTheRunnerGetsTheKnownPlaces) {
  auto r = uninstall();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Kelvara has been removed from this computer.");
  EXPECT_EQ(shell_->prompts(), 0);
  EXPECT_EQ(app_.unmounts, std::vector<bool>{true});
  EXPECT_EQ(app_.signedOut, std::vector<std::string>{"tok"});
  EXPECT_FALSE(fileThere(settings_ / "secret.bin"));
  EXPECT_FALSE(auto_.getAutostart());
  EXPECT_FALSE(reg_->keyExists(uninstallKeyPath));
  EXPECT_FALSE(fileThere(shortcut_));
  EXPECT_EQ(runnerArgs_, (std::vector<std::string>{"Kelvara-remove-t1.exe", "--uninstall-finish", "4242",
                                                   pathUtf8(exe_), pathUtf8(settings_),
                                                   pathUtf8(dir_.path() / "Kelvara"), pathUtf8(program_)}));
  EXPECT_TRUE(sameBytes(temp_ / "Kelvara-remove-t1.exe", exe_));
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(Uninstall, SharesAndTheSystemPartGoBehindOneApproval) {
  ASSERT_TRUE(writeFileAtomic(settings_ / "share-cred.bin", "c"));
  system_->present = true;
  // By the time of the prompt the drives, the secret and the sign-in are gone.
  bool doneFirst = false;
  shell_->duringRun = [&] {
    doneFirst = app_.unmounts == std::vector<bool>{true} && !fileThere(settings_ / "secret.bin") &&
                app_.signedOut == std::vector<std::string>{"tok"};
  };
  auto r = uninstall();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(doneFirst);
  EXPECT_EQ(shell_->prompts(), 1);
  ASSERT_EQ(shell_->scripts().size(), 1u);
  EXPECT_NE(shell_->scripts()[0].find("Removing the system part"), std::string::npos);
  EXPECT_FALSE(fileThere(settings_ / "share-cred.bin"));
}

// A refusal keeps the program and the sharing account's stored password
// (the account is still there), but the drives, the secret and the sign-in
// stay gone.
TEST_F(Uninstall, ARefusedApprovalKeepsTheProgramAndSaysSo) {
  ASSERT_TRUE(writeFileAtomic(settings_ / "share-cred.bin", "c"));
  shell_->mode = answer::refuse;
  auto r = uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("Windows did not allow the removal (", 0), 0u) << r.error().msg;
  EXPECT_NE(r.error().msg.find("), so nothing was uninstalled"), std::string::npos);
  expectProgramKept();
  EXPECT_TRUE(fileThere(settings_ / "share-cred.bin"));
}

// The sharing part ran and the system part's removal failed after it:
// the message says what went and what stayed, and the program stays.
TEST_F(Uninstall, ARemovalThatStopsPartWaySaysWhatWasRemoved) {
  ASSERT_TRUE(writeFileAtomic(settings_ / "share-cred.bin", "c"));
  system_->present = true;
  system_->body = "Step 'Sharing gone'\r\nStep 'Removing the system part'";
  shell_->mode = answer::failAtStep;
  shell_->failStep = 2;
  shell_->failText = "Still there after the removal: C:\\Program Files\\Kelvara";
  struct {
    bool sharingLeft;
    std::string says;
  } cases[] = {
      {false,
       "The removal stopped part-way (HATA: Still there after the removal: C:\\Program Files\\Kelvara): the disk "
       "sharing removed, the part that runs before sign-in still there; the program itself is still installed"},
      {true,
       "Windows did not allow the removal (HATA: Still there after the removal: C:\\Program Files\\Kelvara), "
       "so nothing was uninstalled"},
  };
  for (auto& c : cases) {
    parts_.sharingLeft = c.sharingLeft;
    app_.unmounts.clear();
    app_.signedOut.clear();
    auto r = uninstall();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.says);
    expectProgramKept();
  }
}

TEST_F(Uninstall, ARunnerThatCannotStartLeavesTheEntryAndShortcut) {
  startFails_ = true;
  auto r = uninstall();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("Access is denied."), std::string::npos);
  EXPECT_TRUE(reg_->keyExists(uninstallKeyPath));
  EXPECT_TRUE(fileThere(shortcut_));
  EXPECT_FALSE(fileThere(temp_ / "Kelvara-remove-t1.exe"));
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(exits_, 0);
}

TEST(UninstallPaths, AProgramOutsideTheProgramFolderLeavesThatFolderAndATestCopyHandsOnlyItsSettings) {
  knownPlaces k{.settings = "/s", .localData = "/l/Kelvara", .programDir = "/l/Programs/Kelvara"};
  EXPECT_EQ(cleanupPaths("/l/Programs/Kelvara/Kelvara.exe", k),
            (std::vector<std::string>{"/l/Programs/Kelvara/Kelvara.exe", "/s", "/l/Kelvara", "/l/Programs/Kelvara"}));
  EXPECT_EQ(cleanupPaths("/d/Downloads/Kelvara.exe", k),
            (std::vector<std::string>{"/d/Downloads/Kelvara.exe", "/s", "/l/Kelvara"}));
  k.testCopy = true;
  EXPECT_EQ(cleanupPaths("/l/Programs/Kelvara/Kelvara.exe", k), std::vector<std::string>{"/s"});
}

TEST(SharesWereSetUp, AnyTraceCounts) {
  kv::testing::tempDir d("shares");
  auto cred = d.path() / "share-cred.bin";
  auto yes = [] { return true; };
  auto no = [] { return false; };
  EXPECT_FALSE(sharesWereSetUp(cred, no, no));
  EXPECT_TRUE(sharesWereSetUp(cred, yes, no));
  EXPECT_TRUE(sharesWereSetUp(cred, no, yes));
  // A look that fails is no trace, and does not hide the other one.
  auto failed = []() -> result<bool> { return fail("NetUserGetInfo: Access is denied."); };
  EXPECT_FALSE(sharesWereSetUp(cred, failed, no));
  EXPECT_TRUE(sharesWereSetUp(cred, failed, yes));
  ASSERT_TRUE(writeFileAtomic(cred, "c"));
  EXPECT_TRUE(sharesWereSetUp(cred, no, no));
}

TEST(UninstallCommand, ConfirmsThenHandsOffToARunningAgentOrRemovesHere) {
  struct row {
    const char* what;
    bool yes, running;
    std::optional<int> status;
    int runningPolls;  // how many polls still find the agent after no answer
    bool hereOK;
    int code, here;
  };
  const row rows[] = {
      {"declined", false, true, 200, 0, true, 0, 0},
      {"agent does it", true, true, 200, 0, true, 0, 0},
      {"agent answered otherwise: removed here", true, true, 403, 0, true, 0, 1},
      {"agent busy, then ends", true, true, std::nullopt, 3, true, 0, 0},
      {"agent never ends", true, true, std::nullopt, 100000, true, 1, 0},
      {"no agent", true, false, std::nullopt, 0, true, 0, 1},
      {"no agent, removal fails", true, false, std::nullopt, 0, false, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int polls = 0, here = 0, asked = 0;
    struct command final : uninstallCommandHost {
      const row& r;
      int &polls, &here, &asked;
      command(const row& r, int& polls, int& here, int& asked) : r(r), polls(polls), here(here), asked(asked) {}
      bool confirm() override { return r.yes; }
      bool alreadyRunning(uint16_t port) override {
        EXPECT_EQ(port, 47801);
        if (!r.running) return false;
        return polls++ <= r.runningPolls;
      }
      std::optional<int> askAgent(uint16_t, std::chrono::seconds limit) override {
        EXPECT_EQ(limit, std::chrono::seconds(180));
        ++asked;
        return r.status;
      }
      result<std::string> uninstallHere() override {
        ++here;
        if (!r.hereOK) return fail("no");
        return std::string(removedText);
      }
    } n(r, polls, here, asked);
    kv::testing::instantClock clock;
    EXPECT_EQ(runUninstallCommand(47801, n, clock), r.code);
    EXPECT_EQ(here, r.here);
    EXPECT_EQ(asked, r.yes && r.running ? 1 : 0);
  }
}

}  // namespace
}  // namespace kv
