// The PC's own signed requests to the paired Mac: the mirror of
// App::verifyMacRequest. What a request is signed with (the pair key, the
// Mac's address and peer port, and our time) is copied once, by
// App::toMac or from one snapshot; the label comes from the label table.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace kv {

struct appSnapshot;

struct macSend {
  std::string key;   // the pair key
  std::string host;  // the Mac's address; empty while it is offline
  int port = 0;      // its peer port
  long long ts = 0;  // our time, in Unix seconds

  // http://host:port followed by path.
  std::string url(std::string_view path) const;
  // A request of method to path, X-TQ-TS and X-TQ-Sig set: the route's
  // label, the time and each field after a "|".
  httpClientRequest route(std::string method, std::string_view path, std::string_view label,
                          std::initializer_list<std::string_view> fields) const;
  // A request of method to path signed as a message of kind over text
  // (msgSig); the body is the caller's to set.
  httpClientRequest message(std::string method, std::string_view path, std::string_view kind,
                            std::string_view text) const;
};

// What the snapshot's paired Mac is signed for at ts; nothing while none is paired.
std::optional<macSend> macSendOf(const appSnapshot& s, long long ts);

}  // namespace kv
