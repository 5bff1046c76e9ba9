// A desktop made of a table of windows: every fact the window rules and the
// window streams read, the actions the rules take recorded and played on the
// table, and the streams' pointer, input clock, redraws and pixel grabs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "appwindows/windowfacts.h"
#include "streamhost/windowsystem.h"

namespace kv {

// Fields in the order tests name them in designated initializers.
struct fakeWindow {
  std::optional<winRect> frame = winRect{100, 100, 900, 700};
  std::optional<winRect> outer;  // frame grown by 7 px on the sides and bottom when unset
  bool visible = true, iconic = false;
  std::optional<uint32_t> cloak = 0;
  hwnd_t owner = 0;
  uint32_t pid = 0;
  uint32_t style = ws::caption | ws::sysMenu | ws::thickFrame;
  uint32_t exStyle = 0;
  std::string cls = "AppWindow";
  std::string title = "Window";
  uint64_t monitorHandle = 0;    // the monitor the streams see it on
  uint32_t colour = 0xff3080c0;  // RGBA as 0xAABBGGRR of its pixels
  bool grabFails = false;
  hwnd_t id = 0;
  bool zoomed = false, enabled = true;
  std::optional<winRect> restored;
  std::optional<layeredAttrs> layered;
  std::optional<winRect> monitor = winRect{0, 0, 1920, 1080};
  std::optional<winRect> content;  // frame less a 31 px title bar when unset
  std::map<std::string, hwnd_t> children;
  hwnd_t lastPopup = 0;
  std::optional<int> hit;  // the hit-test answer; nothing: hung
  bool acceptsClose = true;
};

struct fakeProcess {
  std::optional<std::string> path;
  uint64_t started = 1;
};

class fakeDesktop final : public windowFacts, public windowActions, public windowSystem {
 public:
  // Facts.
  std::vector<hwnd_t> topLevelWindows() override;
  int32_t screenWidth() override { return screenW; }
  int32_t screenHeight() override { return screenH; }
  winRect virtualScreen() override { return virt; }
  std::optional<winRect> primaryWorkArea() override;
  hwnd_t foregroundWindow() override;
  bool exists(hwnd_t w) override;
  uint32_t pid(hwnd_t w) override;
  hwnd_t owner(hwnd_t w) override;
  std::string className(hwnd_t w) override;
  std::string title(hwnd_t w) override;
  bool visible(hwnd_t w) override;
  bool iconic(hwnd_t w) override;
  bool zoomed(hwnd_t w) override;
  bool enabled(hwnd_t w) override;
  uint32_t style(hwnd_t w) override;
  uint32_t exStyle(hwnd_t w) override;
  std::optional<uint32_t> cloaked(hwnd_t w) override;
  std::optional<winRect> extendedFrame(hwnd_t w) override;
  std::optional<winRect> windowRect(hwnd_t w) override;
  std::optional<winRect> restoredRect(hwnd_t w) override;
  std::optional<layeredAttrs> layered(hwnd_t w) override;
  std::optional<winRect> monitorRect(hwnd_t w) override;
  winRect contentRect(hwnd_t w) override;
  hwnd_t childOfClass(hwnd_t w, const std::string& cls) override;
  hwnd_t lastActivePopup(hwnd_t w) override;
  std::optional<int> hitTest(hwnd_t w, int32_t x, int32_t y) override;
  bool capsLockOn() override { return caps; }
  result<std::string> processImagePath(uint32_t pid) override;
  uint64_t processStartTime(uint32_t pid) override;

  // Actions. A window not in the table fails as the system's would, with
  // the step's name.
  result<void> showWindowAny(hwnd_t w, int cmd) override;
  result<void> setWindowPosAny(hwnd_t w, zPlace z, const winRect& r, uint32_t flags) override;
  result<void> showWindow(hwnd_t w, int cmd) override { return showWindowAny(w, cmd); }
  result<void> setWindowPos(hwnd_t w, zPlace z, uint32_t flags) override;
  void redraw(hwnd_t w) override;
  result<void> postClose(hwnd_t w) override;
  result<void> setForeground(hwnd_t w) override;
  void forceForeground(hwnd_t w) override;
  void tapKey(uint8_t vk, uint8_t scan) override;
  void setCursorPos(int32_t x, int32_t y) override;
  result<void> launch(const std::string& exe) override;
  result<void> startFileExplorer() override;

  // What only the window streams read.
  hwnd_t windowAbove(hwnd_t w) override;
  std::optional<screenPoint> cursorPos() override;
  uint64_t monitorOf(hwnd_t w) override;
  std::optional<uint32_t> sinceLastInput() override;
  // A region grab (w = 0) paints each pixel with the top visible window
  // over it; a window grab paints its whole rectangle with its own colour.
  result<rgbaPicture> grab(hwnd_t w, int32_t x, int32_t y, int32_t width, int32_t height) override;

  // The table; lock mu while changing it from a test thread beside the rules.
  std::mutex mu;
  std::vector<fakeWindow> windows;  // top of the Z order first
  std::map<uint32_t, fakeProcess> processes;
  int32_t screenW = 1920, screenH = 1080;
  winRect virt{0, 0, 1920, 1080};
  std::optional<winRect> workArea = winRect{0, 0, 1920, 1040};
  hwnd_t fg = 0;
  bool caps = false;
  bool foregroundRefused = false;  // SetForegroundWindow fails, the forced path works
  bool foregroundStuck = false;    // the forced path fails too
  std::vector<std::string> log;    // every action, as text
  int32_t cursorX = 0, cursorY = 0;
  std::map<hwnd_t, bool> topmost;  // set by the z-order actions
  size_t factReads = 0;
  std::optional<screenPoint> cursor;  // what cursorPos answers
  std::optional<uint32_t> sinceInput;
  bool screenGrabFails = false;  // region grabs fail; window grabs still work
  std::map<hwnd_t, int> redraws;

  fakeWindow& add(fakeWindow w);
  // A window of the defaults with this handle and process.
  fakeWindow& add(hwnd_t id, uint32_t pid);
  void addProcess(uint32_t pid, std::string path, uint64_t started = 1);
  std::vector<std::string> takeLog();

  // Each of these locks mu itself.
  // Puts the window (with this handle) at the top of the Z order, in place
  // of any window of the same handle.
  void putOnTop(hwnd_t id, fakeWindow w);
  template <class F>
  void edit(hwnd_t id, F fn) {
    std::lock_guard lk(mu);
    if (auto* x = find(id)) fn(*x);
  }
  void remove(hwnd_t id);
  void focus(hwnd_t id);
  void setCursor(std::optional<screenPoint> p);
  void setSinceInput(std::optional<uint32_t> ms);
  void setScreen(int32_t w, int32_t h);
  void failScreenGrab(bool on);
  int redrawsOf(hwnd_t w);

 private:
  fakeWindow* find(hwnd_t w);
  std::unordered_map<hwnd_t, size_t> index_;  // handle to place in windows
};

}  // namespace kv
