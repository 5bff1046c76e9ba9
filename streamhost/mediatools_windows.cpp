#include "base/env.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

const char pathListSeparator = ';';
// Only the executable itself: no script or shortcut stands in for it.
const char* const ffmpegFile = "ffmpeg.exe";

std::string userHomeFolder() { return envOr("USERPROFILE"); }

bool startsAsProgram(const std::filesystem::path&) { return true; }

}  // namespace kv
