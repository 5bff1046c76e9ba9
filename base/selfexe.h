// The running program's own executable file.
#pragma once

#include <filesystem>

namespace kv {

// Absolute path of the executable; empty when the system cannot tell.
std::filesystem::path selfExecutable();

}  // namespace kv
