// The one process-wide logger. Every line starts with the local date and time
// ("2006/01/02 15:04:05 ") and goes to the log file and to every tap.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// A tap sees each finished line (without the time prefix and newline).
using logTap = std::function<void(std::string_view line)>;

// Opens (appending) the log file; lines written before go only to the taps
// and stderr. Replaces an earlier file.
result<void> logOpenFile(const std::filesystem::path& path);
void logCloseFile();
// The native handle of the open log file (for crash output); -1 or null when none.
std::FILE* logFileHandle();
void logAddTap(logTap tap);
void logClearTaps();
// Mirror lines to stderr (on by default only when no file is open).
void logToStderr(bool on);

void logLine(std::string_view line);
[[gnu::format(printf, 1, 2)]] void logf(const char* fmt, ...);

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string sprintf(const char* fmt, ...);

// The local time prefix for a Unix time in seconds, "YYYY/MM/DD HH:MM:SS ".
std::string logStamp(long long unixSeconds);

}  // namespace kv
