// A stand-in for the system's OLE drag and drop: it records each drop it is
// asked for and answers each catch with what the test set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bridge/dragdrop.h"

namespace kv::test {

class fakeDragDrop final : public dragDrop {
 public:
  struct drop {
    uint64_t window = 0;
    std::string folder;
    std::vector<std::string> paths;
    int32_t x = 0, y = 0;
    bool relative = false;
  };
  result<void> oleDrop(uint64_t window, const std::string& folder, const std::vector<std::string>& paths, int32_t x,
                       int32_t y, bool relative) override {
    std::lock_guard lk(mu);
    drops.push_back({window, folder, paths, x, y, relative});
    return {};
  }
  result<std::vector<std::string>> catchDrag() override {
    std::lock_guard lk(mu);
    return caught;
  }
  bool oleDragRunning() override { return false; }

  std::mutex mu;
  std::vector<drop> drops;
  result<std::vector<std::string>> caught = fail("no drag with files");
};

}  // namespace kv::test
