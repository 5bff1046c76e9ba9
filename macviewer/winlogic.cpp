#include "macviewer/winlogic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/trim.h"

namespace kv {

macSize macSizeOf(const macBitmap& pic) {
  if (pic.bounds.w > 0 && pic.bounds.h > 0) return {pic.bounds.w, pic.bounds.h};
  return {pic.w, pic.h};
}

int32_t pixelsOf(int32_t points, double k) { return int32_t(std::floor(points * k + 0.5)); }

macGeometry viewerGeometry(uint32_t dpi, macBox work, const macBitmap& first) {
  if (dpi == 0) dpi = 96;
  macGeometry g;
  macSize mac = macSizeOf(first);
  g.k = dpi / 96.0;
  if (mac.w > 0) g.k = std::min(g.k, 0.96 * work.width() / mac.w);
  if (mac.h > 0) g.k = std::min(g.k, 0.96 * work.height() / mac.h);
  g.content = {std::max(1, pixelsOf(mac.w, g.k)), std::max(1, pixelsOf(mac.h, g.k))};
  g.margin = int32_t(dpi * 28 / 96);
  int32_t x = (work.left + work.right - g.content.w) / 2 - g.margin;
  int32_t y = std::max(work.top, (work.top + work.bottom - g.content.h) / 2) - g.margin;
  g.window = {x, y, x + g.content.w + 2 * g.margin, y + g.content.h + 2 * g.margin};
  return g;
}

std::string cleanMacTitle(std::string_view title) {
  std::string s;
  for (char c : title)
    if (c != '\0') s += c;
  s = std::string(trimSpace(s));
  return s.empty() ? "Mac penceresi" : s;
}

std::string macAppID(std::string_view app) {
  std::string kept;
  for (char c : app)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  // A name of other letters only keeps the ID from ending in its dot.
  if (kept.empty()) kept = "Mac";
  std::string id = "Tesmora.Mac." + kept;
  if (id.size() > 120) id.resize(120);
  return id;
}

std::string macAppDisplayName(std::string_view app) { return app.empty() ? "Mac" : std::string(app); }

macHit macHitTest(macBox w, int32_t m, int32_t x, int32_t y) {
  macBox c{w.left + m, w.top + m, w.right - m, w.bottom - m};
  if (x < c.left - 6 || x >= c.right + 6 || y < c.top - 6 || y >= c.bottom + 6) return hitNowhere;
  bool top = y < c.top + 3, left = x < c.left + 3, right = x >= c.right - 3, bottom = y >= c.bottom - 3;
  if (top && left) return hitTopLeft;
  if (top && right) return hitTopRight;
  if (bottom && left) return hitBottomLeft;
  if (bottom && right) return hitBottomRight;
  if (left) return hitLeft;
  if (right) return hitRight;
  if (top) return hitTop;
  if (bottom) return hitBottom;
  return hitClient;
}

bool queueInput(macViewer& v, const macInputRecord& r) { return v.input.send(r); }

namespace {

bool within(int32_t a, int32_t b, int32_t by) { return std::abs(a - b) <= by; }

// Half away from zero, for the positive ratios the scale has.
int32_t roundedRatio(int64_t num, int64_t den) { return int32_t((2 * num + den) / (2 * den)); }

}  // namespace

void requestMacSize(macViewer& v, sizingWindow& w, Clock& clock, bool forced) {
  macSize c = w.contentSize();
  if (v.k <= 0) return;
  macSize want{int32_t(std::floor(c.w / v.k + 0.5)), int32_t(std::floor(c.h / v.k + 0.5))};
  if (want.w <= 0 || want.h <= 0) return;
  auto pic = v.picture.load();
  macInputRecord rec;
  {
    std::lock_guard lk(v.reqMu);
    macRect b = pic ? pic->bounds : macRect{};
    if (within(b.w, want.w, 1) && within(b.h, want.h, 1) && within(v.req.w, want.w, 1) && within(v.req.h, want.h, 1))
      return;
    steadyTime now = clock.now();
    if (!forced && now - v.sentReq < milliseconds(33)) {
      w.setTimer(macRequestTimer, milliseconds(40));
      return;
    }
    w.killTimer(macRequestTimer);
    v.req = want;
    v.reqAt = v.sentReq = now;
    rec = {{7, 5, want.w, want.h, 0}};
  }
  w.setTimer(macSnapTimer, milliseconds(900));
  // Lost when the queue is full; the next size change asks again.
  (void)v.input.send(rec);
}

void sendScale(macViewer& v, sizingWindow& w, const macBitmap* pic, bool useReq) {
  if (!pic || pic->bounds.w <= 0 || pic->bounds.h <= 0) return;
  macSize c = w.contentSize();
  if (c.w <= 0 || c.h <= 0) return;
  macSize div{pic->bounds.w, pic->bounds.h};
  if (useReq) {
    std::lock_guard lk(v.reqMu);
    if (v.req.w > 0 && v.req.h > 0) div = v.req;
  }
  int32_t sx = roundedRatio(int64_t(c.w) * 100000, div.w);
  int32_t sy = roundedRatio(int64_t(c.h) * 100000, div.h);
  if (v.sizing) return;
  // More than 2 % apart: the picture is shown at one scale.
  if (std::max(sx, sy) < 50 * int64_t(std::abs(sx - sy))) sx = sy = std::min(sx, sy);
  if (sx == v.scaleSent && sy == v.scaleSentY) return;
  v.scaleSent = sx;
  v.scaleSentY = sy;
  (void)v.input.send({{7, 6, sx / 1000, sx, sy}});
}

void snapToMac(macViewer& v, sizingWindow& w) {
  if (v.sizing) {
    w.setTimer(macSnapTimer, milliseconds(300));
    return;
  }
  auto pic = v.picture.load();
  if (!pic || v.zoomedOn || pic->bounds.w <= 0 || pic->bounds.h <= 0 || v.k <= 0) return;
  macSize c = w.contentSize();
  if (c.w <= 0 || c.h <= 0) return;
  macSize b{pic->bounds.w, pic->bounds.h};
  {
    std::lock_guard lk(v.reqMu);
    if (v.req.w + 2 < b.w) v.minPt.w = b.w;
    if (b.w < v.req.w - 2) v.maxPt.w = b.w;
    if (v.req.h + 2 < b.h) v.minPt.h = b.h;
    if (b.h < v.req.h - 2) v.maxPt.h = b.h;
    v.req = b;
  }
  macSize target{pixelsOf(b.w, v.k), pixelsOf(b.h, v.k)};
  if (within(target.w, c.w, 2) && within(target.h, c.h, 2)) return;
  w.setWindowSize(target.w + 2 * v.margin, target.h + 2 * v.margin);
  sendScale(v, w, pic.get(), false);
}

void macResized(macViewer& v, sizingWindow& w, Clock& clock, const macBitmap& pic) {
  struct scaleAfter {
    macViewer& v;
    sizingWindow& w;
    const macBitmap& pic;
    ~scaleAfter() { sendScale(v, w, &pic, false); }
  } after{v, w, pic};
  if (v.sizing || v.zoomedOn || pic.bounds.w < 1) return;
  bool follow;
  {
    std::lock_guard lk(v.reqMu);
    if (v.minPt.w > 0 && pic.bounds.w < v.minPt.w - 2) v.minPt.w = 0;
    if (v.minPt.h > 0 && pic.bounds.h < v.minPt.h - 2) v.minPt.h = 0;
    if (v.maxPt.w > 0 && pic.bounds.w > v.maxPt.w + 2) v.maxPt.w = 0;
    if (v.maxPt.h > 0 && pic.bounds.h > v.maxPt.h + 2) v.maxPt.h = 0;
    follow = v.reqAt == steadyTime{} || clock.now() - v.reqAt >= milliseconds(1500);
  }
  if (follow) w.setWindowSize(pixelsOf(pic.bounds.w, v.k) + 2 * v.margin, pixelsOf(pic.bounds.h, v.k) + 2 * v.margin);
}

void onContentSized(macViewer& v, sizingWindow& w, Clock& clock) {
  bool sizing = v.sizing;
  requestMacSize(v, w, clock, !sizing);
  if (!sizing) sendScale(v, w, v.picture.load().get(), true);
}

void onExitSizeMove(macViewer& v, sizingWindow& w, Clock& clock) {
  v.sizing = false;
  requestMacSize(v, w, clock, true);
  sendScale(v, w, v.picture.load().get(), true);
}

bool applyTrackLimits(macViewer& v, macTrackSizes& t) {
  if (v.zoomedOn) {
    // The content may fill a whole monitor with the margins beyond it.
    t.maxW = std::max(t.maxW, 32768);
    t.maxH = std::max(t.maxH, 32768);
    return true;
  }
  std::lock_guard lk(v.reqMu);
  if (!v.minPt.w && !v.minPt.h && !v.maxPt.w && !v.maxPt.h) return false;
  int32_t m2 = 2 * v.margin;
  if (v.minPt.w) t.minW = std::max(t.minW, int32_t(std::floor(v.minPt.w * v.k)) + m2);
  if (v.minPt.h) t.minH = std::max(t.minH, int32_t(std::floor(v.minPt.h * v.k)) + m2);
  if (v.maxPt.w) t.maxW = pixelsOf(v.maxPt.w, v.k) + m2;
  if (v.maxPt.h) t.maxH = pixelsOf(v.maxPt.h, v.k) + m2;
  return true;
}

}  // namespace kv
