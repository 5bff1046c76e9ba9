#include "streamhost/center.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/json.h"
#include "base/powershell.h"
#include "base/process.h"
#include "streamhost/framing.h"
#include "streamhost/input.h"
#include "streamhost/session.h"

namespace kv {

namespace {

bool isFlyout(const centerCandidate& w, const centerRect& r, bool notices) {
  if (!notices) return w.cls == "TopLevelWindowForOverflowXamlIsland" || w.cls == "NotifyIconOverflowWindow";
  if (r.right - r.left < 150 || r.bottom - r.top < 200) return false;
  if (w.exe == "shellexperiencehost.exe" || w.exe == "shellhost.exe") return true;
  if (w.cls != "Windows.UI.Core.CoreWindow") return false;
  const std::string t = asciiLower(w.title);
  return t.find("notification") != std::string::npos || t.find("bildirim") != std::string::npos;
}

// Finds the overflow button by its automation id or its (English or
// Turkish) name and invokes it; the handle comes in the environment. It says
// "overflow pressed" (a text the script itself does not hold, should a
// stand-in echo it) as well as exiting 0, so a stand-in PowerShell that
// exits 0 without running anything is not taken for success.
constexpr const char* trayScript = R"(
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName UIAutomationClient
Add-Type -AssemblyName UIAutomationTypes
$A = [System.Windows.Automation.AutomationElement]
$root = $A::FromHandle([IntPtr][Int64]$env:TESMORA_TRAY_HANDLE)
$isButton = New-Object System.Windows.Automation.PropertyCondition($A::ControlTypeProperty, [System.Windows.Automation.ControlType]::Button)
foreach ($b in $root.FindAll([System.Windows.Automation.TreeScope]::Descendants, $isButton)) {
  if ($b.Current.AutomationId -match 'Chevron|Overflow|HiddenIcons' -or $b.Current.Name -match 'Show hidden icons|Gizli simgeleri göster') {
    $p = $null
    if ($b.TryGetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern, [ref]$p)) { $p.Invoke(); 'overflow' + ' pressed'; exit 0 }
  }
}
exit 1
)";

}  // namespace

centerRect centerRegion(const std::vector<centerCandidate>& windows, bool notices, int32_t screenW, int32_t screenH) {
  centerRect region;
  std::vector<centerRect> menus;
  for (const auto& w : windows) {
    if (w.left < screenW / 2 || w.left >= screenW || w.top >= screenH || w.bottom <= 0 || w.cloaked) continue;
    centerRect r{w.left, std::max(w.top, 0), std::min(w.right, screenW), std::min(w.bottom, screenH)};
    if (w.cls == "#32768") menus.push_back(r);
    if (isFlyout(w, r, notices)) region = r;
  }
  if (region.right == 0) return {};
  const centerRect found = region;
  for (const auto& m : menus) {
    if (m.right < found.left - 400 || m.bottom < found.top - 400) continue;
    region.left = std::min(region.left, m.left);
    region.top = std::min(region.top, m.top);
    region.right = std::max(region.right, m.right);
    region.bottom = std::max(region.bottom, m.bottom);
  }
  return region;
}

std::string centerListJSON(bool notices, const centerRect& r, int32_t screenW, int32_t screenH) {
  json list = json::object();
  list["dw"] = screenW;
  list["dh"] = screenH;
  list["run"] = true;
  json wins = json::array();
  if (r.left < r.right && r.top < r.bottom) {
    json w = json::object();
    w["id"] = 1;
    w["x"] = r.left;
    w["y"] = r.top;
    w["w"] = r.right - r.left;
    w["h"] = r.bottom - r.top;
    w["k"] = "center";
    w["t"] = notices ? "Windows notifications" : "Windows system tray";
    w["cx"] = 0;
    w["cy"] = 0;
    w["cw"] = 0;
    w["ch"] = 0;
    wins.push_back(std::move(w));
  }
  list["w"] = std::move(wins);
  list["active"] = 1;
  return list.dump();
}

bool invokeTrayOverflow(uint64_t taskbar) {
  processSpec spec;
  spec.exe = powershellExe();
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", trayScript};
  spec.extraEnv = {{"TESMORA_TRAY_HANDLE", std::to_string(taskbar)}};
  auto r = runProcess(spec, std::chrono::seconds(2));
  return r && !r->timedOut && r->exitCode == 0 && r->out.find("overflow pressed") != std::string::npos;
}

windowsCenter::windowsCenter(centerDesk& desk, injector& input, Clock& clock, trayInvoker invoke,
                             std::chrono::milliseconds every)
    : desk_(desk), input_(input), clock_(clock), invoke_(std::move(invoke)), every_(every) {}

void windowsCenter::showWindowsCenter(bool notices) {
  desk_.restoreTaskbar();
  if (!notices) {
    auto bars = desk_.trayWindows();
    if (!bars.empty() && invoke_(bars.front())) return;
  }
  constexpr uint16_t winKey = 0x5B, keyN = 0x31, keyB = 0x30, enter = 0x1C;
  input_.sendScan(winKey, true, true);
  input_.sendScan(notices ? keyN : keyB, false, true);
  input_.sendScan(notices ? keyN : keyB, false, false);
  input_.sendScan(winKey, true, false);
  if (!notices) {
    clock_.sleepFor(std::chrono::milliseconds(100));
    input_.sendScan(enter, false, true);
    input_.sendScan(enter, false, false);
  }
}

void windowsCenter::centerWatcher(std::shared_ptr<streamSession> s, bool notices) {
  showWindowsCenter(notices);
  ticker tick(clock_, every_);
  bool sent = false;
  centerRect last;
  while (tick.wait(s->done.token()) != ticker::event::stopped) {
    const int32_t w = desk_.screenWidth(), h = desk_.screenHeight();
    const centerRect r = centerRegion(desk_.framedWindows(), notices, w, h);
    if (!sent || r != last) {
      s->sendWindowList(frame('L', centerListJSON(notices, r, w, h)));
      sent = true;
      last = r;
    }
  }
  desk_.hideTaskbarInWindowMode();
}

}  // namespace kv
