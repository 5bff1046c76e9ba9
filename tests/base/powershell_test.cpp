#include "base/powershell.h"

#include <gtest/gtest.h>

#include "tests/support/psscan.h"

namespace kv {
namespace {

struct quoteCase {
  std::string value, quoted;
};

TEST(PsQuote, DoublesEveryQuoteThatEndsALiteral) {
  const quoteCase cases[] = {
      {"O'Brien", "'O''Brien'"},
      {"O\u2019Brien", "'O\u2019\u2019Brien'"},
      {"\u2018x\u2019", "'\u2018\u2018x\u2019\u2019'"},
      {"\u201ax\u201b", "'\u201a\u201ax\u201b\u201b'"},
      {"$(calc)", "'$(calc)'"},
      {"a`b", "'a`b'"},
      {"a\nb", "'a\nb'"},
      {"", "''"},
      {"\u201cdouble\u201d", "'\u201cdouble\u201d'"},  // double quotes mean nothing here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psQuote(c.value), c.quoted) << c.value;
    // Read back by PowerShell's rules it is one literal holding the value.
    auto lits = test::psLiterals(c.quoted);
    ASSERT_EQ(lits.size(), 1u) << c.value;
    EXPECT_EQ(lits[0].value, c.value);
    EXPECT_EQ(lits[0].end, c.quoted.size());
  }
}

TEST(PsQuote, ScannerSeesAValueBreakingOutOfABadlyQuotedLiteral) {
  // The scanner itself: a quote left single ends the literal early, and what
  // follows is code.
  std::string bad = "$a='O'Brien; calc'";
  EXPECT_NE(test::psCodeOnly(bad).find("calc"), std::string::npos);
  std::string good = "$a=" + psQuote("O'Brien; calc");
  EXPECT_EQ(test::psCodeOnly(good).find("calc"), std::string::npos);
}

}  // namespace
}  // namespace kv
