// The search-path rules of each system, one file per platform.
#pragma once

#include <string>

namespace kv {

// What separates the folders of PATH.
char pathListSeparator();
// The endings tried after a program's name, separated as PATH is: PATHEXT
// on Windows, the one empty ending on Linux.
std::string executableEndings();

}  // namespace kv
