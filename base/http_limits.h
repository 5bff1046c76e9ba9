// Limits the HTTP server and both clients share.
#pragma once

#include <cstddef>

namespace kv {

// How much head (request or status line and headers) the server reads of a
// request and either client of a reply.
inline constexpr std::size_t httpHeaderLimit = 64 << 10;

}  // namespace kv
