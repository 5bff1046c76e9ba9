#include "streamhost/cursor.h"

namespace kv {

namespace {

// Linux viewers draw their own pointer: nothing to report.
class noCursors final : public cursorSystem {
 public:
  std::map<uint64_t, uint8_t> standardCursors() override { return {}; }
  std::optional<look> current() override { return std::nullopt; }
  result<std::string> picture(uint64_t) override { return fail("no cursors on this system"); }
};

}  // namespace

std::unique_ptr<cursorSystem> systemCursors() { return std::make_unique<noCursors>(); }

}  // namespace kv
