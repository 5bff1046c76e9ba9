#include "base/winname.h"

#include <array>
#include <utility>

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

namespace {

// Category Cf, as ranges of code points.
struct cpRange {
  char32_t lo, hi;
};
constexpr std::array<cpRange, 21> formatChars{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// The code point of the UTF-8 sequence at s[i] and its length; length 0 for
// a byte that begins no valid sequence.
std::pair<char32_t, size_t> utf8At(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

}  // namespace

bool winFormatChar(char32_t c) {
  for (const auto& r : formatChars)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

std::string winNoFormatChars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [cp, n] = utf8At(name, i);
    if (n == 0) {
      out += name[i++];
      continue;
    }
    if (winFormatChar(cp))
      out += '_';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace kv

namespace kv {

char32_t winUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  // Latin Extended-A and the Cyrillic supplements: pairs, the capital first
  // (at the even code point) or second (at the odd one).
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
      (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return c & ~char32_t(1);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x4C1 && c <= 0x4CE))
    return (c & 1) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;  // Greek
  if (c >= 0x430 && c <= 0x44F) return c - 32;                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;  // full-width Latin
  return c;
}

bool winSameName(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [x, n] = utf8At(a, i);
    auto [y, m] = utf8At(b, j);
    if (n == 0 || m == 0) {
      // Bytes that are no UTF-8 compare as they are.
      if (n != m || a[i] != b[j]) return false;
      i++;
      j++;
      continue;
    }
    if (winUpper(x) != winUpper(y)) return false;
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kv
