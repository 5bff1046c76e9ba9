// A Linux machine has no SYSTEM part; these are where one would live.
#include "systemhost/hostpaths_sys.h"

namespace kv {

std::filesystem::path programFilesFolder() { return "/opt"; }
std::filesystem::path programDataFolder() { return "/var/lib"; }

}  // namespace kv
