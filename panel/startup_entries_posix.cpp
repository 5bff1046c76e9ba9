#include "panel/startup_entries.h"

namespace kv {

namespace {

// Linux has no Run keys, Startup folders or service control manager: the
// lists are empty and the switches refused, as on a PC where none opens.
class noStartup final : public startupSystem {
 public:
  std::optional<std::vector<runValue>> runValues(regRoot) override { return std::nullopt; }
  std::optional<std::string> binaryValue(regRoot, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  result<void> writeBinary(const std::string&, const std::string&, const std::string&) override {
    return fail("The system registry is not available on this system");
  }
  std::string folderPath(bool) override { return ""; }
  std::optional<std::vector<std::string>> folderFiles(bool) override { return std::nullopt; }
  std::string runningDescription(const std::string&) override { return ""; }
  uint64_t fileTimeNow() override { return 0; }
};

class noServices final : public serviceSystem {
 public:
  result<std::vector<serviceEntry>> services() override { return fail("OpenSCManager: not available on this system"); }
  result<void> openConsole() override { return fail("mmc.exe: not available on this system"); }
};

}  // namespace

std::unique_ptr<startupSystem> systemStartup(std::function<std::string(const std::string&)>) {
  return std::make_unique<noStartup>();
}

std::unique_ptr<serviceSystem> systemServices() { return std::make_unique<noServices>(); }

}  // namespace kv
