// Reading a reply into an httpReplySink (private to base/http_*.cpp): the
// body goes out in pieces as it arrives and is never held whole.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/http_limits.h"

namespace kv {

struct streamedReply {
  httpClientResponse head;
  boost::system::error_code ec;  // a transport failure
  std::optional<Error> own;      // the sink's (or head's) own error
};

// cleanEnd(ec) tells an end of the stream that still leaves a whole reply
// (a TLS peer that closes without saying so).
template <class Stream, class CleanEnd>
streamedReply readReplyInto(Stream& s, boost::beast::flat_buffer& buf, const httpReplySink& to, CleanEnd cleanEnd) {
  namespace bhttp = boost::beast::http;
  streamedReply out;
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.header_limit(httpHeaderLimit);
  bhttp::read_header(s, buf, p, out.ec);
  if (out.ec) return out;
  auto& m = p.get();
  out.head.status = static_cast<int>(m.result_int());
  out.head.reason = std::string(m.reason());
  for (auto& f : m) out.head.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (to.head) {
    if (auto h = to.head(out.head); !h) {
      out.own = h.error();
      return out;
    }
  }
  std::string chunk(256 << 10, '\0');
  uint64_t got = 0;
  while (!p.is_done() && got < to.limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to.limit - got));
    m.body().data = chunk.data();
    m.body().size = want;
    bhttp::read(s, buf, p, out.ec);
    if (out.ec == bhttp::error::need_buffer) out.ec = {};
    size_t n = want - m.body().size;
    if (out.ec && !(p.is_done() && cleanEnd(out.ec))) return out;
    out.ec = {};
    got += n;
    if (n == 0) continue;
    if (auto w = to.body(std::string_view(chunk.data(), n)); !w) {
      out.own = w.error();
      return out;
    }
  }
  return out;
}

}  // namespace kv
