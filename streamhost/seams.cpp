#include "streamhost/seams.h"

#include "base/ascii.h"
#include "base/log.h"
#include "base/trim.h"

namespace kv {
namespace {

class noWindowOps final : public sessionWindowOps {
 public:
  void settle(std::chrono::milliseconds) override {}
};

}  // namespace

std::string appWindowsNotBuilt::appModeMatch(std::string_view header) {
  std::string m = asciiLower(trimSpace(header));
  if (m == "*") return m;
  if (m.empty() || m.size() > 400 || m.find_first_of("\\/:*") != std::string::npos) return "";
  return m;
}

bool appWindowsNotBuilt::matchesAny(std::string_view exe, std::string_view match) {
  if (exe.empty()) return false;
  while (!match.empty()) {
    auto comma = match.find(',');
    auto entry = trimSpace(match.substr(0, comma));
    if (!entry.empty() && exe.starts_with(entry)) return true;
    if (comma == std::string_view::npos) break;
    match.remove_prefix(comma + 1);
  }
  return false;
}

std::shared_ptr<sessionWindowOps> appWindowsNotBuilt::newWindowOps(streamSession&) {
  return std::make_shared<noWindowOps>();
}

void desktopVideoNotBuilt::video(std::shared_ptr<streamSession>, const std::string&, int, int) {
  logf("stream: desktop video is not available in this build");
}

void windowStreamerNotBuilt::hWindowStream(std::unique_ptr<netConn> conn, uint64_t, int, int, bool) {
  logf("stream: window streams are not available in this build");
  conn->close();
}

}  // namespace kv
