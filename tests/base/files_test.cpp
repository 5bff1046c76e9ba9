#include "base/files.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-files-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

// Only Linux has the modes; Windows reports its own emulation.
void expectMode([[maybe_unused]] const fs::path& p, [[maybe_unused]] fs::perms want) {
#ifndef _WIN32
  EXPECT_EQ(fs::status(p).permissions(), want) << p;
#endif
}

TEST_F(Files, AppendCreatesPrivateAndAdds) {
  const fs::path p = dir_ / "topmost";
  ASSERT_TRUE(appendFilePrivate(p, "1\n"));
  ASSERT_TRUE(appendFilePrivate(p, "2\n"));
  EXPECT_EQ(readFile(p, 100).value_or(""), "1\n2\n");
  expectMode(p, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(appendFilePrivate(dir_ / "missing" / "x", "y"));
}

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  const fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(writeFileAtomic(p, "a longer first version"));
  ASSERT_TRUE(writeFileAtomic(p, "second"));
  auto got = readFile(p, 1 << 20);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
  expectMode(p, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(writeFileAtomic(dir_ / "shared.txt", "", 0644));
  expectMode(dir_ / "shared.txt", fs::perms(0644));
  EXPECT_EQ(readFile(dir_ / "shared.txt", 0).value_or("x"), "");
}

TEST_F(Files, FailedAtomicWriteKeepsTheOldFileAndNoTemporary) {
  // A folder stands where the file should go: the rename fails.
  fs::create_directories(dir_ / "taken" / "inside");
  auto r = writeFileAtomic(dir_ / "taken", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, notSavedText) << "the user is never shown a path";
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  EXPECT_FALSE(writeFileAtomic(dir_ / "missing" / "x.json", "new"));
}

// A kill after any step of a save leaves the old file or the new one whole,
// and the next save goes through.
TEST_F(Files, AWriteStoppedAfterAnyStepLeavesTheOldOrTheNewFile) {
  const struct {
    writeStep step;
    bool landed;  // the new content is in place
  } cases[] = {
      {writeStep::written, false},
      {writeStep::flushed, false},
      {writeStep::renamed, true},
      {writeStep::folderFlushed, true},
  };
  for (const auto& c : cases) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(writeStepName(c.step)) + (existed ? " over a file" : " of a new file"));
      const fs::path p = dir_ / "kept.json";
      fs::remove(p);
      if (existed) {
        ASSERT_TRUE(writeFileAtomic(p, "old content, longer than the new"));
      }
      setWriteStopHook([&](const fs::path& target, writeStep s) { return target == p && s == c.step; });
      EXPECT_FALSE(writeFileAtomic(p, "new content"));
      setWriteStopHook({});
      auto got = readFile(p, 1 << 20);
      if (c.landed) {
        EXPECT_EQ(got.value_or("missing"), "new content");
      } else if (existed) {
        EXPECT_EQ(got.value_or("missing"), "old content, longer than the new");
      } else {
        EXPECT_FALSE(got) << "no empty or torn file where none was";
      }
      ASSERT_TRUE(writeFileAtomic(p, "after"));
      EXPECT_EQ(readFile(p, 100).value_or(""), "after");
      EXPECT_EQ(names(), std::vector<std::string>{"kept.json"});
    }
  }
}

TEST_F(Files, ADamagedFileIsCopiedAsideOnceWithAFewCopiesKept) {
  const fs::path p = dir_ / "labels.json";
  ASSERT_TRUE(writeFileAtomic(p, "{\"broken"));
  // Copies from earlier starts; the oldest two go.
  for (const char* old : {"20200101-000000", "20200102-000000", "20200103-000000", "20200104-000000"})
    ASSERT_TRUE(writeFileAtomic(dir_ / (std::string("labels.json.damaged-") + old), "old"));
  test::logCapture log(test::logCapture::containing("labels.json"));
  fs::path copy = keepDamagedCopy(p, "not JSON");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(readFile(copy, 100).value_or(""), "{\"broken");
  EXPECT_EQ(readFile(p, 100).value_or(""), "{\"broken") << "the file itself is left";
  std::vector<std::string> want{"labels.json", "labels.json.damaged-20200103-000000",
                                "labels.json.damaged-20200104-000000", copy.filename().string()};
  std::vector<std::string> got = names();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(copy.filename().string()), std::string::npos) << log.lines()[0];
  // Once a run: a second read of the same file makes no second copy.
  EXPECT_TRUE(keepDamagedCopy(p, "not JSON").empty());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Files, ConcurrentAtomicWritersNeverMixTheirBytes) {
  const fs::path p = dir_ / "state.json";
  std::vector<std::string> versions;
  for (char c = 'a'; c < 'a' + 6; ++c) versions.emplace_back(200000, c);
  std::vector<std::thread> writers;
  for (const auto& v : versions) {
    writers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(writeFileAtomic(p, v));
    });
  }
  for (auto& t : writers) t.join();
  auto got = readFile(p, 1 << 20);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_NE(std::find(versions.begin(), versions.end(), *got), versions.end()) << "torn file";
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(Files, PrivateWriteRewritesInPlace) {
  const fs::path p = dir_ / "key";
  ASSERT_TRUE(writeFilePrivate(p, "0123456789"));
  fs::create_hard_link(p, dir_ / "link");
  ASSERT_TRUE(writeFilePrivate(p, "abc"));
  EXPECT_EQ(readFile(dir_ / "link", 100).value_or(""), "abc");  // same file, truncated
  expectMode(p, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Files, ReadFileLimitsAndErrors) {
  const fs::path p = dir_ / "blob";
  ASSERT_TRUE(writeFilePrivate(p, std::string(100000, 'x')));
  EXPECT_EQ(readFile(p, 100000).value_or("").size(), 100000u);
  auto big = readFile(p, 99999);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().msg.find("larger than 99999 bytes"), std::string::npos) << big.error().msg;
  auto missing = readFile(dir_ / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().msg.find("nope"), std::string::npos) << missing.error().msg;
}

TEST_F(Files, PrivateDirCreatesParentsAndTightens) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(makePrivateDir(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", deep}) expectMode(p, fs::perms::owner_all);
  ASSERT_TRUE(makePrivateDir(deep));  // already there: fine

  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0755));
  ASSERT_TRUE(makePrivateDir(dir_ / "open"));
  expectMode(dir_ / "open", fs::perms::owner_all);

  ASSERT_TRUE(writeFilePrivate(dir_ / "file", "x"));
  EXPECT_FALSE(makePrivateDir(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace kv
