// Which datagram source each connection the fast link opened to our own
// peer server speaks for (fastLinkSource in core/fastlink.h reads it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/net.h"
#include "core/fastlink.h"

namespace kv {

// Records the local leg's conversation while it is open, under a serial of
// its own.
class sourceNote {
 public:
  sourceNote(std::uint16_t serverPort, const netConn& leg, fastLinkOrigin from);
  ~sourceNote();
  sourceNote(const sourceNote&) = delete;
  sourceNote& operator=(const sourceNote&) = delete;

 private:
  std::optional<std::pair<std::uint16_t, std::uint16_t>> key_;
};

}  // namespace kv
