#include "tests/support/fake_desktop.h"

#include <algorithm>

namespace kv {

namespace {

// What the system answers for a handle that names no window.
std::string noWindow(const char* step) { return std::string(step) + ": Invalid window handle."; }

}  // namespace

fakeWindow* fakeDesktop::find(hwnd_t w) {
  ++factReads;
  // Tests edit the table directly, so the index is checked at each use and
  // built anew when it no longer matches.
  auto at = [&]() -> fakeWindow* {
    auto it = index_.find(w);
    if (it == index_.end() || it->second >= windows.size() || windows[it->second].id != w) return nullptr;
    return &windows[it->second];
  };
  if (auto* x = at()) return x;
  index_.clear();
  for (size_t i = 0; i < windows.size(); i++) index_.emplace(windows[i].id, i);
  return at();
}

fakeWindow& fakeDesktop::add(fakeWindow w) {
  std::lock_guard lk(mu);
  windows.push_back(std::move(w));
  return windows.back();
}

fakeWindow& fakeDesktop::add(hwnd_t id, uint32_t pid) {
  fakeWindow w;
  w.id = id;
  w.pid = pid;
  return add(std::move(w));
}

void fakeDesktop::addProcess(uint32_t pid, std::string path, uint64_t started) {
  std::lock_guard lk(mu);
  processes[pid] = fakeProcess{std::move(path), started};
}

std::vector<std::string> fakeDesktop::takeLog() {
  std::lock_guard lk(mu);
  return std::exchange(log, {});
}

std::vector<hwnd_t> fakeDesktop::topLevelWindows() {
  std::lock_guard lk(mu);
  std::vector<hwnd_t> out;
  for (auto& w : windows) out.push_back(w.id);
  return out;
}

hwnd_t fakeDesktop::foregroundWindow() {
  std::lock_guard lk(mu);
  return fg;
}

#define FACT(type, name, expr, none)           \
  type fakeDesktop::name(hwnd_t w) {           \
    std::lock_guard lk(mu);                    \
    auto* x = find(w);                         \
    return x ? static_cast<type>(expr) : none; \
  }

FACT(bool, exists, true, false)
FACT(uint32_t, pid, x->pid, 0u)
FACT(hwnd_t, owner, x->owner, hwnd_t{0})
FACT(std::string, className, x->cls, std::string())
FACT(std::string, title, x->title, std::string())
FACT(bool, visible, x->visible, false)
FACT(bool, iconic, x->iconic, false)
FACT(bool, zoomed, x->zoomed, false)
FACT(bool, enabled, x->enabled, false)
FACT(uint32_t, style, x->style, 0u)
FACT(uint32_t, exStyle, x->exStyle | (topmost[w] ? wsEx::topmost : 0u), 0u)
FACT(std::optional<uint32_t>, cloaked, x->cloak, std::nullopt)
FACT(std::optional<winRect>, extendedFrame, x->frame, std::nullopt)
FACT(std::optional<layeredAttrs>, layered, x->layered, std::nullopt)
FACT(std::optional<winRect>, monitorRect, x->monitor, std::nullopt)
FACT(hwnd_t, lastActivePopup, x->lastPopup, hwnd_t{0})
#undef FACT

std::optional<winRect> fakeDesktop::windowRect(hwnd_t w) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  if (!x) return std::nullopt;
  if (x->outer) return x->outer;
  if (!x->frame) return std::nullopt;
  winRect r = *x->frame;
  return winRect{r.left - 7, r.top, r.right + 7, r.bottom + 7};
}

std::optional<winRect> fakeDesktop::restoredRect(hwnd_t w) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  if (!x) return std::nullopt;
  return x->restored ? x->restored : x->frame;
}

winRect fakeDesktop::contentRect(hwnd_t w) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  if (!x) return {};
  if (x->content) return *x->content;
  winRect r = x->frame.value_or(winRect{});
  return winRect{r.left, r.top + 31, r.right, r.bottom};
}

