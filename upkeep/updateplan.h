// What the agent hands the update runner, and the one look it takes into a
// package: "plan.json", and the machine type in a PE file's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

inline constexpr uint16_t machineX64 = 0x8664;

// The machine field of a PE file's header, read through readAt (at most n
// bytes from an offset; fewer at the end); nothing when the bytes are no
// PE file.
using readAtFn = std::function<result<size_t>(uint64_t offset, char* buf, size_t n)>;
std::optional<uint16_t> peMachine(const readAtFn& readAt, uint64_t size);

struct updateMove {
  std::string Source, Target, Backup;
  bool operator==(const updateMove&) const = default;
};
struct updatePlan {
  std::vector<updateMove> Moves;
  std::string Executable;
  std::string Version;
  long long UI = 0;
};
std::string planJSON(const updatePlan& p);
result<updatePlan> parsePlan(std::string_view text);

}  // namespace kv
