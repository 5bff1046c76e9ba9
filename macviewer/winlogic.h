// The viewer window's rules that need no window system: where the window
// goes and how large, its title and taskbar identity, the hit test, and the
// sizing protocol that keeps the PC window and the Mac window the same size
// in points. The Win32 window and the in-memory one both run these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/tasks.h"
#include "macviewer/viewer.h"

namespace kv {

// The window's first geometry, from the system DPI and the primary work area.
struct macGeometry {
  double k = 1;
  int32_t margin = 0;
  macSize content;
  macBox window;  // content plus the margins, centred in the work area
};
macGeometry viewerGeometry(uint32_t dpi, macBox work, const macBitmap& first);
// The size of the Mac window in points: its bounds, or the picture's pixels.
macSize macSizeOf(const macBitmap& pic);

// NULs removed, spaces trimmed; "Mac penceresi" when nothing is left.
std::string cleanMacTitle(std::string_view title);
// "Tesmora.Mac." and the app's ASCII letters and digits, at most 120 bytes.
std::string macAppID(std::string_view app);
// The app's name, "Mac" when it has none.
std::string macAppDisplayName(std::string_view app);

// Hit-test answers, with Windows' numbers.
enum macHit : int32_t {
  hitNowhere = 0,
  hitClient = 1,
  hitLeft = 10,
  hitRight = 11,
  hitTop = 12,
  hitTopLeft = 13,
  hitTopRight = 14,
  hitBottom = 15,
  hitBottomLeft = 16,
  hitBottomRight = 17,
};
// A screen point against the window rectangle: the shadow band more than 6
// pixels out lets clicks through; a 3-pixel border inside the content sizes.
macHit macHitTest(macBox window, int32_t margin, int32_t x, int32_t y);

// Timers of the viewer window.
inline constexpr int macCloseTimer = 7;
inline constexpr int macRequestTimer = 8;
inline constexpr int macSnapTimer = 9;
inline constexpr std::chrono::milliseconds macCloseDelay{1500};

// What the sizing rules ask of a window. Everything but setWindowSize runs on
// the window's own thread.
class sizingWindow {
 public:
  virtual ~sizingWindow() = default;
  // The client size less the margins.
  virtual macSize contentSize() = 0;
  // The whole window's size; it stays where it is.
  virtual void setWindowSize(int32_t w, int32_t h) = 0;
  virtual void setTimer(int id, std::chrono::milliseconds d) = 0;
  virtual void killTimer(int id) = 0;
};

// Asks the Mac for the size the content now has, at most every 33 ms unless
// forced (timer 8 sends the last one).
void requestMacSize(macViewer& v, sizingWindow& w, Clock& clock, bool forced);
// Tells the Mac how many PC pixels a Mac point takes; useReq divides by the
// size asked for rather than the picture's.
void sendScale(macViewer& v, sizingWindow& w, const macBitmap* pic, bool useReq);
// Timer 9: learns the Mac window's limits and snaps the PC window to it.
void snapToMac(macViewer& v, sizingWindow& w);
// The Mac window changed size between two pictures shown (presenter).
void macResized(macViewer& v, sizingWindow& w, Clock& clock, const macBitmap& pic);

// The content size changed (not minimised).
void onContentSized(macViewer& v, sizingWindow& w, Clock& clock);
// The system's modal move-or-size loop ended.
void onExitSizeMove(macViewer& v, sizingWindow& w, Clock& clock);

// The tracking sizes of the user's sizing; true when the limits changed them.
struct macTrackSizes {
  int32_t minW = 0, minH = 0, maxW = 0, maxH = 0;
};
bool applyTrackLimits(macViewer& v, macTrackSizes& t);

// The sizes the rules learned: the window's client size of a Mac size.
int32_t pixelsOf(int32_t points, double k);

// Puts records on the input queue without waiting. A full queue (a Mac
// that stalls, or a link that does) loses the record, never the window;
// false when it was lost.
bool queueInput(macViewer& v, const macInputRecord& r);

}  // namespace kv
