// The running program's own executable file and process id.
#pragma once

#include <filesystem>

namespace kv {

// Absolute path of the executable; empty when the system cannot tell.
std::filesystem::path selfExecutable();

long long selfProcessId();

}  // namespace kv
