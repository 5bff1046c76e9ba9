#include "base/winpath.h"

#include <vector>

namespace kv {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hasDrive(std::string_view p) { return p.size() >= 2 && isLetter(p[0]) && p[1] == ':'; }
bool isUNC(std::string_view p) { return p.size() >= 3 && winIsSep(p[0]) && winIsSep(p[1]) && !winIsSep(p[2]); }

// "\\server\share" without its trailing separator: the end of the share name.
size_t uncEnd(std::string_view p) {
  size_t i = 2;
  while (i < p.size() && !winIsSep(p[i])) i++;  // server
  if (i == p.size()) return i;
  i++;
  while (i < p.size() && !winIsSep(p[i])) i++;  // share
  return i;
}

// The volume: "C:" or "\\server\share"; 0 when there is none.
size_t volumeLength(std::string_view p) {
  if (hasDrive(p)) return 2;
  if (isUNC(p)) return uncEnd(p);
  return 0;
}

}  // namespace

bool winIsSep(char c) { return c == '\\' || c == '/'; }

bool winAbsolute(std::string_view p) { return (hasDrive(p) && p.size() >= 3 && winIsSep(p[2])) || isUNC(p); }

size_t winRootLength(std::string_view p) {
  if (hasDrive(p)) return p.size() >= 3 && winIsSep(p[2]) ? 3 : 2;
  if (isUNC(p)) {
    size_t e = uncEnd(p);
    return e < p.size() ? e + 1 : e;
  }
  return !p.empty() && winIsSep(p[0]) ? 1 : 0;
}

std::string winClean(std::string_view p) {
  size_t rootLen = winRootLength(p);
  std::string root(p.substr(0, rootLen));
  for (char& c : root)
    if (c == '/') c = '\\';
  // Only a root that ends in a separator (or a UNC share) stops "..".
  bool rooted = (!root.empty() && root.back() == '\\') || isUNC(p);
  if (isUNC(p) && root.back() != '\\') root += '\\';
  std::vector<std::string_view> parts;
  std::string_view rest = p.substr(rootLen);
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !winIsSep(rest[j])) j++;
    std::string_view e = rest.substr(i, j - i);
    if (e.empty() || e == ".") {
      // nothing
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(e);
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string winJoin(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return winClean(rel);
  std::string s(dir);
  s += '\\';
  s += rel;
  return winClean(s);
}

std::string winBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && winIsSep(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeLength(p));
  size_t i = p.size();
  while (i > 0 && !winIsSep(p[i - 1])) i--;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

bool winWithin(std::string_view path, std::string_view root) {
  std::string p = winClean(path), r = winClean(root);
  if (winEqualFold(p, r)) return true;
  if (r.back() != '\\') r += '\\';
  return p.size() > r.size() && winEqualFold(std::string_view(p).substr(0, r.size()), r);
}

}  // namespace kv
