#include "core/errtap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

TEST(ErrTap, ErrorWordsAsWholeWords) {
  struct {
    const char* line;
    bool report;
  } cases[] = {
      {"mount Z: from 10.0.0.2: error 53", true},
      {"peer server: ERRORS everywhere", true},
      {"Upload Failed", true},
      {"update: failure", true},
      {"it fails", true},
      {"panic: boom", true},
      {"cannot open", true},
      {"Can't reach", true},
      {"we could not", true},
      {"COULDN'T", true},
      {"connection refused", true},
      {"access denied.", true},
      {"request timed out", true},
      {"crash", true},
      {"app crashed!", true},
      {"host not responding", true},
      {"error_code=5", false},  // "_" is part of the word
      {"terrors of the night", false},
      {"errorless run", false},
      {"failedness", false},
      {"nopanic", false},
      {"could  not", false},  // two blanks
      {"timedout", false},
      {"fine: all good", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasErrorWord(c.line), c.report) << c.line;
}

TEST(ErrTap, TimePrefix) {
  EXPECT_EQ(stripTimePrefix("2024/01/02 03:04:05 mount: error"), "mount: error");
  EXPECT_EQ(stripTimePrefix("2024/01/02 03:04:05.123456 x"), "x");
  EXPECT_EQ(stripTimePrefix("2024/01/02 03:04:05x"), "2024/01/02 03:04:05x");
  EXPECT_EQ(stripTimePrefix("2024-01-02 03:04:05 x"), "2024-01-02 03:04:05 x");
  EXPECT_EQ(stripTimePrefix("  2024/01/02 03:04:05 x"), "  2024/01/02 03:04:05 x");
}

TEST(ErrTap, NumbersLeaveTheKey) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"mount Z: from 192.168.1.20: error 53", "mount Z: from 10.0.0.7: error 1326", true},
      {"handle 0x1A2B failed", "handle 0xff failed", true},
      {"session deadbeefcafe failed", "session 0123abcd9999 failed", true},
      {"Error 5", "error 6", true},                       // letter case
      {"id abcdefg failed", "id abcdefh failed", false},  // not hex: words stay
      {"code 0x failed", "code 0y failed", false},
      {"ab12cd failed", "ab99cd failed", true},  // digits inside a word still count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportKey("error", c.a) == reportKey("error", c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(reportKey("error", "Dial 10.0.0.2:47800 failed"), "error|dial #.#.#.#:# failed");
  EXPECT_EQ(reportKey("crash", "x"), "crash|x");
  EXPECT_NE(reportKey("crash", "x"), reportKey("error", "x"));
}

TEST(ErrTap, MergesByWordingAndKeepsTheLatestText) {
  errorTap t;
  t.write("2024/01/02 03:04:05 mount Z: from 192.168.1.20: error 53\n");
  t.write("2024/01/02 03:04:06 all fine\n");
  t.write("2024/01/02 03:04:07 mount Z: from 10.0.0.9: error 64\n");
  auto got = t.take(20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (reportedError{"error", "mount Z: from 10.0.0.9: error 64", 2}));
  EXPECT_TRUE(t.take(20).empty());
}

TEST(ErrTap, LinesArriveInPieces) {
  errorTap t;
  t.write("peer server: ");
  EXPECT_EQ(t.pendingCount(), 0u);
  t.write("bind failed\nsecond failed\nthird ");
  EXPECT_EQ(t.pendingCount(), 2u);
  t.write(std::string(9000, 'x'));  // an unterminated line over 8 KiB is dropped
  t.write(" failed\n");
  auto got = t.take(20);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "peer server: bind failed");
  EXPECT_EQ(got[1].message, "second failed");
  EXPECT_EQ(got[2].message, "failed");  // only what came after the discard
  t.write("   \n\n2024/01/02 03:04:05  \n");
  EXPECT_EQ(t.pendingCount(), 0u);
}

TEST(ErrTap, LongLinesAreCutOnACharacterBoundary) {
  errorTap t;
  std::string line = "error: " + std::string(590, 'a') + "ééééé";  // 597 + 10 bytes
  t.write(line + "\n");
  auto got = t.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].message.size(), 600u);
  EXPECT_GE(got[0].message.size(), 599u);
  EXPECT_TRUE(validUtf8(got[0].message));
  // Two long lines that differ only after the cut are one report.
  t.write("failed " + std::string(700, 'b') + "1\n");
  t.write("failed " + std::string(700, 'b') + "2\n");
  got = t.take(5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 2);
}

