// Readers of outside input that other parts build on.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/net.h"

using namespace kv;

TEST(SplitHostPort, StrayBracketsAreRefused) {
  for (const char* bad : {"[[x]:400", "[a[b]:80", "a]:80", "a[:80", "]:80"}) EXPECT_FALSE(splitHostPort(bad)) << bad;
  auto ok = splitHostPort("[fe80::1%eth0]:47800");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "fe80::1%eth0");
  EXPECT_EQ(ok->second, 47800);
}

TEST(ReadInt, ValuesOutsideTheSignedRangeAreNotNumbers) {
  auto doc = parseJSON(R"({"big": 18446744073709551615, "edge": 9223372036854775807, "neg": -9223372036854775808,
                          "over": 9223372036854775808, "small": 2147483648})");
  ASSERT_TRUE(doc);
  long long v = 0;
  EXPECT_FALSE(readInt(*doc, "big", v));
  EXPECT_FALSE(readInt(*doc, "over", v));
  ASSERT_TRUE(readInt(*doc, "edge", v));
  EXPECT_EQ(v, INT64_MAX);
  ASSERT_TRUE(readInt(*doc, "neg", v));
  EXPECT_EQ(v, INT64_MIN);
  int i = 0;
  EXPECT_FALSE(readInt(*doc, "small", i));
}
