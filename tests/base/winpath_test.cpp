#include "base/winpath.h"

#include <gtest/gtest.h>

#include "base/winname.h"

namespace kv {
namespace {

TEST(WinPath, CleanJoinAndRoots) {
  struct {
    std::string in, clean;
    size_t root;
  } cases[] = {
      {"C:\\a\\b\\..\\c", "C:\\a\\c", 3},
      {"C:/a/./b//", "C:\\a\\b", 3},
      {"C:\\..\\..\\x", "C:\\x", 3},  // clamped at the root
      {"C:\\", "C:\\", 3},
      {"C:a\\..\\..", "C:..", 2},  // drive-relative: a leading ".." stays
      {"\\\\srv\\share\\a\\..\\..\\..\\b", "\\\\srv\\share\\b", 12},
      {"\\\\srv\\share", "\\\\srv\\share\\", 11},
      {"\\a\\..\\..\\b", "\\b", 1},
      {"a\\..\\..\\b", "..\\b", 0},
      {"", ".", 0},
      {"./", ".", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(winClean(c.in), c.clean) << c.in;
    EXPECT_EQ(winRootLength(c.in), c.root) << c.in;
  }
  EXPECT_EQ(winJoin("D:\\", "Users/me/../me/Desktop"), "D:\\Users\\me\\Desktop");
  EXPECT_EQ(winJoin("D:\\share", "..\\..\\Windows"), "D:\\Windows");
  EXPECT_TRUE(winWithin("d:\\SHARE\\x", "D:\\share"));
  EXPECT_TRUE(winWithin("D:\\share", "D:\\share\\"));
  EXPECT_FALSE(winWithin("D:\\shared\\x", "D:\\share"));
  EXPECT_FALSE(winWithin(winJoin("D:\\share", "..\\..\\Windows"), "D:\\share"));
  EXPECT_TRUE(winWithin("E:\\anything", "E:\\"));
  EXPECT_TRUE(winEqualFold("Straße.TXT", "straße.txt"));
}

TEST(WinPath, NamesCompareAsWindowsComparesThem) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Notepad.EXE", "notepad.exe", true}, {"ÄPFEL.EXE", "äpfel.exe", true},
      {"ŁÓDŹ.exe", "łódź.EXE", true},       {"ΑΒΓ.exe", "αβγ.exe", true},
      {"ЖУК Ёж.exe", "жук ёж.exe", true},   {"ÿ.exe", "Ÿ.exe", true},
      {"äpfel.exe", "apfel.exe", false},    {"a.exe", "a.ex", false},
      {"\xff.exe", "\xff.EXE", true},  // bytes that are no UTF-8 compare as they are
      {"\xff.exe", "\xfe.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(winSameName(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(WinPath, NameRules) {
  for (const char* bad : {"",     ".",        "..",          "CON",      "con.txt", "Nul", "aux.tar.gz",
                          "COM1", "lpt9.log", "COM\xC2\xB9", "CON .txt", "conin$",  "a:b", "a:Zone.Identifier",
                          "x.",   "x ",       "a/b",         "a\\b",     "a*b",     "a?",  "a\"b",
                          "<x>",  "a|b",      "tab\there",   "nl\n"}) {
    EXPECT_FALSE(winNameOK(bad)) << bad;
  }
  for (const char* good : {"report.pdf", "COM10", "CONSOLE.txt", "lpt", "nul_", ".profile", "x..y", " lead",
                           "Ünïcödé – plan.pdf", "報告 2025.pdf", "%2e%2e"}) {
    EXPECT_TRUE(winNameOK(good)) << good;
  }
}

TEST(WinPath, FullPathsNeedADriveAndSeparatorOrAUNCStart) {
  struct {
    const char* path;
    bool full;
  } cases[] = {
      {"C:\\Users", true}, {"c:/x", true},     {"\\\\srv\\share", true}, {"//srv", true},  {"C:", false},
      {"C:x", false},      {"\\x", false},     {"\\\\\\x", false},       {"1:\\x", false}, {"x\\C:\\", false},
      {"", false},         {"/home/x", false},
  };
  for (auto& c : cases) EXPECT_EQ(winAbsolute(c.path), c.full) << c.path;
}

}  // namespace
}  // namespace kv
