#include "base/text.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Text, WidenNarrowRoundTrip) {
  // ASCII, 2-, 3- and 4-byte characters (the last needs a surrogate pair).
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const std::u16string w16 = widen16(s);
  EXPECT_EQ(w16, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(narrow(w16), s);
  EXPECT_EQ(narrow(widen(s)), s);
  EXPECT_EQ(widen(s).size(), sizeof(wchar_t) == 2 ? 6u : 5u);
  EXPECT_EQ(narrow(widen("")), "");
}

TEST(Text, BadInputBecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"a\xFF!", "a" + fffd + "!"},
      {"\xC0\xAF", fffd + fffd},             // overlong '/'
      {"\xED\xA0\x80", fffd + fffd + fffd},  // encoded surrogate
      {"x\xE2\x82", "x" + fffd + fffd},      // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(narrow(widen16(c.in)), c.out) << c.in;
  // An unpaired surrogate on the UTF-16 side.
  EXPECT_EQ(narrow(std::u16string{u'a', 0xD800, u'b'}), "a" + fffd + "b");
  EXPECT_EQ(narrow(std::u16string{0xDC00}), fffd);
}

TEST(Text, CutAtCharacterBoundary) {
  const std::string s = "ab\xE2\x82\xAC!";  // "ab€!", € is 3 bytes
  struct {
    std::size_t max;
    std::string_view want;
  } cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xE2\x82\xAC"}, {6, s}, {100, s}};
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(s, c.max), c.want) << c.max;
  // Not UTF-8 at all: falls back to a byte cut rather than eating the text.
  EXPECT_EQ(cutUtf8("\x80\x80\x80\x80\x80", 4).size(), 4u);
}

TEST(Text, ValidUtf8) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("plain"));
  EXPECT_TRUE(validUtf8("\xEF\xBF\xBD\xF4\x8F\xBF\xBF"));  // U+FFFD, U+10FFFF
  for (std::string_view bad :
       {"\xFF", "\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(validUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace kv
