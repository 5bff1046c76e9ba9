// Linux has no virtual display of ours: no adapters, no modes and no
// display configuration; switches and cursors do nothing.
#include <thread>

#include "systemhost/displaysystem.h"

namespace kv {

namespace {

class noDisplays final : public displaySystem {
 public:
  std::vector<displayAdapter> adapters() override { return {}; }
  std::vector<displayMode> modes(const std::string&) override { return {}; }
  std::optional<displayMode> currentMode(const std::string&) override { return std::nullopt; }
  int changeMode(const std::string&, const displayMode&) override { return -1; }
  int placeDisplay(const std::string&, const displayMode&) override { return -1; }
  int applyPlaced() override { return -1; }
  dcPaths activePaths() override { return {.step = dcPaths::failed::sizes, .sources = {}}; }
  result<std::string> sourceName(const dcSource&) override { return fail("source name: not available on this system"); }
  result<scaleRange> readScale(const dcSource&) override { return fail("scale: not available on this system"); }
  int writeScale(const dcSource&, int32_t) override { return -1; }
  result<void> displaySwitch(const std::string&) override { return {}; }
  result<void> writePipe(const std::string& pipe, std::string_view) override {
    return fail("open " + pipe + ": not available on this system");
  }
  result<void> reloadCursors() override { return {}; }
  result<void> setBlankCursor(uint32_t) override { return fail("cursor: not available on this system"); }
  void monitorsOn() override {}
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<displaySystem> systemDisplaySystem() { return std::make_shared<noDisplays>(); }

}  // namespace kv
