// The IPv6 reading the peer server's address checks share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

// The 16 bytes of an IPv6 address in text ("::1", "fe80::1", "::ffff:1.2.3.4");
// nothing when the text is not one.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s);
// The 16 bytes of any address in text, an IPv4 address mapped
// (::ffff:a.b.c.d), brackets and a zone left out; nothing when the text is
// not one.
std::optional<std::array<uint8_t, 16>> addressBytes(std::string_view s);

}  // namespace kv
