// Letters, digits and lower case of the scripts program names are written
// in, from fixed tables: the C library's classification follows the
// process's language settings (a Turkish PC lower-cases "I" differently),
// and names must compare the same on every PC.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "appwindows/startapps.h"

namespace kv {

namespace {

struct range {
  char32_t lo, hi;
};

// Letters (general categories L*) of the scripts in use for program names.
constexpr range letterRanges[] = {
    {0x41, 0x5A},     {0x61, 0x7A},     {0xAA, 0xAA},     {0xB5, 0xB5},       {0xBA, 0xBA},       {0xC0, 0xD6},
    {0xD8, 0xF6},     {0xF8, 0x2C1},    {0x2C6, 0x2D1},   {0x2E0, 0x2E4},     {0x370, 0x374},     {0x376, 0x377},
    {0x37A, 0x37D},   {0x37F, 0x37F},   {0x386, 0x386},   {0x388, 0x38A},     {0x38C, 0x38C},     {0x38E, 0x3A1},
    {0x3A3, 0x3F5},   {0x3F7, 0x481},   {0x48A, 0x52F},   {0x531, 0x556},     {0x560, 0x588},     {0x5D0, 0x5EA},
    {0x5EF, 0x5F2},   {0x620, 0x64A},   {0x66E, 0x66F},   {0x671, 0x6D3},     {0x6D5, 0x6D5},     {0x6E5, 0x6E6},
    {0x6EE, 0x6EF},   {0x6FA, 0x6FC},   {0x6FF, 0x6FF},   {0x904, 0x939},     {0x93D, 0x93D},     {0x950, 0x950},
    {0x958, 0x961},   {0x971, 0x980},   {0xE01, 0xE30},   {0xE32, 0xE33},     {0xE40, 0xE46},     {0x10A0, 0x10C5},
    {0x10D0, 0x10FA}, {0x10FC, 0x10FF}, {0x1100, 0x11FF}, {0x1E00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F7D}, {0x1F80, 0x1FB4},   {0x1FB6, 0x1FBC},   {0x1FC2, 0x1FC4},
    {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFC},
    {0x3005, 0x3006}, {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA},   {0x30FC, 0x30FF},   {0x3105, 0x312F},
    {0x3131, 0x318E}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA48C},   {0xAC00, 0xD7A3},   {0xF900, 0xFA6D},
    {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0x20000, 0x2A6DF}, {0x2A700, 0x2EBE0}, {0x2F800, 0x2FA1D},
};

// Decimal digits (category Nd) of the same scripts.
constexpr range digitRanges[] = {
    {0x30, 0x39}, {0x660, 0x669}, {0x6F0, 0x6F9}, {0x966, 0x96F}, {0xE50, 0xE59}, {0xFF10, 0xFF19},
};

bool inRanges(char32_t c, const range* begin, const range* end) {
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const range& r) { return v < r.lo; });
  return it != begin && c <= (it - 1)->hi;
}

bool isLetter(char32_t c) { return inRanges(c, std::begin(letterRanges), std::end(letterRanges)); }
bool isDigit(char32_t c) { return inRanges(c, std::begin(digitRanges), std::end(digitRanges)); }

// Upper case letters that pair with the next code point in these blocks.
bool evenPairUpper(char32_t c) {
  return (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
         (c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
         (c >= 0x3D8 && c <= 0x3EF) || (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) ||
         (c >= 0x4D0 && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF);
}
bool oddPairUpper(char32_t c) {
  return (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x1CD && c <= 0x1DC) ||
         (c >= 0x4C1 && c <= 0x4CE);
}

char32_t lowerOf(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (c == 0x1E9E) return 0xDF;
  if (c == 0x4C0) return 0x4CF;
  if (evenPairUpper(c)) return c % 2 == 0 ? c + 1 : c;
  if (oddPairUpper(c)) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if ((c >= 0x10A0 && c <= 0x10C5)) return c + 0x1C60;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// One code point from the front of s; malformed bytes come out one at a
// time as U+FFFD.
char32_t takeCodePoint(std::string_view& s) {
  auto b = static_cast<unsigned char>(s[0]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || s.size() < size_t(n)) {
    s.remove_prefix(1);
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (int i = 1; i < n; i++) {
    auto k = static_cast<unsigned char>(s[i]);
    if ((k >> 6) != 2) {
      s.remove_prefix(1);
      return 0xFFFD;
    }
    c = (c << 6) | (k & 0x3F);
  }
  s.remove_prefix(n);
  return c;
}

void putCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string compactStartName(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t c = takeCodePoint(s);
    if (isLetter(c) || isDigit(c)) putCodePoint(out, lowerOf(c));
  }
  return out;
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::string_view before = s;
    char32_t c = takeCodePoint(s);
    char32_t l = lowerOf(c);
    if (l == c) {
      out.append(before.substr(0, before.size() - s.size()));  // unchanged bytes, malformed ones too
    } else {
      putCodePoint(out, l);
    }
  }
  return out;
}

}  // namespace kv
