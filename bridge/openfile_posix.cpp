// The Linux build has no desktop to open files on for the Mac.
#include "base/env.h"
#include "base/log.h"
#include "bridge/openfile.h"

namespace kv {

namespace {

class noDesktop final : public openSystem {
 public:
  result<void> start(const launchPlan&) override { return fail("opening files isn’t available on this system"); }
  result<std::string> desktopFolder() override {
    std::string home = envOr("HOME");
    if (home.empty()) return fail("no home folder");
    return home + "/Desktop";
  }
  std::string systemDir() override { return "C:\\Windows\\System32"; }
  std::string windowsDir() override { return "C:\\Windows"; }
};

}  // namespace

std::shared_ptr<openSystem> systemOpener() { return std::make_shared<noDesktop>(); }

int runShellOpen(const std::string&) {
  std::fprintf(stderr, "open file: opening files isn’t available on this system\n");
  return 1;
}

}  // namespace kv
