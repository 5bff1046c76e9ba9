#include "streamhost/windowrules.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/log.h"
#include "base/trim.h"
#include "streamhost/seams.h"

namespace kv {

namespace {

constexpr std::string_view menuClass = "#32768";
bool noActivateOrTool(uint32_t ex) { return (ex & (wsEx::noActivate | wsEx::toolWindow)) != 0; }

bool overlaps(const captureRect& a, const captureRect& b) {
  return a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;
}

}  // namespace

std::optional<captureRect> visibleFrame(windowSystem& ws, uint64_t w) {
  if (w == 0 || !ws.visible(w)) return std::nullopt;
  auto f = ws.extendedFrame(w);
  if (!f || f->width() < 2 || f->height() < 2) return std::nullopt;
  return f;
}

bool isFrontWindow(windowSystem& ws, uint64_t w) {
  uint64_t h = ws.foregroundWindow();
  for (int i = 0; i < 4 && h != 0; i++, h = ws.owner(h)) {
    if (h == w) return true;
  }
  return false;
}

bool pointerOver(windowSystem& ws, uint64_t w) {
  auto p = ws.cursorPos();
  if (!p) return false;
  auto f = visibleFrame(ws, w);
  return f && p->x >= f->left && p->x < f->right && p->y >= f->top && p->y < f->bottom;
}

bool capturePopupOf(windowSystem& ws, uint64_t p, uint64_t w) {
  if (p == 0 || p == w) return false;
  uint64_t o = ws.owner(p);
  for (int i = 0; i < 8 && o != 0; i++, o = ws.owner(o)) {
    if (o == w) return true;
  }
  bool menu = ws.className(p) == menuClass;
  bool popup = (ws.style(p) & ws::popup) != 0 && noActivateOrTool(ws.exStyle(p));
  if (!menu && !popup) return false;
  uint32_t pid = ws.pid(p);
  return pid != 0 && pid == ws.pid(w);
}

bool canCaptureDesktopRegion(windowSystem& ws, uint64_t w, const captureRect& r) {
  const uint64_t f = ws.foregroundWindow(), o = ws.owner(w);
  bool sameProcessPopup = false;
  if (w != f && o == 0 && (noActivateOrTool(ws.exStyle(w)) || (ws.style(w) & ws::popup) != 0)) {
    uint32_t pid = ws.pid(w);
    sameProcessPopup = pid != 0 && pid == ws.pid(f);
  }
  // An ownerless window has owner 0, and so has a desktop with no
  // foreground window: that pair says nothing about what is in front.
  const bool ownerInFront = o != 0 && f == o;
  if (w != f && !ownerInFront && !sameProcessPopup && !capturePopupOf(ws, f, w)) return false;
  if (r.left < 0 || r.top < 0 || r.width() < 32 || r.height() < 32) return false;
  if (r.right > ws.screenWidth() || r.bottom > ws.screenHeight()) return false;
  // The Z order is the system's; a bound keeps a list that changes under
  // the walk from running on.
  uint64_t above = ws.windowAbove(w);
  for (int i = 0; i < 4096 && above != 0; i++, above = ws.windowAbove(above)) {
    auto fr = visibleFrame(ws, above);
    if (!fr || !overlaps(*fr, r) || capturePopupOf(ws, above, w)) continue;
    if (ws.cloaked(above).value_or(0) != 0 || ws.iconic(above)) continue;
    return false;
  }
  return true;
}

bool prefersDesktopCapture(windowSystem& ws, appWindowServices& apps, uint64_t w, std::string_view exe) {
  if (!apps.nativeGame(exe).empty()) return true;
  if (exe == "chrome.exe" || exe == "msedge.exe") {
    std::string t = asciiLower(trimSpace(ws.title(w)));
    return t == "google chrome" || t == "microsoft edge" || t.starts_with("who's using chrome") ||
           t.starts_with("chrome profil");
  }
  if (ws.className(w) == menuClass || (ws.exStyle(w) & wsEx::noActivate) != 0) return true;
  return apps.matchesAny(exe, "capcut,jianying,afterfx,photoshop,adobe media encoder,illustrator");
}

std::string windowSource(uint64_t w, const captureRect& r, int rate, bool region) {
  if (region) {
    return sprintf(
        "ddagrab=output_idx=0:framerate=%d:draw_mouse=0:dup_frames=0:offset_x=%d:offset_y=%d:video_size=%dx%d", rate,
        r.left, r.top, r.width() & ~1, r.height() & ~1);
  }
  int maxRate = rate < 60 ? rate : std::min(2 * rate, 240);
  return sprintf(
      "gfxcapture=hwnd=%llu:capture_cursor=0:capture_border=1:max_framerate=%d:width=-2:height=-2:resize_mode=scale:"
      "scale_mode=point",
      static_cast<unsigned long long>(w), maxRate);
}

void interactiveHints::hint(uint64_t w, steadyTime now) {
  std::lock_guard lk(mu_);
  window_ = w;
  expires_ = now + std::chrono::seconds(2);
}

bool interactiveHints::active(uint64_t w, steadyTime now) const {
  std::lock_guard lk(mu_);
  return w != 0 && window_ == w && now < expires_;
}

bool dialogClass(std::string_view cls) { return cls == "#32770" || cls == "OperationStatusWindow"; }

windowClass classifyWindowStream(uint32_t exStyle, uint64_t owner, std::string_view cls) {
  windowClass c;
  c.tool = noActivateOrTool(exStyle) || cls == menuClass;
  c.popup = c.tool || owner != 0;
  c.dialog = c.popup || dialogClass(cls);
  return c;
}

windowClass classifyWindowStream(windowSystem& ws, uint64_t w) {
  return classifyWindowStream(ws.exStyle(w), ws.owner(w), ws.className(w));
}

}  // namespace kv
