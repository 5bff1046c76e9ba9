// Readers of outside input that other parts build on.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>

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

TEST(ParseJSON, KeepsOrderAndLetsTheLastOfARepeatedKeyWin) {
  // Below and above the size at which the parser starts hashing keys.
  for (int n : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < n; i++) text += "\"k" + std::to_string(n - i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":{\"a\":[1,{\"b\":null}],\"a\":2},\"k2\":\"x\"}";
    auto doc = parseJSON(text);
    ASSERT_TRUE(doc) << doc.error().msg;
    ASSERT_EQ(doc->size(), size_t(n)) << n;
    EXPECT_EQ(doc->begin().key(), "k" + std::to_string(n));  // document order, not sorted
    EXPECT_EQ((*doc)["k1"], json::parse(R"({"a":2})"));
    EXPECT_EQ((*doc)["k2"], "x");
    EXPECT_EQ(std::prev(doc->end()).key(), "k1");  // a repeat keeps its first place
  }
  EXPECT_EQ(dumpJSON(*parseJSON(R"([1,[],{},[{"z":1,"a":[true,false,1.5,-2]}],"s"])")),
            R"([1,[],{},[{"z":1,"a":[true,false,1.5,-2]}],"s"])");
  for (const char* bad : {"", "{", "{\"a\" 1}", "[1,]", "{\"a\":1}x", "nul"}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().msg.find("parse error"), std::string::npos) << r.error().msg;
  }
}

// An object of many keys (well inside a peer body's limit) decodes in time
// linear in its size; an order-keeping insert of each key would take minutes.
TEST(ParseJSON, ManyKeysDecodeInLinearTime) {
  constexpr int n = 200000;
  std::string text = "{";
  for (int i = 0; i < n; i++) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"key7\":\"again\"}";
  auto start = std::chrono::steady_clock::now();
  auto doc = parseJSON(text);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), size_t(n));
  EXPECT_EQ((*doc)["key7"], "again");
  EXPECT_EQ((*doc)["key199999"], 199999);
  // Only a guard against the quadratic form, which takes minutes under the
  // sanitizers (bench/json_bench.cpp measures the real figure).
  EXPECT_LT(took, std::chrono::seconds(60));
}
