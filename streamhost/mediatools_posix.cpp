#include <unistd.h>

#include "base/env.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

const char pathListSeparator = ':';
const char* const ffmpegFile = "ffmpeg";

bool startsAsProgram(const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; }

void markExecutable(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add, ec);
}

}  // namespace kv
