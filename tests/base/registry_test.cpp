#include "base/registry.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

using kv::testing::tempDir;

TEST(JsonRegistry, ValuesKeepTheirTypeAcrossInstancesAndCase) {
  tempDir d("reg");
  auto file = d.path() / "registry.json";
  {
    jsonRegistry r(file);
    ASSERT_TRUE(r.writeString("Software\\A", "Name", "text"));
    ASSERT_TRUE(r.writeDword("Software\\A", "Count", 7));
    ASSERT_TRUE(r.writeBinary("Software\\A\\B", "Bytes", std::string("\x03\0\xff", 3)));
  }
  jsonRegistry r(file);
  EXPECT_EQ(r.readString("software\\a", "NAME"), "text");
  EXPECT_EQ(r.readDword("Software\\A", "Count"), 7u);
  EXPECT_EQ(r.readBinary("Software\\A\\B", "Bytes"), std::string("\x03\0\xff", 3));
  // A value read as another type is missing.
  EXPECT_FALSE(r.readDword("Software\\A", "Name"));
  EXPECT_FALSE(r.readString("Software\\A", "Count"));
  EXPECT_FALSE(r.readString("Software\\Other", "Name"));
}

TEST(JsonRegistry, DeletesValuesAndWholeKeysAndMissingOnesAreNoError) {
  tempDir d("reg");
  jsonRegistry r(d.path() / "sub" / "registry.json");
  EXPECT_TRUE(r.deleteValue("Software\\A", "Nothing"));
  EXPECT_TRUE(r.deleteKey("Software\\A"));
  ASSERT_TRUE(r.writeString("Software\\A", "One", "1"));
  ASSERT_TRUE(r.writeString("Software\\A", "Two", "2"));
  ASSERT_TRUE(r.writeString("Software\\A\\Child", "X", "x"));
  ASSERT_TRUE(r.writeString("Software\\AB", "Y", "y"));
  ASSERT_TRUE(r.deleteValue("Software\\A", "one"));
  EXPECT_FALSE(r.readString("Software\\A", "One"));
  EXPECT_EQ(r.readString("Software\\A", "Two"), "2");
  ASSERT_TRUE(r.deleteKey("software\\a"));
  EXPECT_FALSE(r.keyExists("Software\\A"));
  EXPECT_FALSE(r.readString("Software\\A\\Child", "X"));
  // A key whose name only starts the same stays.
  EXPECT_EQ(r.readString("Software\\AB", "Y"), "y");
}

TEST(JsonRegistry, ABrokenFileReadsAsEmpty) {
  tempDir d("reg");
  ASSERT_TRUE(writeFileAtomic(d.path() / "registry.json", "{not json"));
  jsonRegistry r(d.path() / "registry.json");
  EXPECT_FALSE(r.readString("K", "V"));
  ASSERT_TRUE(r.writeString("K", "V", "v"));
  EXPECT_EQ(r.readString("K", "V"), "v");
}

}  // namespace
}  // namespace kv
