#include "upkeep/sharing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/powershell.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_elevated.h"
#include "tests/support/psscan.h"
#include "tests/upkeep/upkeep_rig.h"

namespace kv {
namespace {

using test::fakeElevatedShell;
using test::fileThere;
using test::readText;
using answer = fakeElevatedShell::answer;
using cred = std::pair<std::string, std::string>;

// The n-th password the fixture's system makes.
std::string madePassword(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "Kv7-%032x", n);
  return b;
}

const char* const hostile[] = {"O'Brien", "O\u2019Brien", "\u2018x\u2019", "$(calc)",
                               "a`b",     "new\nline",    "\u201ax\u201b"};

TEST(SharingScripts, FolderList) {
  EXPECT_EQ(psFolderList(), "'Desktop','Documents','Downloads','Pictures','Videos','Music'");
}

TEST(SharingScripts, Goldens) {
  setupValues v{.user = "PC\\O'Brien",
                .exe = "C:\\Program Files\\Kelvara\\Kelvara.exe",
                .port = 47800,
                .account = "tesmora",
                .password = "Kv7-00112233445566778899aabbccddeeff",
                .home = "C:\\Users\\O'Brien"};
  EXPECT_EQ(sharingScript(v), readText(test::upkeepTestdata("setup.ps1")));
  EXPECT_EQ(unsharingScript("tesmora", "C:\\Users\\O'Brien"), readText(test::upkeepTestdata("unsetup.ps1")));
}

TEST(SharingScripts, EveryHostileValueStaysInOneLiteral) {
  for (const char* h : hostile) {
    setupValues v{.user = h, .exe = h, .port = 1, .account = "tesmora", .password = h, .home = h};
    for (const std::string& s : {sharingScript(v), unsharingScript("tesmora", h)}) {
      int found = 0;
      for (const auto& l : test::psLiterals(s)) found += l.value == h && !l.expandable;
      EXPECT_GE(found, 1) << h;
      std::string code = test::psCodeOnly(s);
      for (const char* marker : {"Brien", "calc", "a`b", "new\nline"})
        EXPECT_EQ(code.find(marker), std::string::npos) << h;
    }
  }
}

TEST(SharingScripts, NetShareListing) {
  const std::string out =
      "\r\nShare name   Resource                        Remark\r\n\r\n"
      "-------------------------------------------------------------------------------\r\n"
      "C$           C:\\                             Default share\r\n"
      "WIN-D        D:\\                             Tesmora\r\n"
      "WIN-E        E:\\Data                         Tesmora\r\n"
      "Photos       D:\\Photos\r\n"
      "WIN-x        F:\\\r\n"
      "The command completed successfully.\r\n";
  EXPECT_EQ(parseNetShare(out), (std::vector<Share>{{.name = "WIN-D", .path = "D:\\", .label = "D:"}}));
  EXPECT_TRUE(parseNetShare("").empty());
}

TEST(SharingScripts, PasswordShape) {
  std::string p = makeSharePassword();
  ASSERT_EQ(p.size(), 36u);
  EXPECT_TRUE(p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'a' && p[1] <= 'z' && p[2] >= '0' && p[2] <= '9' && p[3] == '-');
  EXPECT_EQ(p.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(p, makeSharePassword());
}

class Sharing : public ::testing::Test {
 protected:
  kv::testing::tempDir dir_{"sharing"};
  std::shared_ptr<fakeElevatedShell> shell_ = std::make_shared<fakeElevatedShell>();
  fakeClock clock_;
  std::shared_ptr<elevator> run_ = std::make_shared<elevator>(elevateFiles{dir_.path()}, shell_, clock_);
  test::recordingHost app_;
  std::mutex mu_;
  std::pair<std::string, std::string> stored_;  // "share-cred.bin"
  int saves_ = 0;
  int made_ = 0;  // passwords made
  bool ffmpeg_ = true;
  bool adminInputFails_ = false;
  bool testCopy_ = false;
  bool hostAnswers_ = true;
  std::unique_ptr<sharing> sh_ = make();

  // This PC and the neighbours as the fixture's fields say.
  struct fakeSystem final : sharingSystem, sharingNeighbours {
    explicit fakeSystem(Sharing& f) : f(f) {}
    Sharing& f;
    std::string currentUserFull() override { return "PC\\me"; }
    std::string exePath() override { return "C:\\K\\Kelvara.exe"; }
    std::string homeFolder() override { return "C:\\Users\\me"; }
    std::pair<std::string, std::string> loadShareCred() override {
      std::lock_guard lk(f.mu_);
      return f.stored_;
    }
    result<void> saveShareCred(const std::string& u, const std::string& p) override {
      std::lock_guard lk(f.mu_);
      f.stored_ = {u, p};
      ++f.saves_;
      return {};
    }
    result<std::string> netShare() override { return fail("not run here"); }
    std::string newPassword() override { return madePassword(++f.made_); }
    bool testCopy() override { return f.testCopy_; }
    bool ownFFmpegReady() override { return f.ffmpeg_; }
    result<std::string> enableAdminInput() override {
      if (f.adminInputFails_) return fail("no");
      if (auto r = f.run_->runElevated("Step 'S1'\r\nStep 'S2'\r\nStep 'S3'\r\nStep 'S4'"); !r)
        return std::unexpected(r.error());
      return std::string("ok");
    }
    bool systemHostAnswers() override { return f.hostAnswers_; }
  };

  std::unique_ptr<sharing> make() {
    auto sys = std::make_shared<fakeSystem>(*this);
    return std::make_unique<sharing>(run_, sys, sys, clock_);
  }
  std::pair<std::string, std::string> stored() {
    std::lock_guard lk(mu_);
    return stored_;
  }
  void TearDown() override { EXPECT_EQ(shell_->lastError(), ""); }
};

TEST_F(Sharing, SetUpStoresTheAccountOnlyAfterItsRunSucceeded) {
  bool storedDuringRun = true;
  shell_->duringRun = [&] { storedDuringRun = !stored().first.empty(); };
  auto r = sh_->runSetup(app_);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(storedDuringRun);
  EXPECT_EQ(stored().first, "tesmora");
  EXPECT_EQ(app_.get(), stored());
  EXPECT_EQ(sh_->setupStepCount(), 5);
  EXPECT_EQ(sh_->setupStep(), "Opening the firewall for Kelvara");
  // The password was in the script for the run only.
  EXPECT_FALSE(fileThere(run_->files().script()));
}

TEST_F(Sharing, EachSetUpRunGivesTheAccountANewPassword) {
  ASSERT_TRUE(sh_->runSetup(app_));
  const cred first = stored();
  ASSERT_TRUE(sh_->runSetup(app_));
  EXPECT_NE(stored().second, first.second);
  EXPECT_EQ(stored(), (cred{"tesmora", madePassword(2)}));
  EXPECT_EQ(app_.get(), stored());
  EXPECT_NE(shell_->scripts().back().find("$pass = '" + madePassword(2) + "'"), std::string::npos);
}

// A failed run leaves stored the password the account has: the new one
// once the run got past the account step, else the old one. Its error
// never shows the password.
TEST_F(Sharing, AFailedSetUpKeepsThePasswordTheAccountHas) {
  const cred old{"tesmora", "Kv7-ffffffffffffffffffffffffffffffff"};
  struct row {
    const char* name;
    answer mode;
    int failStep;
    bool storesNew;
  } rows[] = {
      {"refused", answer::refuse, 0, false},
      {"before the account step", answer::failAtStep, 2, false},
      {"in the account step", answer::failAtStep, 3, false},
      {"sharing the disks", answer::failAtStep, 4, true},
      {"no result after every step", answer::noResult, 0, true},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    stored_ = old;
    app_.sets = 0;
    shell_->mode = c.mode;
    shell_->failStep = c.failStep;
    shell_->failText = "bad password " + madePassword(made_ + 1);
    auto r = sh_->runSetup(app_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg.find(madePassword(made_)), std::string::npos) << r.error().msg;
    EXPECT_EQ(stored(), c.storesNew ? (cred{"tesmora", madePassword(made_)}) : old);
    EXPECT_EQ(app_.sets, c.storesNew ? 1 : 0);
    if (c.storesNew) {
      EXPECT_EQ(app_.get(), stored());
    }
  }
}

TEST_F(Sharing, RemovalClearsOnlyAfterSuccess) {
  stored_ = {"tesmora", "Kv7-ffffffffffffffffffffffffffffffff"};
  shell_->mode = answer::refuse;
  EXPECT_EQ(sh_->runUnsetup(app_).error().msg, "Administrator permission was not granted");
  EXPECT_EQ(stored().first, "tesmora");
  // Batched with another removal and refused: the credentials stay.
  auto r = run_->elevatedTogether([&] {
    EXPECT_TRUE(sh_->runUnsetup(app_));
    EXPECT_TRUE(run_->runElevated("Step 'other removal'"));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(stored().first, "tesmora");
  shell_->mode = answer::approve;
  EXPECT_TRUE(sh_->runUnsetup(app_));
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(app_.get(), stored());
}

TEST_F(Sharing, FullSetUpOneApprovalNineSteps) {
  auto r = sh_->setupEverything(app_);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r,
            "This PC is fully set up: disks are shared, and approval prompts and the sign-in screen can be used from "
            "the Mac.");
  EXPECT_EQ(shell_->prompts(), 1);
  EXPECT_EQ(sh_->setupStepCount(), 9);
  EXPECT_EQ(stored().first, "tesmora");
  // Installed, but the host it installed never answered: not fully set up.
  hostAnswers_ = false;
  r = sh_->setupEverything(app_);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Disks are shared. The part that runs before sign-in can be turned on later under Security.");
}

// A batch whose run fails never shows the sharing password in its error.
TEST_F(Sharing, AFailedFullSetUpNeverShowsThePassword) {
  shell_->mode = answer::failAtStep;
  shell_->failStep = 1;
  shell_->failText = "net user tesmora " + madePassword(1) + " failed";
  auto r = sh_->setupEverything(app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.find(madePassword(1)), std::string::npos) << r.error().msg;
  EXPECT_EQ(saves_, 0);
}

// The sharing body ran, the SYSTEM part's failed: the account has the new
// password, and so does the PC.
TEST_F(Sharing, AFullSetUpThatFailsAfterTheSharingStoresItsPassword) {
  stored_ = {"tesmora", "Kv7-ffffffffffffffffffffffffffffffff"};
  shell_->mode = answer::failAtStep;
  shell_->failStep = 7;
  ASSERT_FALSE(sh_->setupEverything(app_));
  EXPECT_EQ(stored(), (cred{"tesmora", madePassword(1)}));
  EXPECT_EQ(app_.get(), stored());
}

TEST_F(Sharing, FullSetUpRefusedStoresNothing) {
  shell_->mode = answer::refuse;
  EXPECT_EQ(sh_->setupEverything(app_).error().msg, "Administrator permission was not granted");
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(app_.sets, 0);
  EXPECT_FALSE(sh_->setupApproved());
}

TEST_F(Sharing, FullSetUpWithoutTheMediaToolWaitsThenSharesTheDisks) {
  ffmpeg_ = false;
  std::optional<result<std::string>> r;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    r = sh_->setupEverything(app_);
    done = true;
  });
  // The note shows while nothing has started.
  EXPECT_TRUE(test::eventually([&] { return sh_->setupStep() == "Downloading the video component"; }));
  EXPECT_TRUE(test::eventually([&] { return done.load(); },
                               [&] {
                                 clock_.advance(std::chrono::seconds(1));
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               }));
  t.join();
  ASSERT_TRUE(r && *r) << (r ? r->error().msg : "");
  EXPECT_EQ(**r, "Disks are shared. The part that runs before sign-in can be turned on later under Security.");
  EXPECT_EQ(sh_->setupNote(), "");
  EXPECT_EQ(sh_->setupStepCount(), 5);
}

// A test copy runs nothing elevated, but a set-up it plays through stores a
// new account password as a real one would, so its Mac gets credentials;
// one it plays as refused changes nothing.
TEST_F(Sharing, TestCopyStoresTheAccountOnlyWhenItsSetUpSucceeds) {
  testCopy_ = true;
  const cred none, kept{"tesmora", "Kv7-ffffffffffffffffffffffffffffffff"};
  struct row {
    const char* mode;
    cred before;
    bool succeeds;
  } rows[] = {{"", none, true}, {"", kept, true}, {"fail", kept, false}, {"never", none, false}};
  for (const auto& c : rows) {
    SCOPED_TRACE(c.mode);
    testing::envGuard env{{"TESMORA_TEST_SETUP", std::string(c.mode)}};
    stored_ = c.before;
    app_.sets = 0;
    std::optional<result<std::string>> r;
    std::atomic<bool> done{false};
    std::jthread t([&] {
      r = sh_->setupEverything(app_);
      done = true;
    });
    EXPECT_TRUE(test::eventually([&] { return done.load(); },
                                 [&] {
                                   clock_.advance(std::chrono::seconds(1));
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }));
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.succeeds) << (*r ? **r : r->error().msg);
    const cred after = c.succeeds ? cred{"tesmora", madePassword(made_)} : c.before;
    EXPECT_EQ(stored(), after);
    if (c.succeeds) {
      EXPECT_EQ(app_.get(), after);
    }
    EXPECT_EQ(app_.sets, c.succeeds ? 1 : 0);
  }
  EXPECT_EQ(shell_->prompts(), 0);
}

TEST_F(Sharing, ProgressReadersWithoutAFile) {
  EXPECT_FALSE(sh_->setupApproved());
  EXPECT_EQ(sh_->setupStepCount(), 0);
  EXPECT_EQ(sh_->setupStep(), "");
  ASSERT_TRUE(writeFilePrivate(sh_->setupStartedPath(), "1\r\n"));
  EXPECT_TRUE(sh_->setupApproved());
  EXPECT_EQ(sh_->setupStepCount(), 0);
  EXPECT_EQ(sh_->setupStep(), "");
}

}  // namespace
}  // namespace kv
