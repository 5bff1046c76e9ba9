#include "base/text.h"

#include <cstdint>

namespace kv {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one code point at s[i], advancing i. Invalid sequences yield
// U+FFFD and advance by one byte, so decoding always makes progress.
char32_t decodeOne(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return replacement;
  }
  if (i + len > s.size()) {
    ++i;
    return replacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return replacement;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return replacement;
  }
  i += len;
  return cp;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Str>
Str toUtf16(std::string_view s) {
  Str out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decodeOne(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<typename Str::value_type>(0xD800 + (cp >> 10));
      out += static_cast<typename Str::value_type>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<typename Str::value_type>(cp);
    }
  }
  return out;
}

template <class View>
std::string fromUtf16(View s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = static_cast<std::uint16_t>(s[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      char32_t lo = static_cast<std::uint16_t>(s[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        encodeUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), out);
        ++i;
        continue;
      }
    }
    encodeUtf8((u >= 0xD800 && u <= 0xDFFF) ? replacement : u, out);
  }
  return out;
}

}  // namespace

std::u16string widen16(std::string_view utf8) { return toUtf16<std::u16string>(utf8); }

std::wstring widen(std::string_view utf8) {
  if constexpr (sizeof(wchar_t) == 2) {
    return toUtf16<std::wstring>(utf8);
  } else {
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out += static_cast<wchar_t>(decodeOne(utf8, i));
    return out;
  }
}

std::string narrow(std::u16string_view utf16) { return fromUtf16(utf16); }

std::string narrow(std::wstring_view wide) {
  if constexpr (sizeof(wchar_t) == 2) {
    return fromUtf16(wide);
  } else {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
      auto cp = static_cast<char32_t>(w);
      encodeUtf8((cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? replacement : cp, out);
    }
    return out;
  }
}

std::string_view cutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Step back over at most three continuation bytes to the start of the
  // character that the limit would split.
  std::size_t cut = maxBytes;
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;  // not UTF-8 here: plain byte cut
  return s.substr(0, cut);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (decodeOne(s, i) == replacement && i == at + 1) {
      // U+FFFD itself is three bytes, so a one-byte step means invalid input.
      return false;
    }
  }
  return true;
}

}  // namespace kv
