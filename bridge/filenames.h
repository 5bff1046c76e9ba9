// The names of files that travel between the two computers: the safe form a
// name from the Mac takes before it becomes a file here, the numbered
// candidates for a name already taken, and the X-TQ-Name header's encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The longest safe name, in bytes of UTF-8.
inline constexpr size_t safeNameBytes = 240;
// What a received file is called until its last byte is in.
inline constexpr std::string_view partSuffix = ".tesmora-part";

// The last element of the name with every character Windows refuses in a
// name made "_" (invalid UTF-8 becomes U+FFFD), trailing dots and spaces
// and surrounding white space removed. Nothing when what is left is empty,
// "." or "..", longer than 240 bytes or still breaks the name rules (a
// device name such as CON or nul.txt).
std::optional<std::string> safeFileName(std::string_view name);

// The n-th name to try for name: the name itself for n = 1, then
// "stem (n)ext" with the extension from the last "." (README gives
// "README (2)", .profile gives " (2).profile"). The stem is shortened, at a
// character's end, so that the candidate with the part suffix still fits a
// file name on Windows (255 UTF-16 units).
std::string candidateName(std::string_view name, int n);

// The X-TQ-Name codec: UTF-8 percent-encoded as a URL path segment (letters,
// digits and - _ . ~ $ & + : = @ stay), and its reverse, which takes any
// "%" with two hex digits, keeps "+" and gives "" for a malformed escape.
std::string encodeFileName(std::string_view name);
std::string decodeFileName(std::string_view header);

}  // namespace kv
