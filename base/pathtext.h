// Paths to and from UTF-8 text, the same on both systems, whatever the
// system's code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

inline std::filesystem::path utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string pathUtf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace kv
