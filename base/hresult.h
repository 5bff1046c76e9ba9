// How a failed system call's result code reads in errors and the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Exactly eight lower-case hexadecimal digits.
std::string hex32(uint32_t v);
// "step (0x80070005)": a result code (an HRESULT) with the step that produced it.
std::string hrErr(std::string_view step, uint32_t hr);

}  // namespace kv
