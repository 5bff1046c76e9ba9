#include "base/writable.h"

namespace kv {

bool writableByOthersUpTo(const std::filesystem::path& file, const std::filesystem::path& top,
                          const std::string& userId) {
  if (userId.empty()) return true;
  const auto stop = top.lexically_normal();
  auto p = file.lexically_normal();
  for (int depth = 0; depth < 64; depth++) {
    if (othersMayChange(p, userId)) return true;
    if (p == stop || !p.has_relative_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
  return true;
}

}  // namespace kv
