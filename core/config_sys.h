// What the settings need from the system, one file per platform.
#pragma once

#include <string>

namespace kv {

// The computer's host name, or "" when it cannot be read.
std::string systemHostName();

}  // namespace kv
