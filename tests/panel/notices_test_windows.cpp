// The system's SQLite under Wine, which has no winsqlite3.dll: the load names
// its step, and the Mac still reads the words it always has.
#include <gtest/gtest.h>

#include "panel/notices.h"

using namespace kv;

TEST(NoticesWindows, AMissingSQLiteNamesTheLoadAndTheMacSeesTheSameWords) {
  auto lib = systemSQLite();
  if (lib) GTEST_SKIP() << "winsqlite3.dll is on this system";
  EXPECT_TRUE(lib.error().msg.starts_with("LoadLibrary winsqlite3.dll: ")) << lib.error().msg;
  systemNoticeStore store;
  auto read = store.readNotices(0, 10, {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().msg, "Windows SQLite not found");
}
