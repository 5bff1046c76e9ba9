#include "bridge/cliptext.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kv {
namespace {

TEST(ClipText, LineEndsBecomeCRLFOnTheClipboardAndLFOffIt) {
  struct c {
    std::string text;
    std::u16string board;
  };
  std::vector<c> cases = {
      {"a\r\nb", u"a\r\nb"},
      {"a\nb\n", u"a\r\nb\r\n"},
      {"a\rb", u"a\rb"},  // a lone CR stays
      {"\n\n", u"\r\n\r\n"},
      {"\r\r\n", u"\r\r\n"},
      {std::string("a\0b", 3), u"ab"},
      {std::string("a\r\0\nb\0", 6), u"a\r\nb"},  // NULs go first, then line ends
      {"grüße €😀", u"grüße €😀"},
      {"", u""},
  };
  for (auto& k : cases) EXPECT_EQ(clipToUnicode(k.text), k.board) << k.text;

  EXPECT_EQ(clipFromUnicode(u"a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
  EXPECT_EQ(clipFromUnicode(u"😀\r\n"), "😀\n");
  EXPECT_EQ(clipFromUnicode(std::u16string(1, char16_t(0xd800))), "\xef\xbf\xbd") << "a lone surrogate";
}

TEST(ClipHistory, KeepsFifteenDistinctTextsNewestFirst) {
  clipHistoryStore h;
  for (const char* blank : {"", "   ", "\n\t \r\n"}) h.noteClip(blank, "here", 1);
  EXPECT_TRUE(h.clipHistory().empty()) << "blank texts are not kept";

  for (int i = 1; i <= 16; i++) h.noteClip("text " + std::to_string(i), i % 2 ? "here" : "peer", 1000 + i);
  auto list = h.clipHistory();
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list.front().Text, "text 16");
  EXPECT_EQ(list.front().ID, 16);
  EXPECT_EQ(list.front().From, "peer");
  EXPECT_EQ(list.front().At, 1016);
  EXPECT_EQ(list.back().Text, "text 2") << "the 16th pushes the oldest out";
  EXPECT_FALSE(h.clipText(1));

  // The same text again moves to the top with a new id; one with other
  // white space around it is another text.
  h.noteClip("text 5", "peer", 2000);
  h.noteClip(" text 6", "here", 2001);
  list = h.clipHistory();
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[0].Text, " text 6");
  EXPECT_EQ(list[1].Text, "text 5");
  EXPECT_EQ(list[1].ID, 17);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.Text == "text 5"; }), 1);
  EXPECT_FALSE(h.clipText(5)) << "ids are not reused";
  EXPECT_EQ(h.clipText(17), "text 5");
}

TEST(ClipHistory, TheListCutsLongTextsButCopyingGivesThemWhole) {
  clipHistoryStore h;
  // One byte, then two-byte letters: byte 4000 falls inside a letter.
  std::string text = "x";
  for (int i = 0; i < 2500; i++) text += "é";
  ASSERT_EQ(text.size(), 5001u);
  h.noteClip(text, "peer", 7);
  auto list = h.clipHistory();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Text.size(), 4000u);
  EXPECT_EQ(h.clipText(list[0].ID)->size(), 5001u);
  // The panel's JSON: its keys, and the cut letter written as U+FFFD.
  json j = parseJSON(dumpJSON(toJSON(list))).value();
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j[0]["id"], 1);
  EXPECT_EQ(j[0]["at"], 7);
  EXPECT_EQ(j[0]["from"], "peer");
  EXPECT_TRUE(j[0]["text"].get<std::string>().ends_with("é\xef\xbf\xbd"));
  EXPECT_EQ(dumpJSON(toJSON(std::vector<clipEntry>{})), "[]");
}

}  // namespace
}  // namespace kv
