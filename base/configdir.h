// Where this program keeps its per-user files. Not created here.
#pragma once

#include <filesystem>

namespace kv {

// The settings folder: TESMORA_HOME, else the roaming configuration folder
// plus "Tesmora" ($XDG_CONFIG_HOME or ~/.config on Linux), else "Tesmora".
std::filesystem::path configDir();
// The user's roaming configuration folder, or empty when unknown.
std::filesystem::path userConfigRoot();

}  // namespace kv
