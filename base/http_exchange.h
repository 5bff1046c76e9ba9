// The request head and the reply reading both HTTP clients share (private
// to base/http_client.cpp and base/https_client.cpp).
#pragma once

#include <boost/beast/http.hpp>

#include <string>

#include "base/http.h"
#include "base/http_limits.h"

namespace kv {

// method (an unknown one sent as its own text), target, Host, our
// User-Agent, the caller's headers and Connection: close.
template <class Body>
void fillRequestHead(boost::beast::http::request<Body>& out, const std::string& method, const std::string& target,
                     const std::string& host, const httpHeaders& headers) {
  namespace bhttp = boost::beast::http;
  out.version(11);
  out.method(bhttp::string_to_verb(method));
  if (out.method() == bhttp::verb::unknown) out.method_string(method);
  out.target(target);
  out.set(bhttp::field::host, host);
  out.set(bhttp::field::user_agent, "Kelvara");
  for (auto& [k, v] : headers.all()) out.set(k, v);
  out.keep_alive(false);
}

// A reply parser with the clients' limits: maxReply for the body.
inline void limitReply(boost::beast::http::response_parser<boost::beast::http::string_body>& parser, size_t maxReply) {
  parser.body_limit(maxReply);
  parser.header_limit(httpHeaderLimit);
}

inline httpClientResponse clientResponseOf(boost::beast::http::response<boost::beast::http::string_body>& m) {
  httpClientResponse r;
  r.status = static_cast<int>(m.result_int());
  r.reason = std::string(m.reason());
  for (auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(m.body());
  return r;
}

}  // namespace kv
