#include <algorithm>
#include <cctype>

#include <cstdint>

#include "base/ascii.h"
#include "base/http.h"
#include "base/json.h"

namespace kv {
namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void eachQuery(std::string_view q, const std::function<bool(const std::string& name, const std::string& value)>& f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string name = urlDecode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : urlDecode(part.substr(eq + 1), true);
    if (f(name, value)) return;
  }
}

result<size_t> httpExchange::readBodySome(char* buf, size_t n) {
  if (!whole_) {
    auto body = readBody(SIZE_MAX);
    if (!body) return fail(body.error());
    whole_ = std::move(*body);
  }
  size_t k = std::min(n, whole_->size() - wholeAt_);
  std::copy_n(whole_->data() + wholeAt_, k, buf);
  wholeAt_ += k;
  return k;
}

result<uint64_t> httpExchange::streamBody(const bodySink& sink) {
  std::string piece(256 << 10, '\0');
  uint64_t total = 0;
  for (;;) {
    auto n = readBodySome(piece.data(), piece.size());
    if (!n) return fail(n.error());
    if (*n == 0) return total;
    total += *n;
    if (auto r = sink(std::string_view(piece.data(), *n)); !r) return fail(r.error());
  }
}

std::string httpHeaders::get(std::string_view name) const {
  for (auto& [k, v] : h_)
    if (asciiEqualNoCase(k, name)) return v;
  return {};
}

bool httpHeaders::has(std::string_view name) const {
  for (auto& [k, v] : h_)
    if (asciiEqualNoCase(k, name)) return true;
  return false;
}

void httpHeaders::set(std::string name, std::string value) {
  std::erase_if(h_, [&](auto& kv) { return asciiEqualNoCase(kv.first, name); });
  h_.emplace_back(std::move(name), std::move(value));
}

void httpHeaders::add(std::string name, std::string value) { h_.emplace_back(std::move(name), std::move(value)); }

std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string urlEncodeQuery(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string httpRequest::query(std::string_view name) const {
  std::string found;
  eachQuery(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool httpRequest::hasQuery(std::string_view name) const {
  bool found = false;
  eachQuery(rawQuery, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

httpResponse httpResponse::text(int status, std::string_view msg) {
  httpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(msg) + "\n";
  return r;
}

httpResponse httpResponse::jsonText(int status, std::string body) {
  httpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body);
  return r;
}

std::string encodeWireJSON(const json& v) {
  std::string raw = dumpJSON(v);
  // Most answers have nothing to escape: they go out as they are.
  if (raw.find_first_of("<>&\xE2") == std::string::npos) {
    raw += '\n';
    return raw;
  }
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    // Outside strings these never occur, so escaping every one is safe.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

httpResponse writeJSON(const json& v) {
  httpResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = encodeWireJSON(v);
  return r;
}

}  // namespace kv
