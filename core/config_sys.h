// What the settings need from the system, one file per platform.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

// The computer's host name, or "" when it cannot be read.
std::string systemHostName();
// The user's roaming configuration folder, or empty when unknown.
std::filesystem::path userConfigRoot();

}  // namespace kv
