// The header the control panel's page sends with every request it makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"

namespace kv {

// X-Tesmora is exactly "1".
inline bool panelHeaderOK(const httpRequest& req) { return req.headers.get("X-Tesmora") == "1"; }

// A POST of an empty object to this PC's control panel on port, as its page
// sends one.
inline result<httpClientResponse> panelPost(uint16_t port, std::string_view route, std::chrono::milliseconds limit) {
  httpClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(route);
  req.headers.set("X-Tesmora", "1");
  req.headers.set("Content-Type", "application/json");
  req.body = "{}";
  req.timeout = limit;
  return httpDo(req);
}

}  // namespace kv
