#include "base/http_body.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace kv {
namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 416:
      return "Requested Range Not Satisfiable";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

constexpr std::array<const char*, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool number(std::string_view s, long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

struct byteRange {
  uint64_t first = 0, last = 0;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" against size. nullopt
// with whole set: serve the whole file (absent, malformed or several
// ranges); nullopt without it: unsatisfiable.
std::optional<byteRange> parseRange(std::string_view h, uint64_t size, bool& whole) {
  whole = true;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  long long x = 0, y = 0;
  byteRange r;
  if (a.empty()) {
    if (!number(b, y)) return std::nullopt;
    whole = false;
    if (y == 0 || size == 0) return std::nullopt;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(y), size);
    r.first = size - n;
    r.last = size - 1;
    return r;
  }
  if (!number(a, x) || (!b.empty() && !number(b, y))) return std::nullopt;
  if (!b.empty() && y < x) return std::nullopt;
  whole = false;
  if (static_cast<uint64_t>(x) >= size) return std::nullopt;
  r.first = static_cast<uint64_t>(x);
  r.last = b.empty() ? size - 1 : std::min<uint64_t>(static_cast<uint64_t>(y), size - 1);
  return r;
}

}  // namespace

std::string replyHead(int status, const httpHeaders& headers, long long length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  for (auto& [k, v] : headers.all()) h += k + ": " + v + "\r\n";
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

result<void> httpBodyWriter::head(int status, const httpHeaders& headers, long long length) {
  if (!conn_) conn_ = ex_.takeOver();
  if (!conn_) return fail("connection already gone");
  conn_->setWriteTimeout(std::chrono::minutes(5));
  return conn_->writeAll(replyHead(status, headers, length));
}

result<void> httpBodyWriter::piece(std::string_view bytes) {
  if (!conn_) return fail("no reply head written");
  return conn_->writeAll(bytes);
}

httpResponse httpBodyWriter::finish(std::optional<httpResponse> plain) {
  if (conn_) {
    conn_->close();
    return httpResponse::text(200, "");
  }
  return plain ? std::move(*plain) : httpResponse::text(500, "internal error");
}

std::string httpDate(long long t) {
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  long long y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", dayNames[wd], d, monthNames[m - 1], y,
                secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::optional<long long> parseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  long long d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  if (!number(s.substr(5, 2), d) || !number(s.substr(12, 4), y) || !number(s.substr(17, 2), hh) ||
      !number(s.substr(20, 2), mm) || !number(s.substr(23, 2), ss))
    return std::nullopt;
  unsigned m = 0;
  for (unsigned i = 0; i < monthNames.size(); i++)
    if (s.substr(8, 3) == monthNames[i]) m = i + 1;
  if (m == 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return daysFromCivil(y, m, static_cast<unsigned>(d)) * 86400 + hh * 3600 + mm * 60 + ss;
}

httpResponse serveFile(httpRequest& req, httpExchange& ex, readOnlyFile& f, const std::string& contentType) {
  uint64_t size = f.size();
  httpHeaders h;
  h.set("Accept-Ranges", "bytes");
  h.set("Last-Modified", httpDate(f.modified()));
  if (auto since = parseHttpDate(req.headers.get("If-Modified-Since")); since && f.modified() <= *since) {
    httpBodyWriter w(ex);
    (void)w.head(304, h, 0);
    return w.finish();
  }
  bool whole = true;
  auto range = req.headers.has("Range") ? parseRange(req.headers.get("Range"), size, whole) : std::nullopt;
  httpBodyWriter w(ex);
  if (!range && !whole) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    (void)w.head(416, h, 0);
    return w.finish();
  }
  uint64_t first = range ? range->first : 0, count = range ? range->last - range->first + 1 : size;
  h.set("Content-Type", contentType);
  if (range)
    h.set("Content-Range",
          "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
  if (!w.head(range ? 206 : 200, h, static_cast<long long>(count))) return w.finish();
  std::vector<char> buf(256 << 10);
  while (count > 0) {
    auto n = f.readAt(first, buf.data(), static_cast<size_t>(std::min<uint64_t>(count, buf.size())));
    if (!n || *n == 0) break;  // the length promised is then short: the client sees the cut
    if (!w.piece(std::string_view(buf.data(), *n))) break;
    first += *n;
    count -= *n;
  }
  return w.finish();
}

}  // namespace kv
