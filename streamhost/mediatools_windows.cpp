#include <windows.h>

#include "streamhost/mediatools_sys.h"

namespace kv {

const char pathListSeparator = ';';
// Only the executable itself: no script or shortcut stands in for it.
const char* const ffmpegFile = "ffmpeg.exe";

bool startsAsProgram(const std::filesystem::path&) { return true; }

void markExecutable(const std::filesystem::path&) {}

}  // namespace kv
