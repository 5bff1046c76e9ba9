// The tray and notification pseudo-apps: finding the flyout among the
// desktop's windows, its window list, and how it is opened.
#include "streamhost/center.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "streamhost/input.h"
#include "tests/support/fake_stream.h"
#include "tests/support/instant_clock.h"

namespace kv {
namespace {

constexpr int32_t W = 1920, H = 1080;

centerCandidate win(int32_t l, int32_t t, int32_t r, int32_t b, std::string cls, std::string exe = "",
                    std::string title = "") {
  return {l, t, r, b, false, std::move(cls), std::move(exe), std::move(title)};
}

TEST(CenterRegion, FindsTheFlyoutAndTheMenusOpenedFromIt) {
  const auto overflow = win(1500, 700, 1700, 1040, "TopLevelWindowForOverflowXamlIsland");
  struct row {
    const char* name;
    std::vector<centerCandidate> wins;
    bool notices;
    centerRect want;
  } rows[] = {
      {"nothing open", {win(0, 0, 800, 600, "Notepad")}, false, {}},
      {"the tray overflow", {overflow}, false, {1500, 700, 1700, 1040}},
      {"the old overflow window class",
       {win(1500, 700, 1700, 1040, "NotifyIconOverflowWindow")},
       false,
       {1500, 700, 1700, 1040}},
      {"a menu within 400 px widens it",
       {overflow, win(1200, 500, 1450, 800, "#32768")},
       false,
       {1200, 500, 1700, 1040}},
      {"a menu farther away is left out",
       {overflow, win(1000, 100, 1099, 299, "#32768")},
       false,
       {1500, 700, 1700, 1040}},
      {"on the left half: not the flyout", {win(900, 700, 1100, 1040, "NotifyIconOverflowWindow")}, false, {}},
      {"cloaked: not the flyout", {{1500, 700, 1700, 1040, true, "NotifyIconOverflowWindow", "", ""}}, false, {}},
      {"clipped to the screen", {win(1800, -20, 2100, 1200, "NotifyIconOverflowWindow")}, false, {1800, 0, 1920, 1080}},
      {"the last one found wins",
       {win(1500, 700, 1700, 1040, "NotifyIconOverflowWindow"), win(1600, 600, 1900, 1000, "NotifyIconOverflowWindow")},
       false,
       {1600, 600, 1900, 1000}},
      {"the notification centre by process",
       {win(1500, 100, 1900, 1040, "Xaml", "shellexperiencehost.exe")},
       true,
       {1500, 100, 1900, 1040}},
      {"by class and title",
       {win(1500, 100, 1900, 1040, "Windows.UI.Core.CoreWindow", "x.exe", "New Notifications")},
       true,
       {1500, 100, 1900, 1040}},
      {"by the Turkish title",
       {win(1500, 100, 1900, 1040, "Windows.UI.Core.CoreWindow", "x.exe", "Bildirim merkezi")},
       true,
       {1500, 100, 1900, 1040}},
      {"too narrow", {win(1500, 100, 1649, 1040, "Xaml", "shellhost.exe")}, true, {}},
      {"too low", {win(1500, 100, 1900, 299, "Xaml", "shellhost.exe")}, true, {}},
      {"the tray class is no notification centre", {overflow}, true, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(centerRegion(r.wins, r.notices, W, H), r.want) << r.name;
}

TEST(CenterRegion, TheWindowList) {
  EXPECT_EQ(centerListJSON(false, {}, W, H), R"({"dw":1920,"dh":1080,"run":true,"w":[],"active":1})");
  EXPECT_EQ(centerListJSON(true, {1500, 100, 1900, 1040}, W, H),
            R"({"dw":1920,"dh":1080,"run":true,"w":[{"id":1,"x":1500,"y":100,"w":400,"h":940,"k":"center",)"
            R"("t":"Windows notifications","cx":0,"cy":0,"cw":0,"ch":0}],"active":1})");
}

class recordingDesk final : public centerDesk {
 public:
  std::vector<centerCandidate> framedWindows() override { return {}; }
  int32_t screenWidth() override { return W; }
  int32_t screenHeight() override { return H; }
  std::vector<uint64_t> trayWindows() override { return bars; }
  void restoreTaskbar() override { calls.push_back("restore"); }
  void hideTaskbarInWindowMode() override { calls.push_back("hide in window mode"); }
  std::vector<uint64_t> bars;
  std::vector<std::string> calls;
};

TEST(CenterRegion, OpeningTheFlyout) {
  using ev = test::inputRecorder;
  constexpr uint32_t scan = keyFlag::scanCode, ext = keyFlag::extended, up = keyFlag::keyUp;
  struct row {
    const char* name;
    bool notices;
    std::vector<uint64_t> bars;
    bool invokeWorks;
    std::vector<std::string> invoked;
    std::vector<ev::event> keys;
  } rows[] = {
      {"the overflow button pressed", false, {0x10010}, true, {"65552"}, {}},
      {"no taskbar: Windows+B, Enter",
       false,
       {},
       true,
       {},
       {ev::keyEv(0x5B, scan | ext), ev::keyEv(0x30, scan), ev::keyEv(0x30, scan | up),
        ev::keyEv(0x5B, scan | ext | up), ev::keyEv(0x1C, scan), ev::keyEv(0x1C, scan | up)}},
      {"the button not found: the same keys",
       false,
       {0x10010},
       false,
       {"65552"},
       {ev::keyEv(0x5B, scan | ext), ev::keyEv(0x30, scan), ev::keyEv(0x30, scan | up),
        ev::keyEv(0x5B, scan | ext | up), ev::keyEv(0x1C, scan), ev::keyEv(0x1C, scan | up)}},
      {"notifications: Windows+N",
       true,
       {0x10010},
       true,
       {},
       {ev::keyEv(0x5B, scan | ext), ev::keyEv(0x31, scan), ev::keyEv(0x31, scan | up),
        ev::keyEv(0x5B, scan | ext | up)}},
  };
  for (const auto& r : rows) {
    auto keys = std::make_shared<ev>();
    injector input(keys);
    recordingDesk desk;
    desk.bars = r.bars;
    testing::instantClock clock;
    std::vector<std::string> invoked;
    windowsCenter c(desk, input, clock, [&](uint64_t h) {
      invoked.push_back(std::to_string(h));
      return r.invokeWorks;
    });
    c.showWindowsCenter(r.notices);
    EXPECT_EQ(desk.calls, std::vector<std::string>{"restore"}) << r.name;
    EXPECT_EQ(invoked, r.invoked) << r.name;
    EXPECT_EQ(keys->events(), r.keys) << r.name;
  }
}

}  // namespace
}  // namespace kv
