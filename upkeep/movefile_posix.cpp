#include <cerrno>
#include <cstdio>
#include <cstring>

#include "upkeep/updater.h"

namespace kv {

moveOutcome moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {true, false, ""};
  int e = errno;
  return {.ok = false, .missing = e == ENOENT, .err = "rename " + from.string() + ": " + std::strerror(e)};
}

}  // namespace kv
