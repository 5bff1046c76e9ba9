#include <windows.h>

#include "base/env.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

const char pathListSeparator = ';';
// Only the executable itself: no script or shortcut stands in for it.
const char* const ffmpegFile = "ffmpeg.exe";

std::string userHomeFolder() { return envOr("USERPROFILE"); }

bool startsAsProgram(const std::filesystem::path&) { return true; }

namespace {
std::string utf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}
}  // namespace

result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename " + utf8(from) + " " + utf8(to) + ": Windows error " + std::to_string(::GetLastError()));
  return {};
}

void markExecutable(const std::filesystem::path&) {}

}  // namespace kv
