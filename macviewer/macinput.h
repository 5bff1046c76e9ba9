// The viewer's mouse and keyboard, as a translator: a window message with
// the key state, the picture and the window's geometry in; input records for
// the Mac and window actions for the window system out.
#pragma once

#include <cstdint>
#include <vector>

#include "base/tasks.h"
#include "macviewer/viewer.h"

namespace kv {

// Window messages the translator reads, with Windows' numbers.
enum macMsg : uint32_t {
  msgKeyDown = 0x0100,
  msgChar = 0x0102,
  msgSysKeyDown = 0x0104,
  msgMouseMove = 0x0200,
  msgLButtonDown = 0x0201,
  msgLButtonUp = 0x0202,
  msgLButtonDblClk = 0x0203,
  msgRButtonDown = 0x0204,
  msgRButtonUp = 0x0205,
  msgRButtonDblClk = 0x0206,
  msgMouseWheel = 0x020A,
};

struct macKeyState {
  bool ctrl = false, shift = false, alt = false;
  // AltGr: the right Alt, which Windows reports with Ctrl held.
  bool altGr = false;
};

struct macInputMsg {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  // The point in client pixels (for the wheel already taken from the screen).
  int32_t x = 0, y = 0;
};

enum class macAction {
  setCapture,
  releaseCapture,
  moveWindow,    // ReleaseCapture, then a caption press: Windows moves the window
  redraw,        // the lit state of the drawn buttons changed
  trackLeave,    // ask for the pointer leaving the window
  closeWindow,   // the drawn close button
  minimize,      // the drawn minimise button
  zoomWorkArea,  // a double press on the title strip, Esc while zoomed
  zoomMonitor,   // the drawn zoom button
};

struct macInputResult {
  bool taken = false;  // the message was used up
  std::vector<macInputRecord> records;
  std::vector<macAction> actions;
  bool has(macAction a) const;
};

// The client size; the content is it less the margin on every side.
struct macInputGeometry {
  int32_t clientW = 0, clientH = 0;
  int32_t margin = 0;
};

// v's input fields (highSurrogate, dragPending, ...) are read and changed;
// nothing is queued: the caller sends the records (queueInput) and carries
// out the actions in order.
macInputResult translateInput(macViewer& v, const macInputMsg& m, macKeyState keys, const macBitmap* pic,
                              macInputGeometry g, steadyTime now);

// Which drawn button (0 close, 1 minimise, 2 zoom) lies under a picture
// point, or -1.
int32_t lightAt(const macBitmap& pic, int32_t px, int32_t py);
// The title strip's height in content pixels (0: none).
int32_t titleStrip(const macBitmap& pic, int32_t contentH);

}  // namespace kv
