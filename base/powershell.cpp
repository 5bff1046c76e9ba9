#include "base/powershell.h"

#include "base/process.h"

namespace kv {

std::string psQuote(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    out += c;
    if (c == '\'') {
      out += c;
      continue;
    }
    // U+2018..U+201B: E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() &&
        static_cast<unsigned char>(value[i + 1]) == 0x80 && static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      std::string_view q = value.substr(i, 3);
      out += q.substr(1);
      out += q;
      i += 2;
    }
  }
  out += '\'';
  return out;
}

std::string powershellExe() { return system32Path("WindowsPowerShell\\v1.0\\powershell.exe"); }

}  // namespace kv
