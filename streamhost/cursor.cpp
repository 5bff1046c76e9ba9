#include "streamhost/cursor.h"

#include "base/log.h"

#include "streamhost/framing.h"
#include "streamhost/session.h"

namespace kv {

const standardCursorId standardCursorIds[12] = {
    {32512, 0}, {32650, 0}, {32513, 1}, {32649, 2}, {32515, 3}, {32644, 4},
    {32645, 5}, {32642, 6}, {32643, 7}, {32646, 8}, {32648, 9}, {32514, 10},
};

bool cursorSizeFits(int width, int height) { return width >= 1 && width <= 256 && height >= 1 && height <= 256; }

std::string cursorPayload(int width, int height, int hotX, int hotY, std::string_view rgba) {
  std::string out;
  out.reserve(8 + rgba.size());
  putBE16(out, static_cast<uint16_t>(width));
  putBE16(out, static_cast<uint16_t>(height));
  putBE16(out, static_cast<uint16_t>(hotX));
  putBE16(out, static_cast<uint16_t>(hotY));
  out.append(rgba);
  return out;
}

std::string colorCursorPixels(int width, int height, std::string_view colour, std::string_view mask) {
  const size_t n = size_t(width) * size_t(height);
  std::string out(n * 4, '\0');
  if (colour.size() < n * 4) return out;
  const bool haveMask = mask.size() >= n * 4;
  bool hasAlpha = false;
  for (size_t i = 0; i < n && !hasAlpha; i++) hasAlpha = colour[i * 4 + 3] != 0;
  for (size_t i = 0; i < n; i++) {
    out[i * 4] = colour[i * 4 + 2];
    out[i * 4 + 1] = colour[i * 4 + 1];
    out[i * 4 + 2] = colour[i * 4];
    char a;
    if (hasAlpha) {
      a = colour[i * 4 + 3];
    } else if (!haveMask) {
      a = char(0xFF);
    } else {
      a = mask[i * 4] == 0 ? char(0xFF) : char(0);
    }
    out[i * 4 + 3] = a;
  }
  return out;
}

std::string monoCursorPixels(int width, int height, std::string_view mask) {
  const size_t n = size_t(width) * size_t(height);
  std::string px(n * 4, '\0');
  if (mask.size() < n * 8) return px;
  for (size_t i = 0; i < n; i++) {
    const bool andBit = mask[i * 4] != 0, xorBit = mask[(n + i) * 4] != 0;
    char* p = &px[i * 4];
    if (andBit && !xorBit) continue;  // transparent
    const char v = !andBit && xorBit ? char(0xFF) : char(0);
    p[0] = p[1] = p[2] = v;
    p[3] = char(0xFF);
  }
  // The outline reads the pixels as they were before it, so it stays one
  // pixel wide.
  std::string out = px;
  auto blackAt = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const char* p = &px[(size_t(y) * width + x) * 4];
    return p[3] != 0 && p[0] == 0;
  };
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const size_t at = (size_t(y) * width + x) * 4;
      if (px[at + 3] != 0) continue;
      if (blackAt(x + 1, y) || blackAt(x - 1, y) || blackAt(x, y + 1) || blackAt(x, y - 1)) {
        out.replace(at, 4, 4, char(0xFF));
      }
    }
  }
  return out;
}

void cursorWatch::look(const std::optional<cursorSystem::look>& seen, bool secure,
                       const std::map<uint64_t, uint8_t>& standard, cursorSystem& sys, const offerFn& offer) {
  if (!seen) return;
  uint8_t kind = cursorHiddenKind;
  uint64_t handle = 0;
  if (seen->showing && seen->handle != 0) {
    auto it = standard.find(seen->handle);
    if (it != standard.end()) {
      kind = it->second;
    } else {
      kind = cursorCustomKind;
      handle = seen->handle;
    }
  }
  if (secure) {
    kind = cursorArrow;
    handle = 0;
  }
  if (kind == cursorCustomKind) {
    if (handle == lastPicture_) return;
    auto pic = sys.picture(handle);
    if (pic) {
      if (offer('I', std::move(*pic))) {
        lastKind_ = cursorCustomKind;
        lastPicture_ = handle;
      }
      return;
    }
    if (handle != lastFailed_) {
      logf("cursor: no picture of %llx: %s", static_cast<unsigned long long>(handle), pic.error().msg.c_str());
      lastFailed_ = handle;
    }
    if (lastKind_ != cursorArrow && offer('C', std::string(1, char(cursorArrow)))) {
      lastKind_ = cursorArrow;
      lastPicture_ = 0;
    }
    return;
  }
  if (kind != lastKind_ && offer('C', std::string(1, char(kind)))) lastKind_ = kind;
  lastPicture_ = 0;
}

cursorShapes::cursorShapes(cursorSystem& sys, Clock& clock, std::chrono::milliseconds every)
    : sys_(sys), clock_(clock), every_(every) {}

void cursorShapes::cursorWatcher(std::shared_ptr<streamSession> s) {
  auto standard = sys_.standardCursors();
  auto builtAt = clock_.now();
  cursorWatch watch;
  ticker tick(clock_, every_);
  auto offer = [&](char type, std::string payload) { return s->send(frame(type, payload)); };
  while (tick.wait(s->done.token()) != ticker::event::stopped) {
    if (clock_.now() - builtAt > std::chrono::seconds(2)) {
      standard = sys_.standardCursors();
      builtAt = clock_.now();
    }
    watch.look(sys_.current(), s->secure.load(), standard, sys_, offer);
  }
}

}  // namespace kv
