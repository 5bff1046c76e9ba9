// Windows paths as the Mac names them, handled as text by the same rules in
// both builds: "\" and "/" both separate, a path may start with a drive
// ("C:", "C:\") or a UNC root ("\\server\share\"), cleaning never climbs
// above the root, and names compare without regard to case. The name rules
// say which single names may become a file on the PC.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

bool winIsSep(char c);

// The length of the path's root: 3 for "C:\", 2 for "C:", the whole
// "\\server\share" plus its separator for a UNC path, 1 for a lone leading
// separator, 0 for a relative path.
size_t winRootLength(std::string_view path);

// The path with "\" separators, runs of separators made one, "." elements
// removed and ".." elements taking away the element before them; at the
// root a ".." is dropped, in a relative path a leading one stays. An empty
// result is ".".
std::string winClean(std::string_view path);

// dir and rel joined by one "\" and cleaned.
std::string winJoin(std::string_view dir, std::string_view rel);

// The last element, separators at the end ignored.
std::string winBase(std::string_view path);

// ASCII letters compared without regard to case (what Windows does for the
// names we meet; other letters compare exactly).
bool winEqualFold(std::string_view a, std::string_view b);

// Whether path is inside root or is root itself, compared as cleaned paths
// without regard to case, element by element ("C:\ab" is not in "C:\a").
bool winWithin(std::string_view path, std::string_view root);

// A reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and the
// superscript-digit forms), with or without an extension, in any case.
bool winDeviceName(std::string_view name);

// The name rules for one element of a path: refused are the empty name, "."
// and "..", anything holding a separator, a drive or stream (":"), a
// device name, a name ending in a dot or a space, control characters and
// any of * ? " < > |.
bool winNameOK(std::string_view name);

// Unicode format characters (category Cf: the bidirectional controls, the
// zero-width characters, U+FEFF and the rest), which make a name show as
// something it is not ("invoice\u202Efdp.exe" shows as "invoiceexe.pdf").
bool winFormatChar(char32_t c);
// The name with each format character replaced by "_"; bytes that are not
// UTF-8 are left as they are.
std::string winNoFormatChars(std::string_view name);

}  // namespace kv
