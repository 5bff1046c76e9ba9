#include "bridge/filenames.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/winname.h"
#include "base/winpath.h"

namespace kv {

namespace {

// Windows counts a file name's length in UTF-16 units.
constexpr size_t nameUnits = 255;

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that ends at s.size() and its length in bytes (valid UTF-8).
std::pair<char32_t, size_t> lastRune(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) n++;
  std::u16string w = widen16(s.substr(s.size() - n));
  char32_t c = w.empty() ? 0 : w[0];
  if (w.size() == 2) c = 0x10000 + ((char32_t(w[0]) - 0xD800) << 10) + (char32_t(w[1]) - 0xDC00);
  return {c, n};
}

std::pair<char32_t, size_t> firstRune(std::string_view s) {
  unsigned char b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  n = std::min(n, s.size());
  std::u16string w = widen16(s.substr(0, n));
  char32_t c = w.empty() ? 0 : w[0];
  if (w.size() == 2) c = 0x10000 + ((char32_t(w[0]) - 0xD800) << 10) + (char32_t(w[1]) - 0xDC00);
  return {c, n};
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = firstRune(s);
    if (!isUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [c, n] = lastRune(s);
    if (!isUnicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

size_t units16(std::string_view s) { return widen16(s).size(); }

// s without its last code point.
std::string_view dropLastRune(std::string_view s) {
  if (s.empty()) return s;
  return s.substr(0, s.size() - lastRune(s).second);
}

bool keptInName(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> safeFileName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  // Invalid bytes become U+FFFD on the way through UTF-16.
  // Format characters would make the name show as another.
  std::string base = winNoFormatChars(narrow(widen16(winBase(slashed))));
  std::string out;
  out.reserve(base.size());
  for (char c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    bool bad = u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
               c == '?' || c == '*';
    out += bad ? '_' : c;
  }
  std::string_view v = out;
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  v = trimUnicodeSpace(v);
  if (v.empty() || v == "." || v == ".." || v.size() > safeNameBytes) return std::nullopt;
  if (!winNameOK(v)) return std::nullopt;
  return std::string(v);
}

std::string candidateName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string mark = " (" + std::to_string(n) + ")";
  size_t room = nameUnits - partSuffix.size() - mark.size();
  while (units16(stem) + units16(ext) > room && !stem.empty()) stem = dropLastRune(stem);
  while (units16(ext) > room && ext.size() > 1) ext = dropLastRune(ext);
  return std::string(stem) + mark + std::string(ext);
}

std::string encodeFileName(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (keptInName(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string decodeFileName(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size(); i++) {
    if (h[i] != '%') {
      out += h[i];
      continue;
    }
    if (i + 2 >= h.size()) return "";
    int a = hexValue(h[i + 1]), b = hexValue(h[i + 2]);
    if (a < 0 || b < 0) return "";
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out;
}

}  // namespace kv
