// The flags of one injected mouse event (the values Windows gives them).
#pragma once

#include <cstdint>

namespace kv::mouseFlag {

inline constexpr uint32_t move = 0x0001;
inline constexpr uint32_t leftDown = 0x0002;
inline constexpr uint32_t leftUp = 0x0004;
inline constexpr uint32_t rightDown = 0x0008;
inline constexpr uint32_t rightUp = 0x0010;
inline constexpr uint32_t middleDown = 0x0020;
inline constexpr uint32_t middleUp = 0x0040;
inline constexpr uint32_t wheel = 0x0800;
inline constexpr uint32_t hwheel = 0x1000;
inline constexpr uint32_t moveNoCoalesce = 0x2000;
inline constexpr uint32_t virtualDesk = 0x4000;
inline constexpr uint32_t absolute = 0x8000;

}  // namespace kv::mouseFlag