TEST(ErrTap, LimitOfSixtyReports) {
  errorTap t;
  for (int i = 0; i < 60; i++)
    t.add("error", "failure number " + std::string(1, char('a' + i % 26)) + std::string(i / 26 + 1, 'z'));
  EXPECT_EQ(t.pendingCount(), 60u);
  t.add("error", "the sixty-first failure");
  EXPECT_EQ(t.pendingCount(), 60u);
  t.add("error", "failure number az");  // a pending key still counts
  auto got = t.take(100);
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got[0].message, "failure number az");
  EXPECT_EQ(got[0].count, 2);
  for (const auto& r : got) EXPECT_NE(r.message, "the sixty-first failure");
}

TEST(ErrTap, TakeAndPutBack) {
  errorTap t;
  for (int i = 0; i < 25; i++) t.add("error", "failed step " + std::string(1, char('a' + i)));
  auto first = t.take(20);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front().message, "failed step a");
  EXPECT_EQ(first.back().message, "failed step t");
  EXPECT_EQ(t.pendingCount(), 5u);
  // One of the taken keys comes again while the delivery is under way.
  t.add("error", "failed step c");
  t.putBack(first);
  auto all = t.take(100);
  ASSERT_EQ(all.size(), 25u);
  // The five left behind stay first, then the one filed meanwhile (merged),
  // then the rest of the put-back list in its order.
  EXPECT_EQ(all[0].message, "failed step u");
  EXPECT_EQ(all[4].message, "failed step y");
  EXPECT_EQ(all[5].message, "failed step c");
  EXPECT_EQ(all[5].count, 2);
  EXPECT_EQ(all[6].message, "failed step a");
  EXPECT_EQ(all[7].message, "failed step b");
  EXPECT_EQ(all[8].message, "failed step d");
  EXPECT_EQ(all[24].message, "failed step t");
}

TEST(ErrTap, WritersOnManyTasks) {
  errorTap t;
  constexpr int writers = 4, lines = 500;
  long long taken = 0;
  {
    std::vector<std::jthread> ws;
    for (int w = 0; w < writers; w++)
      ws.emplace_back([&t, w] {
        for (int i = 0; i < lines; i++)
          t.write("worker " + std::to_string(w) + " failed at step " + std::to_string(i) + "\n");
      });
    for (int i = 0; i < 200; i++)
      for (const auto& r : t.take(20)) taken += r.count;
  }
  for (const auto& r : t.take(100)) taken += r.count;
  EXPECT_EQ(taken, writers * lines);  // nothing lost or counted twice
}

TEST(ErrTap, ReportJSON) {
  json j = reportedError{"crash", "panic: x", 3};
  EXPECT_EQ(dumpJSON(j), R"({"kind":"crash","message":"panic: x","count":3})");
}

TEST(CrashNote, LastCrash) {
  const std::string start = "2024/01/02 03:04:05 Tesmora starting: device=PC port=47800 ui=47801\n";
  std::string stack;
  for (int i = 0; i < 30; i++) stack += "\tframe " + std::to_string(i) + "\n";
  struct {
    std::string log;
    std::string want;
  } cases[] = {
      {start + "2024/01/02 03:04:06 work\n\npanic: boom [signal 11]\n\nstack:\n" + stack,
       "panic: boom [signal 11]\n\nstack:\n\tframe 0\n\tframe 1\n\tframe 2\n\tframe 3\n\tframe 4\n\tframe 5\n\tframe "
       "6\n\tframe 7\n\tframe 8\n\tframe 9\n\tframe 10"},
      // A later clean start hides the older crash.
      {start + "\npanic: old\n" + start + "2024/01/02 03:04:06 fine\n", ""},
      // Without a start line the whole text is searched; the earliest marker wins.
      {"x\nruntime: out of memory\nfatal error: later\n", "runtime: out of memory\nfatal error: later"},
      {"fatal error: at the very start has no newline before it\n", ""},
      {start + "nothing here: panic: inline is no crash\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastCrash(c.log), c.want) << c.log;
  std::string crash = lastCrash(cases[0].log);
  EXPECT_EQ(std::count(crash.begin(), crash.end(), '\n'), 13);
}

TEST(CrashNote, FromTheLogFile) {
  kv::testing::tempDir dir("crashnote");
  auto log = dir.path() / "tesmora.log";
  errorTap t;
  noteLastCrash(log, t);  // no file: nothing
  EXPECT_EQ(t.pendingCount(), 0u);
  // A crash near the end of a log larger than the 256 KiB that are read.
  std::string text = "2024/01/02 03:04:05 Tesmora starting: device=PC port=1 ui=2\n";
  text += std::string(300 * 1024, 'x') + "\n";
  text +=
      "2024/01/02 03:04:05 Tesmora starting: device=PC port=1 ui=2\n\nfatal error: concurrent map writes\n\ngoroutine "
      "1\n";
  ASSERT_TRUE(writeFilePrivate(log, text));
  noteLastCrash(log, t);
  auto got = t.take(5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "crash");
  EXPECT_EQ(got[0].message, "fatal error: concurrent map writes\n\ngoroutine 1");
}

}  // namespace
}  // namespace kv
