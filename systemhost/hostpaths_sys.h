// The system's folders for programs and their shared data.
#pragma once

#include <filesystem>

namespace kv {

// The known folders (Windows' registry of them, never the environment);
// where the system cannot say, the usual places.
std::filesystem::path programFilesFolder();
std::filesystem::path programDataFolder();

}  // namespace kv
