// Putting values into PowerShell, and where PowerShell lives.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The value as one PowerShell single-quoted literal: in single quotes, with
// every character PowerShell takes as a single quote (' and the typographic
// ‘ ’ ‚ ‛) doubled, so nothing inside can end the literal. Nothing in a
// single-quoted literal is expanded ($, backtick, newlines stay as they are).
std::string psQuote(std::string_view value);

// Windows PowerShell by full path (System32), never looked up on PATH.
std::string powershellExe();

}  // namespace kv
