#include "systemhost/hostwire.h"

#include <charconv>
#include <cstring>

#include "base/crypto.h"
#include "base/trim.h"

namespace kv {

result<std::string> bufferedConn::readLine(size_t max) {
  size_t scanned = 0;
  for (;;) {
    auto lf = buf_.find('\n', scanned);
    if (lf != std::string::npos) {
      if (lf > max) return fail("line too long");
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    scanned = buf_.size();
    if (buf_.size() > max) return fail("line too long");
    char tmp[4096];
    size_t room = std::min(sizeof tmp, max + 1 - buf_.size());
    auto r = c_->read(tmp, room);
    if (!r) return std::unexpected(r.error());
    buf_.append(tmp, *r);
  }
}

result<size_t> bufferedConn::read(void* buf, size_t n) {
  if (!buf_.empty()) {
    size_t k = std::min(n, buf_.size());
    std::memcpy(buf, buf_.data(), k);
    buf_.erase(0, k);
    return k;
  }
  return c_->read(buf, n);
}

result<void> bufferedConn::readFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto r = read(p, n);
    if (!r) return std::unexpected(r.error());
    p += *r;
    n -= *r;
  }
  return {};
}

std::string bufferedConn::takeBuffered() { return std::exchange(buf_, {}); }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isAsciiSpace(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  // from_chars takes "-" but not "+".
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> parseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hostProof(std::string_view token, std::string_view challenge) {
  return hmacSha256Hex(token, std::string("kelvara host proof|") + std::string(challenge));
}

}  // namespace kv
