#include "macviewer/macinput.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kv {

bool macInputResult::has(macAction a) const { return std::find(actions.begin(), actions.end(), a) != actions.end(); }

int32_t lightAt(const macBitmap& pic, int32_t px, int32_t py) {
  if (pic.lightR <= 0) return -1;
  int64_t e = pic.lightR + std::max(pic.lightR / 3, 2);
  for (int32_t i = 0; i < 3; i++) {
    int64_t dx = px - pic.light[i], dy = py - pic.lightY;
    if (dx * dx + dy * dy <= e * e) return i;
  }
  return -1;
}

int32_t titleStrip(const macBitmap& pic, int32_t contentH) {
  if (pic.bounds.h <= 0) return 0;
  double band = 28;
  if (pic.lights.h >= 1) band = std::max(28.0, double(pic.lights.h) + 2.0 * pic.lights.y);
  return int32_t(std::floor(double(contentH) / pic.bounds.h * band));
}

namespace {

macInputResult keyDown(macViewer& v, uint32_t vk, macKeyState keys) {
  macInputResult r;
  int32_t mods = (keys.ctrl ? 1 : 0) | (keys.shift ? 2 : 0) | (keys.alt ? 4 : 0);
  bool always = vk == 8 || vk == 9 || vk == 13 || vk == 27 || (vk >= 33 && vk <= 46);
  // AltGr types a character: Windows makes it, and only it goes to the Mac.
  bool chord = (keys.ctrl || keys.alt) && !keys.altGr;
  if (!chord && !always) return r;
  if (vk == 27 && mods == 0 && v.zoomedOn) {
    r.taken = true;
    r.actions.push_back(macAction::zoomWorkArea);
    return r;
  }
  if (keys.alt && (vk == 115 || vk == 32)) return r;
  r.taken = true;
  r.records.push_back({{6, int32_t(vk), mods, 0, 0}});
  return r;
}

macInputResult typed(macViewer& v, uint32_t unit) {
  macInputResult r;
  r.taken = true;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    v.highSurrogate = uint16_t(unit);
    return r;
  }
  if (unit > 31 && unit != 127) {
    r.records.push_back({{5, int32_t(unit), v.highSurrogate, 0, 0}});
    v.highSurrogate = 0;
  }
  return r;
}

bool isMouse(uint32_t m) { return (m >= msgMouseMove && m <= msgRButtonDblClk) || m == msgMouseWheel; }

}  // namespace

macInputResult translateInput(macViewer& v, const macInputMsg& m, macKeyState keys, const macBitmap* pic,
                              macInputGeometry g, steadyTime now) {
  if (m.msg == msgKeyDown || m.msg == msgSysKeyDown) return keyDown(v, uint32_t(m.wParam), keys);
  if (m.msg == msgChar) return typed(v, uint32_t(m.wParam & 0xFFFF));
  macInputResult r;
  if (!isMouse(m.msg)) return r;
  r.taken = true;
  const int32_t cw = g.clientW - 2 * g.margin, ch = g.clientH - 2 * g.margin;
  if (!pic || pic->w <= 0 || pic->h <= 0 || cw <= 0 || ch <= 0) return r;

  const bool move = m.msg == msgMouseMove;
  const bool leftUp = m.msg == msgLButtonUp, leftDown = m.msg == msgLButtonDown;
  const bool right = m.msg == msgRButtonDown || m.msg == msgRButtonUp || m.msg == msgRButtonDblClk;
  const int32_t cx = m.x - g.margin, cy = m.y - g.margin;
  const bool inside = cx >= 0 && cy >= 0 && cx < cw && cy < ch;
  if (!inside && !move && !leftUp && m.msg != msgRButtonUp) return r;
  const int32_t X = std::clamp(int32_t(int64_t(cx) * 10000 / cw), 0, 10000);
  const int32_t Y = std::clamp(int32_t(int64_t(cy) * 10000 / ch), 0, 10000);
  const int32_t px = int32_t(int64_t(cx) * pic->w / cw), py = int32_t(int64_t(cy) * pic->h / ch);

  // The drawn buttons.
  const int32_t under = lightAt(*pic, px, py);
  if (leftDown) v.pressedLight = under;
  if (pic->lightR > 0) {
    if (under >= 0 || v.hoverLights) {
      bool lit = under >= 0;
      if (lit != v.hoverLights) {
        v.hoverLights = lit;
        r.actions.push_back(macAction::redraw);
        if (lit) r.actions.push_back(macAction::trackLeave);
      }
    }
    if (under >= 0) {
      if (leftUp) {
        // A button acts only on a click that began on it.
        bool began = v.pressedLight == under;
        v.pressedLight = -1;
        v.dragPending = false;
        r.actions.push_back(macAction::releaseCapture);
        if (began) {
          static constexpr macAction acts[] = {macAction::closeWindow, macAction::minimize, macAction::zoomMonitor};
          r.actions.push_back(acts[under]);
        } else {
          // The press went to the Mac: so does its release.
          r.records.push_back({{3, X, Y, int32_t(m.wParam & 3), 0}});
        }
        return r;
      }
      if (!move) return r;
    }
  }
  if (leftUp) v.pressedLight = -1;

  // The covered area where the Mac's own buttons were moves the window.
  if (pic->cover[2] >= 1 && px >= pic->cover[0] && px <= pic->cover[2] && py >= pic->cover[1] && py <= pic->cover[3] &&
      !move) {
    if (leftDown) r.actions.push_back(macAction::moveWindow);
    return r;
  }

  if (leftDown && cy < titleStrip(*pic, ch)) {
    if (v.lastTitleDown != steadyTime{} && now - v.lastTitleDown < milliseconds(500) &&
        std::abs(m.x - v.dragFrom[0]) < 6 && std::abs(m.y - v.dragFrom[1]) < 6) {
      v.lastTitleDown = {};
      v.dragPending = false;
      r.actions.push_back(macAction::releaseCapture);
      r.actions.push_back(macAction::zoomWorkArea);
      return r;
    }
    v.lastTitleDown = now;
    v.dragFrom[0] = m.x;
    v.dragFrom[1] = m.y;
    v.dragPending = true;
    v.dragDown = {{2, X, Y, 1, 0}};
    r.actions.push_back(macAction::setCapture);
    return r;
  }

  if (v.dragPending) {
    if (move) {
      if (std::abs(m.x - v.dragFrom[0]) <= 4 && std::abs(m.y - v.dragFrom[1]) <= 4) return r;
      v.dragPending = false;
      r.actions.push_back(macAction::moveWindow);
      return r;
    }
    if (leftUp) {
      v.dragPending = false;
      r.records.push_back(v.dragDown);
    }
  }

  int32_t buttons = right ? 2 : int32_t(m.wParam & 3);
  if (move) {
    r.records.push_back({{1, X, Y, buttons, 0}});
  } else if (m.msg == msgMouseWheel) {
    int32_t delta = int16_t(uint16_t(m.wParam >> 16));
    r.records.push_back({{4, X, Y, int32_t(m.wParam & 3), delta}});
  } else if (leftDown || m.msg == msgLButtonDblClk || m.msg == msgRButtonDown || m.msg == msgRButtonDblClk) {
    r.records.push_back({{2, X, Y, buttons, 0}});
    r.actions.push_back(macAction::setCapture);
  } else {
    r.records.push_back({{3, X, Y, buttons, 0}});
    r.actions.push_back(macAction::releaseCapture);
  }
  return r;
}

}  // namespace kv
