#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/env.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

const char pathListSeparator = ':';
const char* const ffmpegFile = "ffmpeg";

std::string userHomeFolder() { return envOr("HOME"); }

bool startsAsProgram(const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; }

result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail("rename " + from.string() + " " + to.string() + ": " + std::strerror(errno));
  return {};
}

void markExecutable(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add, ec);
}

}  // namespace kv
