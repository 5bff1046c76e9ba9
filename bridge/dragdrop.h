// This PC's OLE drag and drop, as the drop and drag-out parts use it: a drop
// of files into a window at a point, made as a real drag from a window of
// our own, and the catch of a drag that an app of the PC started, read from
// its data object. Either runs one at a time in the whole process; while one
// runs, oleDragRunning is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rect.h"
#include "base/tasks.h"

namespace kv {

// What a drop into a window needs of the window rules.
struct dropWindows {
  std::function<void(uint64_t window)> focus;                    // bring it to the front
  std::function<std::optional<winRect>(uint64_t window)> frame;  // its visible frame
};

class dragDrop {
 public:
  virtual ~dragDrop() = default;
  // Drops the files, which all lie directly in folder, into the window (0:
  // at the screen point, no window raised). x and y are relative to the
  // window's visible frame when relative is set.
  virtual result<void> oleDrop(uint64_t window, const std::string& folder, const std::vector<std::string>& paths,
                               int32_t x, int32_t y, bool relative) = 0;
  // Catches the drag under the cursor: the files it carries.
  virtual result<std::vector<std::string>> catchDrag() = 0;
  virtual bool oleDragRunning() = 0;
};

// No OLE drag and drop: every drop and catch fails, and no drag ever runs.
class dragDropNotBuilt final : public dragDrop {
 public:
  result<void> oleDrop(uint64_t, const std::string&, const std::vector<std::string>&, int32_t, int32_t, bool) override {
    return fail("dropping files isn’t available on this system");
  }
  result<std::vector<std::string>> catchDrag() override { return fail("no drag with files"); }
  bool oleDragRunning() override { return false; }
};

// The system's (a dragDropNotBuilt where it has none); agent/ makes it once
// and hands it to the drop and drag-out parts. An injected drag is paced by
// clock.
std::shared_ptr<dragDrop> systemDragDrop(dropWindows w, Clock& clock);

// A point relative to the frame as a screen point inside it: each
// coordinate held to the frame's first and last pixel.
std::pair<int32_t, int32_t> dropPointIn(const winRect& frame, int32_t x, int32_t y);

}  // namespace kv
