#include "base/log_sys.h"

namespace kv {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::FILE* openForAppend(const std::filesystem::path& path) { return _wfopen(path.wstring().c_str(), L"ab"); }

}  // namespace kv
