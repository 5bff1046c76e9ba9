// Development builds have no panel window: the window process goes straight
// to the browser fallback, which hands the address to xdg-open when present.
#include <unistd.h>

#include "base/detached.h"
#include "base/selfexe.h"
#include "panel/window.h"

namespace kv {
namespace {

class noWindow final : public panelWindow {
 public:
  bool raiseExisting() override { return false; }
  result<void> create(const std::filesystem::path&) override { return fail("no panel window on this system"); }
  result<void> fitToDisplay() override { return {}; }
  result<void> useDarkCaption(bool) override { return {}; }
  result<void> showAndNavigate(const std::string&) override { return {}; }
  void runMessageLoop() override {}
  void postClose() override {}
  void destroy() override {}
};

}  // namespace

std::unique_ptr<panelWindow> makePanelWindow() { return std::make_unique<noWindow>(); }

// The window process here never makes a window and opens the browser
// itself, so there is nothing to watch.
bool openPanelWindow(const std::filesystem::path& exe, const std::string& addr,
                     const std::function<void(const std::string&)>& browser, Clock&, std::chrono::milliseconds) {
  detachedSpec spec;
  spec.exe = exe.string();
  spec.args = {"--ui", addr};
  spec.hidden = false;
  if (!exe.empty() && startDetached(spec)) return false;
  browser(addr);
  return true;
}

void openBrowser(const std::string& addr, Clock& clock) {
  openPanelWindow(selfExecutable(), addr, openExternalBrowser, clock);
}

void openExternalBrowser(const std::string& addr) {
  if (::access("/usr/bin/xdg-open", X_OK) == 0) {
    detachedSpec spec;
    spec.exe = "/usr/bin/xdg-open";
    spec.args = {addr};
    (void)startDetached(spec);
  }
}

result<bool> systemDark() { return false; }

}  // namespace kv
