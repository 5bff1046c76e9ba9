#include "base/log_sys.h"

namespace kv {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::FILE* openForAppend(const std::filesystem::path& path) { return std::fopen(path.string().c_str(), "ab"); }

}  // namespace kv
