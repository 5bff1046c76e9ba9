// The virtual display: finding it, giving it the Mac's resolution and
// scale, moving the desktop onto it (alone or mirrored) and back, and the
// blank cursors of window mode. Every change of the arrangement is first
// recorded in the "display-changed" marker in the settings folder, so the
// PC's own screen can always be brought back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/vdd.h"
#include "systemhost/displaysystem.h"

namespace kv {

inline constexpr const char* vddAdapterName = "Virtual Display Driver";
inline constexpr const char* vddPipeName = "\\\\.\\pipe\\MTTVirtualDisplayPipe";
// The sizes the driver is given, and the most of its settings file we read.
inline constexpr int vddMinWidth = 640, vddMinHeight = 480;
inline constexpr int vddMaxWidth = 7680, vddMaxHeight = 4320;
inline constexpr std::size_t vddSettingsMaxBytes = 1 << 20;
// The most sizes the driver's list may hold before we add none.
inline constexpr int vddMaxResolutions = 64;

// ---- The rules, over plain records.

// The closest mode to W x H at F Hz: only 32-bit modes; the squared size
// distance times 1000 plus the frequency distance, and 2^50 more for a mode
// of another shape (when both heights are above 0); the first of equal
// scores wins. The index into modes, or none.
std::optional<std::size_t> chooseMode(const std::vector<displayMode>& modes, int width, int height, int frequency);

// The driver command as it goes down the pipe: UTF-16LE code units and one
// 16-bit zero.
std::string vddCommandBytes(std::string_view command);

// The settings file with a 60 Hz entry for W x H added before the end of
// its resolution list, in the file's own line ends; none when the list
// already holds that size. Errors: no list, or a text that is not a
// well-formed settings file before or after the edit, or a list that
// already holds vddMaxResolutions sizes.
result<std::optional<std::string>> addResolution(std::string_view text, int width, int height);

// The scale steps, in percent; entry i is the display's minimum plus i.
inline constexpr int displayScales[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
// The relative scale for percent within range; none when percent is not
// one of the steps.
std::optional<int32_t> scaleTarget(int percent, const scaleRange& range);

// Where the virtual display is.
struct virtualDisplayState {
  std::string name;
  bool attached = false;
  bool found = false;
};
virtualDisplayState findVirtualDisplayIn(const std::vector<displayAdapter>& adapters);
bool physicalAttachedIn(const std::vector<displayAdapter>& adapters);

// The PC's own screens as they were before the first switch, when there
// were two or more: one line per screen (name, x, y, width, height, Hz).
std::string layoutText(const std::vector<std::pair<std::string, displayMode>>& screens);
std::vector<std::pair<std::string, displayMode>> parseLayout(std::string_view text);

// ---- The operations.

// What the display code asks of the desktop around it.
class displayNeighbours {
 public:
  virtual ~displayNeighbours() = default;
  // The local-display choice: the virtual display is then never used.
  virtual bool preferLocal() = 0;
  // What a previous run may have left besides the display.
  virtual void restoreTaskbar() = 0;
  virtual void restoreTopmost() = 0;
};

// No local-display choice, and the taskbar and topmost windows restored by
// whoever owns them.
class displayNeighboursNotBuilt final : public displayNeighbours {
 public:
  bool preferLocal() override { return false; }
  void restoreTaskbar() override {}
  void restoreTopmost() override {}
};

class displayControl {
 public:
  struct deps {
    std::shared_ptr<displaySystem> sys{};
    std::filesystem::path dir{};  // the settings folder: the markers
    std::filesystem::path vddSettings = vddSettingsPath;
    std::string vddPipe = vddPipeName;
    std::shared_ptr<displayNeighbours> around = std::make_shared<displayNeighboursNotBuilt>();
  };
  explicit displayControl(deps d);

  virtualDisplayState findVirtualDisplay();
  bool physicalAttached();
  std::optional<displayMode> bestMode(const std::string& device, int width, int height, int frequency);
  void displaySwitch(const std::string& arg);
  result<void> vddCommand(std::string_view command);
  result<void> ensureVDDMode(const std::string& device, int width, int height);
  result<void> setDisplayScale(const std::string& device, int percent);

  // The stream's wanted scale (percent, 0 for none) is read once the
  // display lock is held.
  result<void> enterVirtualDisplay(int width, int height, int frequency, const std::function<int()>& requestedScale);
  result<void> enterMirror();
  void leaveVirtualDisplay();
  // Blank cursors while app streams in window mode show on the virtual
  // display alone; the standard ones otherwise. Acts on a change only.
  void updateWindowCursor(int windowModeSessions);
  void hideSystemCursors();
  // Undoes what a previous run left; takes no lock (no stream runs yet).
  void restoreDisplayAtStart();
  // Monitors on (after a recovery).
  void monitorsOn() { d_.sys->monitorsOn(); }

  std::filesystem::path displayMarker() const;
  std::filesystem::path layoutFile() const;
  void markDisplayChanged();

 private:
  // Puts the desktop back on the PC's own screens and gives whether one of
  // them is attached again within the wait; the marker goes only then.
  bool switchBack();
  bool onVirtualAlone();
  // The standard cursors back; a refusal is logged.
  void reloadCursors();

  deps d_;
  std::mutex displayMu_;  // entering, mirroring and leaving
  std::mutex cursorMu_;
  bool cursorsBlank_ = false;  // guarded by cursorMu_
};

}  // namespace kv
