#include "core/errtap.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/ascii.h"
#include "base/text.h"
#include "base/trim.h"

namespace kv {

errorTap errTap;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWord(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether s holds n digits at i.
bool digitsAt(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; k++)
    if (!isDigit(s[i + k])) return false;
  return true;
}

constexpr std::string_view errorWords[] = {
    "error",     "errors",   "failed",  "failure", "fails",     "panic", "cannot",  "can't",
    "could not", "couldn't", "refused", "denied",  "timed out", "crash", "crashed", "not responding",
};

bool phraseAt(std::string_view s, std::size_t i, std::string_view w) {
  if (i + w.size() > s.size()) return false;
  for (std::size_t k = 0; k < w.size(); k++)
    if (asciiLower(s[i + k]) != w[k]) return false;
  return true;
}

constexpr std::string_view crashStarts[] = {"\npanic: ", "\nfatal error: ", "\nruntime: "};

}  // namespace

void to_json(json& j, const reportedError& r) {
  j = json::object();
  j["kind"] = r.kind;
  j["message"] = r.message;
  j["count"] = r.count;
}

std::string_view stripTimePrefix(std::string_view line) {
  // YYYY/MM/DD HH:MM:SS, then optional .digits, then one blank.
  if (line.size() < 20) return line;
  if (!digitsAt(line, 0, 4) || line[4] != '/' || !digitsAt(line, 5, 2) || line[7] != '/' || !digitsAt(line, 8, 2) ||
      line[10] != ' ' || !digitsAt(line, 11, 2) || line[13] != ':' || !digitsAt(line, 14, 2) || line[16] != ':' ||
      !digitsAt(line, 17, 2))
    return line;
  std::size_t i = 19;
  if (i < line.size() && line[i] == '.' && i + 1 < line.size() && isDigit(line[i + 1])) {
    std::size_t j = i + 1;
    while (j < line.size() && isDigit(line[j])) j++;
    if (j < line.size() && line[j] == ' ') return line.substr(j + 1);
  }
  if (i < line.size() && line[i] == ' ') return line.substr(i + 1);
  return line;
}

bool hasErrorWord(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i++) {
    if (i > 0 && isWord(s[i - 1])) continue;
    for (auto w : errorWords) {
      if (phraseAt(s, i, w) && (i + w.size() == s.size() || !isWord(s[i + w.size()]))) return true;
    }
  }
  return false;
}

std::string reportKey(std::string_view kind, std::string_view text) {
  std::string low(text);
  for (auto& c : low) c = asciiLower(c);
  std::string key(kind);
  key += '|';
  const std::string_view s = low;
  std::size_t i = 0;
  while (i < s.size()) {
    // 0x followed by hex digits.
    if (s[i] == '0' && i + 2 < s.size() && s[i + 1] == 'x' && isHex(s[i + 2])) {
      std::size_t j = i + 2;
      while (j < s.size() && isHex(s[j])) j++;
      key += '#';
      i = j;
      continue;
    }
    // A whole word of at least 8 hex digits: only the longest run can end
    // at a word boundary, since a shorter one is followed by a hex digit.
    if (isHex(s[i]) && (i == 0 || !isWord(s[i - 1]))) {
      std::size_t j = i;
      while (j < s.size() && isHex(s[j])) j++;
      if (j - i >= 8 && (j == s.size() || !isWord(s[j]))) {
        key += '#';
        i = j;
        continue;
      }
    }
    if (isDigit(s[i])) {
      std::size_t j = i;
      while (j < s.size() && isDigit(s[j])) j++;
      key += '#';
      i = j;
      continue;
    }
    key += s[i++];
  }
  return key;
}

void errorTap::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  partial_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    noteLocked(std::string_view(partial_).substr(start, nl - start));
    start = nl + 1;
  }
  partial_.erase(0, start);
  if (partial_.size() > maxPartial) partial_.clear();
}

void errorTap::noteLocked(std::string_view line) {
  line = trimSpace(stripTimePrefix(line));
  if (line.empty()) return;
  if (hasErrorWord(line)) addLocked("error", line, 1);
}

void errorTap::addLocked(std::string_view kind, std::string_view text, long long count) {
  // Cut on a character boundary so the report stays valid JSON text.
  std::string cut(cutUtf8(text, maxMessage));
  std::string key = reportKey(kind, cut);
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second.count += count;
    it->second.message = std::move(cut);
    return;
  }
  if (pending_.size() >= maxPending) return;
  pending_.emplace(key, reportedError{std::string(kind), std::move(cut), count});
  order_.push_back(std::move(key));
}

void errorTap::add(std::string_view kind, std::string_view text) {
  std::lock_guard lock(mu_);
  addLocked(kind, text, 1);
}

std::vector<reportedError> errorTap::take(std::size_t n) {
  std::lock_guard lock(mu_);
  std::vector<reportedError> out;
  while (!order_.empty() && out.size() < n) {
    std::string key = std::move(order_.front());
    order_.pop_front();
    auto it = pending_.find(key);
    if (it == pending_.end()) continue;
    out.push_back(std::move(it->second));
    pending_.erase(it);
  }
  return out;
}

void errorTap::putBack(const std::vector<reportedError>& reports) {
  std::lock_guard lock(mu_);
  for (const auto& r : reports) addLocked(r.kind, r.message, r.count);
}

std::size_t errorTap::pendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::string lastCrash(std::string_view text) {
  if (auto at = text.rfind("Tesmora starting"); at != std::string_view::npos) text = text.substr(at);
  std::size_t first = std::string_view::npos;
  for (auto m : crashStarts) first = std::min(first, text.find(m));
  if (first == std::string_view::npos) return "";
  std::string_view rest = trimSpace(text.substr(first));
  std::string out;
  int lines = 0;
  while (lines < 14) {
    std::size_t nl = rest.find('\n');
    if (lines > 0) out += '\n';
    out.append(rest.substr(0, nl));
    lines++;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void noteLastCrash(const std::filesystem::path& logPath, errorTap& tap) {
  std::ifstream f(logPath, std::ios::binary);
  if (!f) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(logPath, ec);
  if (ec) return;
  constexpr std::uintmax_t tail = 256 * 1024;
  std::uintmax_t want = std::min(size, tail);
  if (want == 0) return;
  f.seekg(static_cast<std::streamoff>(size - want));
  std::string buf(static_cast<std::size_t>(want), '\0');
  f.read(buf.data(), static_cast<std::streamsize>(want));
  buf.resize(static_cast<std::size_t>(f.gcount()));  // a short read still gets scanned
  if (std::string crash = lastCrash(buf); !crash.empty()) tap.add("crash", crash);
}

}  // namespace kv
