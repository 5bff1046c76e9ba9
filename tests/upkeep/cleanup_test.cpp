#include "upkeep/cleanup.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/pathtext.h"
#include "tests/core/testutil.h"
#include "tests/support/instant_clock.h"
#include "tests/upkeep/upkeep_rig.h"
#include "upkeep/autostart.h"

namespace kv {
namespace {

using test::fileThere;
namespace fs = std::filesystem;

// The places of an installed program in a folder of the test's own; the
// removal is the real one, the waits are only counted.
class FinishUninstall : public ::testing::Test {
 protected:
  kv::testing::tempDir dir_{"finish"};
  fs::path settings_ = dir_.path() / "settings";
  fs::path local_ = dir_.path() / "Local" / "Kelvara";
  fs::path program_ = dir_.path() / "Local" / "Programs" / "Kelvara";
  fs::path exe_ = program_ / "Kelvara.exe";
  fs::path runner_ = dir_.path() / "temp" / "Kelvara-remove-x.exe";
  std::vector<std::pair<long long, std::chrono::milliseconds>> waits_;
  std::vector<std::chrono::milliseconds> sleeps_;

  void SetUp() override {
    for (auto& d : {settings_, local_, program_, runner_.parent_path()}) fs::create_directories(d);
    for (auto& f : {exe_, runner_}) ASSERT_TRUE(writeFileAtomic(f, "the program"));
    ASSERT_TRUE(writeFileAtomic(settings_ / "config.json", "{}"));
    ASSERT_TRUE(writeFileAtomic(local_ / "ffmpeg.exe", "x"));
  }

  // The system as the runner meets it: real removals unless a test says
  // otherwise, waits and sleeps written down.
  struct fakeSystem final : cleanupSystem {
    explicit fakeSystem(FinishUninstall& f) : f(f) {}
    FinishUninstall& f;
    std::function<result<void>(const fs::path&)> removeBy;
    void waitForProcess(long long pid, std::chrono::milliseconds l) override { f.waits_.emplace_back(pid, l); }
    result<void> removeTree(const fs::path& p) override { return removeBy ? removeBy(p) : removeTreeNoFollow(p); }
    bool isProgramCopy(const fs::path& p) override { return sameBytes(p, f.runner_); }
  };
  fakeSystem sys_{*this};
  kv::testing::instantClock clock_;

  knownPlaces places(bool testCopy = false) {
    return {.settings = settings_, .testCopy = testCopy, .localData = local_, .programDir = program_};
  }
  int finish(const std::vector<std::string>& values, bool testCopy = false) {
    int code = finishUninstall(values, places(testCopy), sys_, clock_);
    sleeps_.clear();
    for (auto d : clock_.sleeps<std::chrono::milliseconds>()) sleeps_.push_back(std::chrono::milliseconds(d));
    return code;
  }
  static std::string s(const fs::path& p) { return pathUtf8(p); }
};

TEST_F(FinishUninstall, WaitsForTheAgentThenRemovesEveryKnownPlace) {
  EXPECT_EQ(finish({"4242", s(exe_), s(settings_), s(local_), s(program_)}), 0);
  EXPECT_EQ(waits_, (std::vector<std::pair<long long, std::chrono::milliseconds>>{{4242, std::chrono::seconds(20)}}));
  for (auto& p : {exe_, settings_, local_, program_}) EXPECT_FALSE(fileThere(p)) << p;
  // The runner's own file stays behind in the temporary folder.
  EXPECT_TRUE(fileThere(runner_));
}

TEST_F(FinishUninstall, OnlyAProcessIdDoesNothing) {
  EXPECT_EQ(finish({"4242"}), 0);
  EXPECT_EQ(finish({}), 0);
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(fileThere(settings_ / "config.json"));
}

TEST_F(FinishUninstall, RefusesEveryPathThatIsNotOneOfTheProgramsPlaces) {
  fs::path home = dir_.path() / "home";
  fs::path other = dir_.path() / "Local" / "Other.exe";
  fs::create_directories(home);
  ASSERT_TRUE(writeFileAtomic(home / "thesis.doc", "mine"));
  ASSERT_TRUE(writeFileAtomic(other, "another program"));
  EXPECT_EQ(finish({"1", s(home), s(other), "relative/Kelvara", s(dir_.path() / "Local"), s(settings_ / ".." / "home"),
                    s(settings_)}),
            0);
  EXPECT_TRUE(fileThere(home / "thesis.doc"));
  EXPECT_TRUE(fileThere(other));
  EXPECT_TRUE(fileThere(program_));
  EXPECT_FALSE(fileThere(settings_));
}

TEST_F(FinishUninstall, ALinkInTheSettingsFolderGoesWithoutItsTarget) {
  fs::path outside = dir_.path() / "Documents";
  fs::create_directories(outside);
  ASSERT_TRUE(writeFileAtomic(outside / "keep.txt", "keep"));
  std::error_code ec;
  fs::create_directory_symlink(outside, settings_ / "linked", ec);
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  fs::create_symlink(outside / "keep.txt", settings_ / "file-link", ec);
  EXPECT_EQ(finish({"1", s(settings_)}), 0);
  EXPECT_FALSE(fileThere(settings_));
  EXPECT_TRUE(fileThere(outside / "keep.txt"));
}

TEST_F(FinishUninstall, ALockedPlaceIsTriedTwentyTimesThenGivenUp) {
  int tries = 0;
  sys_.removeBy = [&](const fs::path& p) -> result<void> {
    if (p == fs::path(s(local_))) {
      ++tries;
      return fail("in use");
    }
    return removeTreeNoFollow(p);
  };
  EXPECT_EQ(finish({"1", s(local_), s(settings_)}), 0);
  EXPECT_EQ(tries, 20);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(250)));
  // The next place is still removed.
  EXPECT_FALSE(fileThere(settings_));
}

TEST_F(FinishUninstall, ATestCopyRemovesOnlyTheProgramsOwnFilesInItsFolder) {
  ASSERT_TRUE(writeFileAtomic(settings_ / "tesmora.log", "log"));
  ASSERT_TRUE(writeFileAtomic(settings_ / "notes.txt", "someone else's"));
  fs::create_directories(settings_ / "fixtures");
  EXPECT_EQ(finish({"1", s(settings_), s(exe_)}, true), 0);
  EXPECT_TRUE(fileThere(settings_ / "notes.txt"));
  EXPECT_TRUE(fileThere(settings_ / "fixtures"));
  EXPECT_FALSE(fileThere(settings_ / "config.json"));
  EXPECT_FALSE(fileThere(settings_ / "tesmora.log"));
  EXPECT_TRUE(fileThere(exe_));
}

}  // namespace
}  // namespace kv
