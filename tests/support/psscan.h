// Reads a PowerShell script the way PowerShell splits it into quoted
// literals, so a test can tell whether a value stays inside one literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

struct psLiteral {
  std::size_t begin = 0, end = 0;  // the quotes included
  std::string value;               // the text the literal stands for
  bool expandable = false;         // a double-quoted string
};

// Every quoted literal of the script, in order; comments are skipped.
std::vector<psLiteral> psLiterals(std::string_view script);

// The script with the inside of every literal blanked: what PowerShell runs
// as code.
std::string psCodeOnly(std::string_view script);

}  // namespace kv::test
