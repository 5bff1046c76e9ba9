#include <unistd.h>

#include <system_error>

#include "base/selfexe.h"

namespace kv {

std::filesystem::path selfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

long long selfProcessId() { return static_cast<long long>(::getpid()); }

}  // namespace kv
