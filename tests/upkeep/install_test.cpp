#include "upkeep/install.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/pathtext.h"
#include "tests/core/testutil.h"
#include "tests/support/instant_clock.h"
#include "tests/support/env_guard.h"
#include "tests/upkeep/upkeep_rig.h"
#include "upkeep/autostart.h"
#include "upkeep/cleanup.h"

namespace kv {
namespace {

using test::fileThere;
using test::readText;
namespace fs = std::filesystem;

// Every step of the offer recorded; the copy is the real one unless a test
// makes it fail.
class InstallOffer : public ::testing::Test {
 protected:
  kv::testing::tempDir dir_{"install"};
  fs::path local_ = dir_.path() / "Local";
  fs::path target_ = installDir(pathUtf8(local_)) / "Kelvara.exe";
  fs::path self_ = dir_.path() / "Downloads" / "Kelvara (1).exe";
  kv::testing::envGuard env_{{"TESMORA_HOME", std::nullopt}, {"LOCALAPPDATA", pathUtf8(local_)}};
  std::vector<std::string> steps_;
  std::string title_, text_;
  bool ok_ = true;
  int copyFailures_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;

  void SetUp() override {
    fs::create_directories(self_.parent_path());
    ASSERT_TRUE(writeFileAtomic(self_, "new program"));
  }

  installNeeds needs() { return {self_, pathUtf8(local_), "1.4.89"}; }

  // The system's steps written down; the copy is real unless it is made to fail.
  struct steps final : installSystem {
    explicit steps(InstallOffer& f) : f(f) {}
    InstallOffer& f;
    bool askInstall(const std::string& t, const std::string& x) override {
      f.title_ = t;
      f.text_ = x;
      f.steps_.push_back("ask");
      return f.ok_;
    }
    void showInstallError(const Error& e) override { f.steps_.push_back("error: " + e.msg); }
    void endInstalledCopy(const fs::path& t) override { f.steps_.push_back("end " + t.filename().string()); }
    result<void> makeDir(const fs::path& d) override {
      f.steps_.push_back("mkdir");
      std::error_code ec;
      fs::create_directories(d, ec);
      if (ec) return fail(ec.message());
      return {};
    }
    result<void> copyFile(const fs::path& a, const fs::path& b) override {
      f.steps_.push_back("copy");
      if (f.copyFailures_-- > 0) return fail("in use");
      return kv::copyFile(a, b);
    }
    result<void> startMenuShortcut(const fs::path&) override {
      f.steps_.push_back("shortcut");
      return fail("no Start menu");  // ignored
    }
    result<void> startInstalled(const fs::path& t, const fs::path& d) override {
      EXPECT_EQ(t, f.target_);
      EXPECT_EQ(d, f.target_.parent_path());
      f.steps_.push_back("start");
      return {};
    }
  };
  steps sys_{*this};

  bool install(const std::vector<std::string>& args, const installNeeds& n) {
    kv::testing::instantClock clock;
    bool r = maybeInstall(args, n, sys_, clock);
    for (auto d : clock.sleeps<std::chrono::milliseconds>()) sleeps_.push_back(std::chrono::milliseconds(d));
    return r;
  }
};

TEST_F(InstallOffer, IsMadeOnlyToAStrayCopyWithoutArguments) {
  struct row {
    const char* what;
    fs::path self;
    std::vector<std::string> args;
    std::optional<std::string> home;
  };
  const row rows[] = {
      {"an argument", self_, {"--background"}, std::nullopt},
      {"a test copy", self_, {}, pathUtf8(dir_.path())},
      {"already named Kelvara.exe", self_.parent_path() / "kelVARA.EXE", {}, std::nullopt},
      {"no own path", fs::path(), {}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kv::testing::envGuard home{{"TESMORA_HOME", r.home}};
    auto n = needs();
    n.self = r.self;
    EXPECT_FALSE(install(r.args, n));
    EXPECT_TRUE(steps_.empty());
  }
  kv::testing::envGuard noLocal{{"LOCALAPPDATA", std::nullopt}};
  auto n = needs();
  n.localAppData.clear();
  EXPECT_FALSE(install({}, n));
}

TEST_F(InstallOffer, InstallsCopiesAndStartsTheInstalledCopy) {
  EXPECT_TRUE(install({}, needs()));
  EXPECT_EQ(title_, "Install Kelvara");
  EXPECT_NE(text_.find("Windows asks for your permission once."), std::string::npos);
  EXPECT_EQ(steps_, (std::vector<std::string>{"ask", "mkdir", "copy", "shortcut", "start"}));
  EXPECT_EQ(readText(target_), "new program");
}

TEST_F(InstallOffer, AnUpdateSaysSoAndEndsTheInstalledCopyBeforeTheCopy) {
  fs::create_directories(target_.parent_path());
  ASSERT_TRUE(writeFileAtomic(target_, "old program"));
  EXPECT_TRUE(install({}, needs()));
  EXPECT_EQ(title_, "Update Kelvara");
  EXPECT_EQ(text_,
            "Kelvara is already installed on this PC. This replaces it with version 1.4.89 and keeps your settings.");
  EXPECT_EQ(steps_, (std::vector<std::string>{"ask", "end Kelvara.exe", "mkdir", "copy", "shortcut", "start"}));
  EXPECT_EQ(readText(target_), "new program");
}

TEST_F(InstallOffer, CancelEndsWithoutChanges) {
  ok_ = false;
  EXPECT_TRUE(install({}, needs()));
  EXPECT_EQ(steps_, std::vector<std::string>{"ask"});
  EXPECT_FALSE(fileThere(target_.parent_path()));
}

TEST_F(InstallOffer, TheCopyIsTriedTwelveTimes) {
  struct row {
    int failures;
    bool installed;
  };
  for (auto r : {row{11, true}, row{12, false}}) {
    SCOPED_TRACE(r.failures);
    std::error_code ec;
    fs::remove(target_, ec);
    steps_.clear();
    sleeps_.clear();
    copyFailures_ = r.failures;
    EXPECT_TRUE(install({}, needs()));
    EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "copy"), 12);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(11, std::chrono::milliseconds(250)));
    EXPECT_EQ(fileThere(target_), r.installed);
    EXPECT_EQ(steps_.back(), r.installed ? "start" : "error: in use");
  }
}

TEST(InstallCopy, AFailedCopyLeavesTheOldFileByteForByte) {
  kv::testing::tempDir d("copy");
  fs::path to = d.path() / "Kelvara.exe";
  const std::string old("old\0program", 11);
  ASSERT_TRUE(writeFileAtomic(to, old));
  // A source that cannot be read, and a temporary name that cannot be made.
  EXPECT_FALSE(copyFile(d.path() / "missing.exe", to));
  EXPECT_EQ(readText(to), old);
  ASSERT_TRUE(writeFileAtomic(d.path() / "new.exe", "new program"));
  fs::create_directories(d.path() / "Kelvara.exe.part");
  EXPECT_FALSE(copyFile(d.path() / "new.exe", to));
  EXPECT_EQ(readText(to), old);
  fs::remove(d.path() / "Kelvara.exe.part");
  ASSERT_TRUE(copyFile(d.path() / "new.exe", to));
  EXPECT_EQ(readText(to), "new program");
  EXPECT_FALSE(fileThere(d.path() / "Kelvara.exe.part"));
}

}  // namespace
}  // namespace kv
