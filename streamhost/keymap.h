// Mac virtual key codes to PC set-1 scan codes, and the "K" to "X" message
// translation built on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// A PC set-1 scan code and whether it is an extended key.
struct scanKey {
  uint16_t code = 0;
  bool extended = false;
  auto operator<=>(const scanKey&) const = default;
};

// The scan key of a Mac key code; none for keys the PC has no match for.
std::optional<scanKey> macKeyMap(uint16_t macCode);
// The number of Mac keys the map knows.
size_t macKeyMapSize();

// A "K" payload (key code u16, down u8, ...) as an "X" payload (scan code
// u16, extended u8, down u8); none when it is shorter than 3 bytes or its key
// is not in the map.
std::optional<std::string> scanPayload(std::string_view k);

}  // namespace kv
