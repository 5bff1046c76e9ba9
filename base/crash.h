// The process's crash report: a fatal signal or unhandled exception, or an
// uncaught C++ exception, appends to a file a new line beginning "panic: "
// and a stack. The process then ends with code 2 (on Windows without the
// system's crash dialog).
#pragma once

#include <filesystem>

namespace kv {

void installCrashReport(const std::filesystem::path& path);

}  // namespace kv
