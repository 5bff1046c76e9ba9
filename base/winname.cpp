#include "base/winname.h"

#include <array>

#include "base/ascii.h"

namespace kv {

bool winEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool winDeviceName(std::string_view name) {
  // Windows ignores what follows the first dot, and spaces before it.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> plain{"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto d : plain)
    if (winEqualFold(stem, d)) return true;
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3), tail = stem.substr(3);
  if (!winEqualFold(head, "com") && !winEqualFold(head, "lpt")) return false;
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // ¹ ² ³ count as digits there too.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

bool winNameOK(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return false;
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !winDeviceName(name);
}

}  // namespace kv
