// An HTTPS/1.1 client for local services that must prove who they are: the
// caller sees the server's certificate before any byte of the request is
// sent and may refuse it (pinning), or asks for the usual chain and host
// name check against the system trust store (base/trust.h). Beast stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace kv {

struct httpsRequest {
  std::string method = "GET";
  std::string host;  // name or address; also the SNI and Host header
  uint16_t port = 443;
  std::string target = "/";
  httpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange
  std::size_t maxReply = 1 << 20;
  // When its body is set, the reply goes there and maxReply does not apply.
  httpReplySink replyTo{};
  // Given the server's leaf certificate (DER) after the handshake; false
  // ends the exchange before the request is written. When empty, the chain
  // and host name are verified against the system trust store instead.
  std::function<bool(std::string_view der)> acceptCert;
};

struct httpsOutcome {
  result<httpClientResponse> reply = fail("not started");
  // The request's bytes went out (in part or whole): the server may have
  // acted on it even though no answer came back.
  bool sent = false;
  // The server's certificate was refused by acceptCert (or failed the check).
  bool refused = false;
};

// One request on a fresh connection; redirects are answers like any other.
httpsOutcome httpsDo(const httpsRequest& req);

// The DER bytes of every certificate in a PEM text, in order.
std::vector<std::string> pemCertificates(std::string_view pem);

}  // namespace kv
