// Linux: no OLE; drops and catches fail, and no drag ever runs.
#include "bridge/dragdrop.h"

namespace kv {

namespace {

class noDragDrop final : public dragDrop {
 public:
  result<void> oleDrop(uint64_t, const std::string&, const std::vector<std::string>&, int32_t, int32_t, bool) override {
    return fail("dropping files isn’t available on this system");
  }
  result<std::vector<std::string>> catchDrag() override { return fail("no drag with files"); }
  bool oleDragRunning() override { return false; }
};

}  // namespace

std::shared_ptr<dragDrop> systemDragDrop(dropWindows) { return std::make_shared<noDragDrop>(); }

}  // namespace kv