hwnd_t fakeDesktop::childOfClass(hwnd_t w, const std::string& cls) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  if (!x) return 0;
  auto it = x->children.find(cls);
  return it == x->children.end() ? 0 : it->second;
}

std::optional<int> fakeDesktop::hitTest(hwnd_t w, int32_t, int32_t) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  return x ? x->hit : std::nullopt;
}

result<std::string> fakeDesktop::processImagePath(uint32_t pid) {
  std::lock_guard lk(mu);
  auto it = processes.find(pid);
  if (it == processes.end() || !it->second.path) return fail("OpenProcess: The parameter is incorrect.");
  return *it->second.path;
}

uint64_t fakeDesktop::processStartTime(uint32_t pid) {
  std::lock_guard lk(mu);
  auto it = processes.find(pid);
  return it == processes.end() ? 0 : it->second.started;
}

result<void> fakeDesktop::showWindowAny(hwnd_t w, int cmd) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  log.push_back("show " + std::to_string(w) + " " + std::to_string(cmd));
  if (!x) return fail(noWindow("ShowWindow"));
  if (cmd == sw::minimize) {
    x->iconic = true;
  } else if (cmd == sw::maximize) {
    x->iconic = false;
    x->zoomed = true;
    x->visible = true;
  } else if (cmd == sw::restore) {
    x->iconic = x->zoomed = false;
    x->visible = true;
  }
  return {};
}

result<void> fakeDesktop::setWindowPosAny(hwnd_t w, zPlace, const winRect& r, uint32_t flags) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  log.push_back("place " + std::to_string(w) + " " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                std::to_string(r.width()) + "x" + std::to_string(r.height()) + " flags " + std::to_string(flags));
  if (!x) return fail(noWindow("SetWindowPos"));
  // The visible frame keeps its distance to the outer rectangle.
  winRect o = x->outer.value_or(winRect{x->frame->left - 7, x->frame->top, x->frame->right + 7, x->frame->bottom + 7});
  winRect f = *x->frame;
  x->frame = winRect{r.left + (f.left - o.left), r.top + (f.top - o.top), r.right - (o.right - f.right),
                     r.bottom - (o.bottom - f.bottom)};
  x->outer = r;
  return {};
}

result<void> fakeDesktop::setWindowPos(hwnd_t w, zPlace z, uint32_t flags) {
  std::lock_guard lk(mu);
  const char* names[] = {"keep", "top", "topmost", "notopmost"};
  log.push_back(std::string("z ") + std::to_string(w) + " " + names[int(z)] + " flags " + std::to_string(flags));
  if (!find(w)) return fail(noWindow("SetWindowPos"));
  if (z == zPlace::topmost) topmost[w] = true;
  if (z == zPlace::notopmost) topmost[w] = false;
  return {};
}

void fakeDesktop::redraw(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("redraw " + std::to_string(w));
  redraws[w]++;
}

std::optional<winRect> fakeDesktop::primaryWorkArea() {
  std::lock_guard lk(mu);
  return workArea;
}

result<void> fakeDesktop::postClose(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("close " + std::to_string(w));
  auto* x = find(w);
  if (!x) return fail(noWindow("PostMessageW"));
  if (!x->acceptsClose) return fail("PostMessageW: Not enough quota is available to process this command.");
  return {};
}

result<void> fakeDesktop::setForeground(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("foreground " + std::to_string(w));
  if (!find(w)) return fail(noWindow("SetForegroundWindow"));
  if (foregroundRefused) return fail("SetForegroundWindow: refused");
  fg = w;
  return {};
}

void fakeDesktop::forceForeground(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("force " + std::to_string(w));
  if (find(w) && !foregroundStuck) fg = w;
}

void fakeDesktop::tapKey(uint8_t vk, uint8_t scan) {
  std::lock_guard lk(mu);
  log.push_back("key " + std::to_string(vk) + " " + std::to_string(scan));
  if (vk == 0x14) caps = !caps;
}

void fakeDesktop::setCursorPos(int32_t x, int32_t y) {
  std::lock_guard lk(mu);
  log.push_back("cursor " + std::to_string(x) + "," + std::to_string(y));
  cursorX = x;
  cursorY = y;
}

