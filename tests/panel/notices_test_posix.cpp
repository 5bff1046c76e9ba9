#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/files.h"
#include "base/env.h"
#include "panel/notices.h"
#include "tests/core/testutil.h"

using namespace kv;

namespace {

// The fixture database, built from its SQL text.
std::filesystem::path makeFixture(const std::filesystem::path& dir) {
  auto sql =
      readFile(std::filesystem::path(envOr("KELVARA_SOURCE_DIR")) / "tests/panel/testdata/wpndatabase.sql", 1 << 20);
  EXPECT_TRUE(sql) << "KELVARA_SOURCE_DIR";
  auto path = dir / "wpndatabase.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql ? sql->c_str() : "", nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return path;
}

std::string nameOf(const std::string& id) { return noticeAppName(id, {{"Files", "microsoft.windows.explorer"}}); }

}  // namespace

TEST(Notices, ReadsTheNewestToastsWithATitle) {
  kv::testing::tempDir dir("wpn");
  auto db = makeFixture(dir.path());
  auto list = readNoticesFrom(*systemSQLite(), db, 0, 40, nameOf);
  ASSERT_TRUE(list) << list.error().msg;
  // 40 rows come back; the blank, tile and broken ones drop out of them.
  ASSERT_EQ(list->size(), 38u);
  EXPECT_EQ((*list)[0], (winNotice{50, 1700000050, "Microsoft.Windows.Explorer", "Files", "Second binding", ""}));
  EXPECT_EQ((*list)[1],
            (winNotice{48, 0, "C:\\Tools\\Backup\\backup.exe", "exe", "Backup finished", "12 files\n3.2 GB copied"}));
  EXPECT_EQ((*list)[2], (winNotice{45, 1700000045, "Contoso.Mail_8wekyb3d8bbwe!App", "Mail", "Message 45", ""}));
  EXPECT_EQ(list->back().ID, 10);
  for (size_t i = 1; i < list->size(); i++) EXPECT_GT((*list)[i - 1].ID, (*list)[i].ID);
}

TEST(Notices, SinceAndLimitAreBound) {
  kv::testing::tempDir dir("wpn");
  auto db = makeFixture(dir.path());
  auto none = readNoticesFrom(*systemSQLite(), db, 51, 40, nameOf);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = readNoticesFrom(*systemSQLite(), db, 43, 2, nameOf);
  ASSERT_TRUE(two);
  // 51 has no handler row and 49 does not parse: of the two rows taken only 50 is left.
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].ID, 50);
}

TEST(Notices, ReaderErrors) {
  kv::testing::tempDir dir("wpn");
  EXPECT_EQ(readNoticesFrom(nullptr, dir.path() / "x.db", 0, 40, nameOf).error().msg, "Windows SQLite not found");
  EXPECT_EQ(readNoticesFrom(*systemSQLite(), dir.path() / "missing.db", 0, 40, nameOf).error().msg,
            "couldn’t open the notification database");
  ASSERT_TRUE(writeFileAtomic(dir.path() / "other.db", ""));
  EXPECT_EQ(readNoticesFrom(*systemSQLite(), dir.path() / "other.db", 0, 40, nameOf).error().msg,
            "couldn’t read the notification database");
}
