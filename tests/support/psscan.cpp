#include "tests/support/psscan.h"

namespace kv::test {
namespace {

// The length of the quote character at i (0 when none): kind 1 single, 2 double.
std::size_t quoteAt(std::string_view s, std::size_t i, int& kind) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\'') return kind = 1, 1;
  if (c == '"') return kind = 2, 1;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x98 && d <= 0x9B) return kind = 1, 3;
    if (d >= 0x9C && d <= 0x9E) return kind = 2, 3;
  }
  return kind = 0, 0;
}

}  // namespace

std::vector<psLiteral> psLiterals(std::string_view s) {
  std::vector<psLiteral> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    int kind = 0;
    std::size_t q = quoteAt(s, i, kind);
    if (!q) {
      ++i;
      continue;
    }
    psLiteral lit;
    lit.begin = i;
    lit.expandable = kind == 2;
    i += q;
    bool closed = false;
    while (i < s.size()) {
      if (kind == 2 && s[i] == '`' && i + 1 < s.size()) {
        lit.value += s.substr(i, 2);
        i += 2;
        continue;
      }
      int k2 = 0;
      std::size_t q2 = quoteAt(s, i, k2);
      if (q2 && k2 == kind) {
        int k3 = 0;
        std::size_t q3 = i + q2 < s.size() ? quoteAt(s, i + q2, k3) : 0;
        if (q3 && k3 == kind) {  // a doubled quote stands for one
          lit.value += s.substr(i, q2);
          i += q2 + q3;
          continue;
        }
        i += q2;
        closed = true;
        break;
      }
      lit.value += s[i];
      ++i;
    }
    lit.end = i;
    if (closed) out.push_back(std::move(lit));
  }
  return out;
}

std::string psCodeOnly(std::string_view s) {
  std::string code(s);
  for (const auto& l : psLiterals(s))
    for (std::size_t i = l.begin + 1; i + 1 < l.end; ++i) code[i] = ' ';
  return code;
}

}  // namespace kv::test
