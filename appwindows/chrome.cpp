#include "appwindows/chrome.h"

#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"

namespace kv {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<long long> decimal(std::string_view s) {
  s = trimmed(s);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A marker's number; nothing when the file is missing or unreadable, and
// `notNumber` when it holds something else.
std::optional<long long> readMarker(const std::filesystem::path& p, long long notNumber) {
  auto text = readFile(p, 64);
  if (!text) return std::nullopt;
  return decimal(*text).value_or(notNumber);
}

void removeFile(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

desktopChrome::desktopChrome(std::filesystem::path settings, std::shared_ptr<chromeSystem> sys)
    : dir_(std::move(settings)), sys_(std::move(sys)) {}

void desktopChrome::setWorkArea(std::string_view insets) {
  long long v[4];
  int n = 0;
  for (size_t at = 0;; n++) {
    size_t comma = insets.find(',', at);
    if (n == 4) return;  // more than four parts
    auto part = decimal(insets.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (!part || *part < 0 || *part > 2000) return;
    v[n] = *part;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (n != 3) return;
  const int32_t sw = sys_->screenWidth(), sh = sys_->screenHeight();
  winRect next{int32_t(v[0]), int32_t(v[1]), int32_t(sw - v[2]), int32_t(sh - v[3])};
  if (next.width() < 400 || next.height() < 300) return;
  winRect now;
  {
    std::lock_guard lk(areaMu_);
    auto close = [](int32_t a, int32_t b) { return std::abs(a - b) < 48; };
    const bool keep = area_.left < area_.right && close(area_.left, next.left) && close(area_.top, next.top) &&
                      close(area_.right, next.right) && close(area_.bottom, next.bottom);
    if (!keep) area_ = next;
    now = area_;
  }
  reserveEdges({now.left, now.top, sw - now.right, sh - now.bottom});
}

winRect desktopChrome::workArea() const {
  std::lock_guard lk(areaMu_);
  return area_;
}

void desktopChrome::reserveEdges(edgeWidths w) {
  bool start = false;
  {
    std::lock_guard lk(edges_->mu);
    edges_->wanted = w;
    start = !edges_->threadStarted;
    edges_->threadStarted = true;
  }
  if (!start) return;
  if (auto r = sys_->startAppBarThread([sys = sys_, e = edges_] { appBarPass(*sys, *e); }); !r) {
    logf("app: app bars: %s", r.error().msg.c_str());
  }
}

void desktopChrome::appBarPass() { appBarPass(*sys_, *edges_); }

void desktopChrome::appBarPass(chromeSystem& sys, edges& e) {
  edgeWidths wanted, applied;
  {
    std::lock_guard lk(e.mu);
    wanted = e.wanted;
    applied = e.applied;
  }
  if (wanted == applied) return;
  auto done = sys.applyAppBars(wanted);
  {
    // A failed edge is tried again only when the wanted widths change.
    std::lock_guard lk(e.mu);
    e.applied = wanted;
  }
  if (!done) {
    logf("app: edges for the Mac [%d %d %d %d]: %s", wanted.left, wanted.top, wanted.right, wanted.bottom,
         done.error().msg.c_str());
    return;
  }
  logf("app: edges reserved for the Mac [%d %d %d %d]", wanted.left, wanted.top, wanted.right, wanted.bottom);
}

void desktopChrome::hideTaskbar() {
  auto bars = sys_->trayWindows();
  if (bars.empty()) return;
  if (!fileExists(taskbarMarker())) {
    const uint32_t now = sys_->taskbarState(bars.front());
    long long putBack = now;
    if (!(now & absAutoHide)) {
      (void)writeFileAtomic(taskbarOwnFile(), std::to_string(now));
    } else {
      // Auto-hiding already, perhaps since a crash in window mode: the state
      // the user had is the one noted when we first changed it.
      putBack = readMarker(taskbarOwnFile(), now).value_or(0);
    }
    (void)writeFileAtomic(taskbarMarker(), std::to_string(putBack));
  }
  sys_->setTaskbarState(bars.front(), absAutoHide);
  for (hwnd_t w : bars) sys_->showTaskbar(w, false);
  snapOff();
  logLine("taskbar: hidden for window mode");
}

void desktopChrome::restoreTaskbar() {
  reserveEdges({});
  snapRestore();
  auto state = readMarker(taskbarMarker(), 0);
  if (!state) return;
  auto bars = sys_->trayWindows();
  if (!bars.empty()) {
    sys_->setTaskbarState(bars.front(), static_cast<uint32_t>(*state));
    for (hwnd_t w : bars) sys_->showTaskbar(w, true);
  }
  removeFile(taskbarMarker());
  logLine("taskbar: restored");
}

void desktopChrome::snapOff() {
  if (!sys_->snapOn()) return;
  if (!fileExists(snapMarker())) (void)writeFilePrivate(snapMarker(), "1");
  if (auto r = sys_->setSnap(false); !r) {
    logf("app: Windows Snap: %s", r.error().msg.c_str());
    return;
  }
  logLine("app: Windows Snap off for window mode");
}

void desktopChrome::snapRestore() {
  transparencyRestore();
  if (!fileExists(snapMarker())) return;
  if (auto r = sys_->setSnap(true); !r) logf("app: Windows Snap: %s", r.error().msg.c_str());
  removeFile(snapMarker());
}

void desktopChrome::transparencyRestore() {
  if (!fileExists(transparencyMarker())) return;
  if (auto r = sys_->enableTransparency(); !r) logf("app: transparency: %s", r.error().msg.c_str());
  removeFile(transparencyMarker());
}

}  // namespace kv
