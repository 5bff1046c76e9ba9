// Windows paths as the Mac and the system name them, handled as text by the
// same rules in both builds: "\" and "/" both separate, a path may start with a drive
// ("C:", "C:\") or a UNC root ("\\server\share\"), cleaning never climbs
// above the root, and names compare without regard to case (base/winname.h
// holds the rules for single names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/winname.h"

namespace kv {

bool winIsSep(char c);

// The length of the path's root: 3 for "C:\", 2 for "C:", the whole
// "\\server\share" plus its separator for a UNC path, 1 for a lone leading
// separator, 0 for a relative path.
size_t winRootLength(std::string_view path);

// A full path: a drive with its separator ("C:\", "C:/") or a UNC start
// ("\\server"). "C:x" and "\x" are relative to the current drive or its folder.
bool winAbsolute(std::string_view path);

// The path with "\" separators, runs of separators made one, "." elements
// removed and ".." elements taking away the element before them; at the
// root a ".." is dropped, in a relative path a leading one stays. An empty
// result is ".".
std::string winClean(std::string_view path);

// dir and rel joined by one "\" and cleaned.
std::string winJoin(std::string_view dir, std::string_view rel);

// The last element, separators at the end ignored.
std::string winBase(std::string_view path);

// Whether path is inside root or is root itself, compared as cleaned paths
// without regard to case, element by element ("C:\ab" is not in "C:\a").
bool winWithin(std::string_view path, std::string_view root);

}  // namespace kv
