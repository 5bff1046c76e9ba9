#include <unistd.h>

#include "base/env.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

const char pathListSeparator = ':';
const char* const ffmpegFile = "ffmpeg";

std::string userHomeFolder() { return envOr("HOME"); }

bool startsAsProgram(const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; }

}  // namespace kv
