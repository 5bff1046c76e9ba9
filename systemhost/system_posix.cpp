// A Linux development machine has no console sessions, desktops or
// elevated programs: every query answers "none".
#include "systemhost/sysplatform.h"

namespace kv {

namespace {

class noElevation final : public elevationFacts {
 public:
  bool processElevatedNow(uint32_t) override { return false; }
  uint64_t processStarted(uint32_t) override { return 0; }
  uint64_t rootWindow(uint64_t h) override { return h; }
  uint32_t windowPid(uint64_t) override { return 0; }
  uint64_t foregroundWindow() override { return 0; }
  std::optional<uint64_t> windowAtCursor() override { return std::nullopt; }
  bool setWindowPos(uint64_t, uint64_t, int, int, int, int, unsigned) override { return false; }
  void showWindow(uint64_t, int) override {}
};

class noBinding final : public desktopBinding {
 public:
  result<void> follow() override { return {}; }
};

class noDesktop final : public hostDesktop {
 public:
  result<std::string> inputDesktopName() override { return kv::inputDesktopName(); }
  std::unique_ptr<desktopBinding> bindThread() override { return std::make_unique<noBinding>(); }
  bool setWindowPos(int64_t, int64_t, int, int, int, int, unsigned) override { return false; }
  bool showWindow(int64_t, int) override { return false; }
  uint32_t consoleSession() override { return noSession; }
  std::string sessionUserSid(uint32_t) override { return ""; }
  std::unique_ptr<killTarget> openForKill(uint32_t) override { return nullptr; }
};

}  // namespace

result<std::string> inputDesktopName() { return std::string(); }
std::shared_ptr<sessionSystem> systemSessions() { return std::make_shared<sessionSystemNotBuilt>(); }
std::shared_ptr<elevationFacts> systemElevationFacts() { return std::make_shared<noElevation>(); }
std::shared_ptr<hostDesktop> systemHostDesktop() { return std::make_shared<noDesktop>(); }

}  // namespace kv
