// One exchange written and read as raw bytes on loopback, for requests a
// client would never send.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::testing {

// Writes bytes to 127.0.0.1:port and returns everything read until the peer
// closes or nothing comes for wait.
std::string rawExchange(uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace kv::testing
