#include "bridge/filenames.h"

#include <gtest/gtest.h>

#include "base/winname.h"

namespace kv {
namespace {

TEST(FileNames, SafeFileName) {
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x/evil.bat", "evil.bat"},
      {"..\\..\\x\\evil.bat", "evil.bat"},
      {"C:evil.bat", "evil.bat"},
      {"a<b>?.txt", "a_b__.txt"},
      {"name. . .", "name"},
      {"  spaced  ", "spaced"},
      {"\xE3\x80\x80wide\xE3\x80\x80", "wide"},  // ideographic spaces
      {"ctl\x01.txt", "ctl_.txt"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {"dir/", "dir"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"...", std::nullopt},
      {"///", "_"},  // separators only: the separator, made safe
      {"CON", std::nullopt},
      {"nul.txt", std::nullopt},
      {"x/aux", std::nullopt},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.out) << c.in;
}

TEST(FileNames, CandidatesAndCodec) {
  EXPECT_EQ(candidateName("report.pdf", 1), "report.pdf");
  EXPECT_EQ(candidateName("report.pdf", 3), "report (3).pdf");
  EXPECT_EQ(candidateName("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(candidateName("README", 2), "README (2)");
  EXPECT_EQ(candidateName(".profile", 2), " (2).profile");
  // Room is kept for the number and the part suffix within 255 UTF-16 units,
  // and a character is never cut in two.
  std::string longName = std::string(233, 'a') + "\xE2\x82\xAC.txt";
  ASSERT_EQ(safeFileName(longName), longName);
  EXPECT_EQ(candidateName(longName, 9), std::string(233, 'a') + "\xE2\x82\xAC (9).txt");
  EXPECT_EQ(candidateName(longName, 12), std::string(233, 'a') + " (12).txt");

  struct {
    std::string plain, wire;
  } codec[] = {
      {"Grüße aus Köln.txt", "Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln.txt"},
      {"a+b=c@d:e$f&g~h-i_j.k", "a+b=c@d:e$f&g~h-i_j.k"},
      {"100% sure?.txt", "100%25%20sure%3F.txt"},
      {"a/b\\c", "a%2Fb%5Cc"},
  };
  for (auto& k : codec) {
    EXPECT_EQ(encodeFileName(k.plain), k.wire);
    EXPECT_EQ(decodeFileName(k.wire), k.plain);
  }
  EXPECT_EQ(decodeFileName("a+b"), "a+b");
  EXPECT_EQ(decodeFileName("%c3%bc"), "ü");
  for (const char* bad : {"%", "%4", "%zz", "ok%G1"}) EXPECT_EQ(decodeFileName(bad), "") << bad;
}

TEST(WinPath, FormatCharactersNeverReachAName) {
  // Every range of the table at both ends, and their neighbours.
  struct {
    char32_t c;
    bool format;
  } points[] = {
      {0x00AD, true},  {0x00AC, false}, {0x0600, true},   {0x0605, true},  {0x0606, false}, {0x061C, true},
      {0x200A, false}, {0x200B, true},  {0x200F, true},   {0x2010, false}, {0x2029, false}, {0x202A, true},
      {0x202E, true},  {0x202F, false}, {0x2060, true},   {0x2065, false}, {0x2066, true},  {0x2069, true},
      {0x206F, true},  {0xFEFF, true},  {0xFFFB, true},   {0xFFFC, false}, {0x110BD, true}, {0xE0001, true},
      {0xE0020, true}, {0xE007F, true}, {0xE0080, false}, {'a', false},    {0x00E9, false}, {0x1F600, false},
  };
  for (auto& p : points) EXPECT_EQ(winFormatChar(p.c), p.format) << std::hex << uint32_t(p.c);

  // Replaced wherever a name from the Mac becomes a file: received names,
  // staged drops (each element) and archive entries share the one table.
  EXPECT_EQ(winNoFormatChars("invoice\u202Efdp.exe"), "invoice_fdp.exe");
  EXPECT_EQ(winNoFormatChars("\U000E0041x\u00ADy"), "_x_y");
  EXPECT_EQ(winNoFormatChars("caf\u00E9 \U0001F600"), "caf\u00E9 \U0001F600");
  EXPECT_EQ(winNoFormatChars(std::string("a\xFF\xE2\x80", 4)), std::string("a\xFF\xE2\x80", 4));  // not UTF-8: left
  EXPECT_EQ(safeFileName("x/\u2067evil\u2069.txt"), "_evil_.txt");
  EXPECT_EQ(safeFileName("\u200B"), "_");
}

}  // namespace
}  // namespace kv