result<void> fakeDesktop::launch(const std::string& exe) {
  std::lock_guard lk(mu);
  log.push_back("launch " + exe);
  return {};
}

result<void> fakeDesktop::startFileExplorer() {
  std::lock_guard lk(mu);
  log.push_back("explorer");
  return {};
}

void fakeDesktop::putOnTop(hwnd_t id, fakeWindow w) {
  std::lock_guard lk(mu);
  w.id = id;
  std::erase_if(windows, [id](const fakeWindow& x) { return x.id == id; });
  windows.insert(windows.begin(), std::move(w));
}

void fakeDesktop::remove(hwnd_t id) {
  std::lock_guard lk(mu);
  std::erase_if(windows, [id](const fakeWindow& x) { return x.id == id; });
}

void fakeDesktop::focus(hwnd_t id) {
  std::lock_guard lk(mu);
  fg = id;
}

void fakeDesktop::setCursor(std::optional<screenPoint> p) {
  std::lock_guard lk(mu);
  cursor = p;
}

void fakeDesktop::setSinceInput(std::optional<uint32_t> ms) {
  std::lock_guard lk(mu);
  sinceInput = ms;
}

void fakeDesktop::setScreen(int32_t w, int32_t h) {
  std::lock_guard lk(mu);
  screenW = w;
  screenH = h;
}

void fakeDesktop::failScreenGrab(bool on) {
  std::lock_guard lk(mu);
  screenGrabFails = on;
}

int fakeDesktop::redrawsOf(hwnd_t w) {
  std::lock_guard lk(mu);
  auto it = redraws.find(w);
  return it == redraws.end() ? 0 : it->second;
}

hwnd_t fakeDesktop::windowAbove(hwnd_t w) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  if (!x || x == windows.data()) return 0;
  return (x - 1)->id;
}

std::optional<screenPoint> fakeDesktop::cursorPos() {
  std::lock_guard lk(mu);
  return cursor;
}

uint64_t fakeDesktop::monitorOf(hwnd_t w) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  return x ? x->monitorHandle : 0;
}

std::optional<uint32_t> fakeDesktop::sinceLastInput() {
  std::lock_guard lk(mu);
  return sinceInput;
}

namespace {

void paint(rgbaPicture& p, size_t i, uint32_t c) {
  p.rgba[i] = uint8_t(c);
  p.rgba[i + 1] = uint8_t(c >> 8);
  p.rgba[i + 2] = uint8_t(c >> 16);
  p.rgba[i + 3] = uint8_t(c >> 24);
}

}  // namespace

result<rgbaPicture> fakeDesktop::grab(hwnd_t w, int32_t x, int32_t y, int32_t width, int32_t height) {
  std::lock_guard lk(mu);
  if (width <= 0 || height <= 0) return fail("grab: nothing to grab");
  rgbaPicture p;
  p.width = width;
  p.height = height;
  p.rgba.assign(size_t(width) * size_t(height) * 4, 0);
  if (w != 0) {
    auto* f = find(w);
    if (!f) return fail("no such window");
    if (f->grabFails) return fail("PrintWindow: The parameter is incorrect.");
    for (size_t i = 0; i < p.rgba.size(); i += 4) paint(p, i, f->colour);
    return p;
  }
  if (screenGrabFails) return fail("BitBlt: Access is denied.");
  for (int32_t r = 0; r < height; r++) {
    for (int32_t c = 0; c < width; c++) {
      const int32_t px = x + c, py = y + r;
      for (const auto& f : windows) {
        if (!f.visible || f.iconic || f.cloak.value_or(0) != 0 || !f.frame) continue;
        if (px >= f.frame->left && px < f.frame->right && py >= f.frame->top && py < f.frame->bottom) {
          paint(p, (size_t(r) * size_t(width) + size_t(c)) * 4, f.colour);
          break;
        }
      }
    }
  }
  return p;
}

}  // namespace kv
