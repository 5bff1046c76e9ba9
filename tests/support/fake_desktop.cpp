#include "tests/support/fake_desktop.h"

#include <algorithm>

namespace kv {

fakeWindow* fakeDesktop::find(hwnd_t w) {
  ++factReads;
  for (auto& x : windows) {
    if (x.id == w) return &x;
  }
  return nullptr;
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

std::optional<std::string> fakeDesktop::processImagePath(uint32_t pid) {
  std::lock_guard lk(mu);
  auto it = processes.find(pid);
  return it == processes.end() ? std::nullopt : it->second.path;
}

uint64_t fakeDesktop::processStartTime(uint32_t pid) {
  std::lock_guard lk(mu);
  auto it = processes.find(pid);
  return it == processes.end() ? 0 : it->second.started;
}

bool fakeDesktop::showWindowAny(hwnd_t w, int cmd) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  log.push_back("show " + std::to_string(w) + " " + std::to_string(cmd));
  if (!x) return false;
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
  return true;
}

bool fakeDesktop::setWindowPosAny(hwnd_t w, zPlace, const winRect& r, uint32_t flags) {
  std::lock_guard lk(mu);
  auto* x = find(w);
  log.push_back("place " + std::to_string(w) + " " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                std::to_string(r.width()) + "x" + std::to_string(r.height()) + " flags " + std::to_string(flags));
  if (!x) return false;
  // The visible frame keeps its distance to the outer rectangle.
  winRect o = x->outer.value_or(winRect{x->frame->left - 7, x->frame->top, x->frame->right + 7, x->frame->bottom + 7});
  winRect f = *x->frame;
  x->frame = winRect{r.left + (f.left - o.left), r.top + (f.top - o.top), r.right - (o.right - f.right),
                     r.bottom - (o.bottom - f.bottom)};
  x->outer = r;
  return true;
}

bool fakeDesktop::setWindowPos(hwnd_t w, zPlace z, uint32_t flags) {
  std::lock_guard lk(mu);
  const char* names[] = {"keep", "top", "topmost", "notopmost"};
  log.push_back(std::string("z ") + std::to_string(w) + " " + names[int(z)] + " flags " + std::to_string(flags));
  if (!find(w)) return false;
  if (z == zPlace::topmost) topmost[w] = true;
  if (z == zPlace::notopmost) topmost[w] = false;
  return true;
}

void fakeDesktop::redraw(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("redraw " + std::to_string(w));
}

std::optional<winRect> fakeDesktop::primaryWorkArea() {
  std::lock_guard lk(mu);
  return workArea;
}

bool fakeDesktop::postClose(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("close " + std::to_string(w));
  auto* x = find(w);
  return x && x->acceptsClose;
}

bool fakeDesktop::setForeground(hwnd_t w) {
  std::lock_guard lk(mu);
  log.push_back("foreground " + std::to_string(w));
  if (foregroundRefused || !find(w)) return false;
  fg = w;
  return true;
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

}  // namespace kv
