// What the logger needs of the system, one file per platform.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace kv {

// The local time of t.
std::tm localTime(std::time_t t);
// The file opened for appending in binary mode, or null.
std::FILE* openForAppend(const std::filesystem::path& path);

}  // namespace kv
