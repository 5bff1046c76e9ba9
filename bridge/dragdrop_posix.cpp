// Linux: no OLE; drops and catches fail, and no drag ever runs.
#include "bridge/dragdrop.h"

namespace kv {

std::shared_ptr<dragDrop> systemDragDrop(dropWindows, Clock&) { return std::make_shared<dragDropNotBuilt>(); }

}  // namespace kv
