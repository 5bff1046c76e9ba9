#include "base/hresult.h"

namespace kv {

std::string hex32(uint32_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; i--, v >>= 4) s[size_t(i)] = digits[v & 0xF];
  return s;
}

std::string hrErr(std::string_view step, uint32_t hr) {
  std::string s(step);
  s += " (0x";
  s += hex32(hr);
  s += ')';
  return s;
}

}  // namespace kv
