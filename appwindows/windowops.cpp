#include "appwindows/windowops.h"

#include <filesystem>
#include <limits>

#include "appwindows/actionlog.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"

namespace kv {

namespace {

constexpr uint32_t keepPlace = swp::noSize | swp::noMove | swp::noActivate;
constexpr uint8_t vkCapital = 0x14, vkEscape = 0x1B;
constexpr int htClient = 1, htCaption = 2, htClose = 20;

template <class T>
bool readNumber(const json& v, T& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  auto i = v.get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    return false;
  }
  out = static_cast<T>(i);
  return true;
}

bool pseudoApp(const std::string& m) { return m == "__windows_tray__" || m == "__windows_notices__"; }

uint64_t be(std::string_view p, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(p[at + i]);
  return v;
}

void putBE16(std::string& p, std::size_t at, uint32_t v) {
  p[at] = static_cast<char>(v >> 8);
  p[at + 1] = static_cast<char>(v);
}

// Folder part of a path, either separator.
std::string folderOf(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// A position across a window's frame (0 to 65535) as a position across the
// virtual screen (0 to 65535), aimed at the middle of the pixel it names.
uint32_t placeAxis(uint32_t rel, int32_t frameStart, int32_t frameLen, int32_t virtStart, int32_t virtLen) {
  int64_t p = (int64_t(rel) * (frameLen - 1) + 32767) / 65535 + frameStart - virtStart;
  p = std::clamp<int64_t>(p, 0, virtLen - 1);
  int64_t v = ((2 * p + 1) * 65536) / (2 * int64_t(virtLen));
  return static_cast<uint32_t>(std::min<int64_t>(v, 65535));
}

}  // namespace

std::optional<winOp> decodeWinOp(std::string_view payload) {
  auto doc = parseJSON(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  winOp op;
  for (const auto& [key, v] : doc->items()) {
    const std::string k = asciiLower(key);
    bool ok = true;
    if (v.is_null()) continue;
    if (k == "id") {
      ok = readNumber(v, op.ID);
    } else if (k == "op") {
      ok = v.is_string();
      if (ok) op.Op = v.get<std::string>();
    } else if (k == "x") {
      ok = readNumber(v, op.X);
    } else if (k == "y") {
      ok = readNumber(v, op.Y);
    } else if (k == "w") {
      ok = readNumber(v, op.W);
    } else if (k == "h") {
      ok = readNumber(v, op.H);
    } else if (k == "token") {
      ok = readNumber(v, op.Token);
    } else if (k == "relative") {
      ok = v.is_boolean();
      if (ok) op.Relative = v.get<bool>();
    } else if (k == "on") {
      ok = v.is_boolean();
      if (ok) op.On = v.get<bool>();
    } else if (k == "batch") {
      ok = v.is_string();
      if (ok) op.Batch = v.get<std::string>();
    } else if (k == "files") {
      ok = v.is_array();
      for (const auto& f : v) {
        if (!f.is_string()) {
          ok = false;
          break;
        }
        op.Files.push_back(f.get<std::string>());
      }
    }
    if (!ok) return std::nullopt;
  }
  return op;
}

void windowOpQueue::push(winOp op) {
  {
    std::lock_guard lk(mu_);
    if (op.Op == "move" && !items_.empty() && items_.back().Op == "move" && items_.back().ID == op.ID) {
      items_.back() = std::move(op);
    } else {
      items_.push_back(std::move(op));
    }
  }
  wake_.notify();
}

std::optional<winOp> windowOpQueue::pop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) {
    busy_ = false;
    return std::nullopt;
  }
  busy_ = true;
  winOp op = std::move(items_.front());
  items_.pop_front();
  return op;
}

bool windowOpQueue::idle() {
  std::lock_guard lk(mu_);
  return items_.empty() && !busy_;
}

std::size_t windowOpQueue::size() {
  std::lock_guard lk(mu_);
  return items_.size();
}

void windowOpQueue::settle(std::chrono::milliseconds d, Clock& clock) {
  const auto deadline = clock.now() + d;
  while (!idle() && clock.now() < deadline) clock.sleepFor(std::chrono::milliseconds(1));
}

std::string emptyDragOutReply(uint64_t token, hwnd_t w) {
  json j = json::object();
  j["dragout"] = token;
  j["id"] = w;
  j["items"] = json::array();
  return dumpJSON(j);
}

void windowOpNeighboursNotBuilt::dragOut(windowOpSession& s, uint64_t token, hwnd_t w) {
  s.send('D', emptyDragOutReply(token, w));
}

result<void> windowOpNeighboursNotBuilt::oleDrop(hwnd_t, const std::string&, const std::vector<std::string>&, int32_t,
                                                 int32_t, bool) {
  return fail("dropping files is not available on this PC yet");
}

std::optional<winRect> visibleFrame(windowFacts& f, hwnd_t w) {
  if (!f.visible(w)) return std::nullopt;
  auto r = f.extendedFrame(w);
  if (!r || r->width() < 2 || r->height() < 2) return std::nullopt;
  return r;
}

bool capturePopupOf(windowFacts& f, hwnd_t fg, hwnd_t w) {
  if (fg == 0 || fg == w) return false;
  hwnd_t o = fg;
  for (int i = 0; i < 8; ++i) {
    o = f.owner(o);
    if (o == 0) break;
    if (o == w) return true;
  }
  if (f.pid(fg) != f.pid(w) || f.pid(w) == 0) return false;
  if (f.className(fg) == "#32768") return true;
  return (f.style(fg) & ws::popup) && (f.exStyle(fg) & (wsEx::noActivate | wsEx::toolWindow));
}

bool acceptsWindowInput(windowFacts& f, hwnd_t w) {
  if (w == 0) return false;
  hwnd_t fg = f.foregroundWindow();
  return fg == w || capturePopupOf(f, fg, w);
}

titleHit hitWindowTitle(windowKit& k, hwnd_t w, int32_t x, int32_t y) {
  auto& f = k.facts();
  titleHit out;
  auto hit = f.hitTest(w, x, y);
  if (!hit) return out;
  if (*hit == htCaption) {
    out.drag = true;
  } else if (*hit == htClose) {
    out.close = true;
  } else if (*hit == htClient) {
    // Apps that draw their own title bar inside the client area.
    auto fr = visibleFrame(f, w);
    if (!fr || y < fr->top) return out;
    std::string cls = f.className(w);
    if (cls == "CabinetWClass" || cls == "ExploreWClass") {
      out.drag = y < fr->top + 50 && x >= fr->left + std::max(500, fr->width() / 3) && x < fr->right - 245;
    } else {
      out.drag = k.scan.matches(k.scan.windowProcess(w), "capcut,jianying") && y < fr->top + 48 &&
                 x >= fr->left + 320 && x < fr->right - 240;
    }
  }
  return out;
}

void focusWindow(windowKit& k, hwnd_t w) {
  auto& f = k.facts();
  if (f.iconic(w) || !f.visible(w)) logActionFailure("restore", w, k.act.showWindow(w, sw::restore));
  // A window behind a modal dialog hands the focus to the dialog.
  if (!f.enabled(w)) {
    hwnd_t p = f.lastActivePopup(w);
    if (p != 0 && p != w && f.visible(p)) w = p;
  }
  if (acceptsWindowInput(f, w) || k.act.setForeground(w)) return;
  k.act.forceForeground(w);
}

void restoreWindow(windowKit& k, hwnd_t w) {
  auto& f = k.facts();
  if (!f.visible(w) && !f.iconic(w) && f.className(w) == "Chrome_WidgetWin_1") {
    // A hidden Electron app shows its window again when started once more.
    if (auto path = f.processImagePath(f.pid(w))) {
      std::error_code ec;
      auto asar = std::filesystem::path(folderOf(*path)) / "resources" / "app.asar";
      if (!folderOf(*path).empty() && std::filesystem::exists(asar, ec) && k.act.launch(*path)) return;
    }
  }
  focusWindow(k, w);
}

bool restoreAppWindow(windowKit& k, const std::string& match) {
  auto found = k.scan.scanAppWindows(match, true);
  for (const auto& a : found.windows) {
    if (a.Owner == 0 && a.Kind == "win") {
      restoreWindow(k, a.ID);
      return true;
    }
  }
  return false;
}

void openFileExplorer(windowKit& k) {
  if (restoreAppWindow(k, "explorer.exe")) return;
  if (auto r = k.act.startFileExplorer(); !r) logf("app: open File Explorer: %s", r.error().msg.c_str());
}

windowOperator::windowOperator(windowOpSession& s, windowKit kit, windowOpNeighbours& n, topmostFile& file,
                               Clock& clock)
    : s_(s), k_(kit), n_(n), clock_(clock), top_(kit.facts(), kit.act, file, [&n] { return n.gamePaused(); }) {}

windowOperator::~windowOperator() {
  if (worker_.joinable()) {
    worker_.request_stop();
    queue_.wake().notify();
    worker_.join();
  }
  tasks_.wait();
}

void windowOperator::windowOp(std::string_view payload) {
  auto op = decodeWinOp(payload);
  if (!op) return;
  static constexpr std::string_view slow[] = {"min", "move", "close", "front", "restore", "maximize", "hit-title"};
  bool queued = false;
  for (auto name : slow) queued = queued || op->Op == name;
  if (queued && op->ID != 0) {
    queueWindowOp(std::move(*op));
  } else {
    applyWindowOp(*op);
  }
}

void windowOperator::queueWindowOp(winOp op) {
  std::call_once(started_, [this] { worker_ = std::jthread([this](std::stop_token own) { work(own); }); });
  queue_.push(std::move(op));
}

void windowOperator::work(std::stop_token own) {
  const std::stop_token done = s_.done();
  while (!own.stop_requested() && !done.stop_requested()) {
    if (!queue_.wake().waitUntil(done, steadyTime::max())) continue;
    while (!own.stop_requested() && !done.stop_requested()) {
      auto op = queue_.pop();
      if (!op) break;
      applyWindowOp(*op);
    }
  }
}

void windowOperator::applyWindowOp(const winOp& op) {
  auto& f = k_.facts();
  const std::string match = s_.appMatch();
  const std::string& name = op.Op;

  if (name == "activate-app" || (name == "open-explorer" && match == "explorer.exe")) {
    if (!match.empty() && match != "*" && match.find(',') == std::string::npos && !pseudoApp(match)) {
      tasks_.spawn([this, match] {
        if (match == "explorer.exe") {
          openFileExplorer(k_);
        } else {
          restoreAppWindow(k_, match);
        }
      });
    }
    return;
  }
  if (name == "caps") {
    if (op.On && !s_.secure() && !n_.gamePaused() && f.capsLockOn() != *op.On) k_.act.tapKey(vkCapital, 0x3A);
    return;
  }
  if (name == "drag-cancel") {
    if (s_.dragButtonDown() && !s_.secure() && !n_.gamePaused()) k_.act.tapKey(vkEscape, 0);
    return;
  }
  if (name == "drag-out") {
    if (s_.dragButtonDown() && !match.empty() && !s_.secure() && !n_.oleDragRunning()) {
      tasks_.spawn([this, token = op.Token, id = op.ID] { n_.dragOut(s_, token, id); });
    } else {
      s_.send('D', emptyDragOutReply(op.Token, op.ID));
    }
    return;
  }
  const hwnd_t w = op.ID;
  if (w == 0) return;
  if (name == "drop-paths") {
    auto paths = n_.dragOutPaths(op.Batch);
    if (paths.empty()) return;
    std::string folder = folderOf(paths.front());
    std::vector<std::string> same;
    for (const auto& p : paths) {
      if (folderOf(p) == folder) same.push_back(p);
    }
    tasks_.spawn([this, w, folder, same, x = op.X, y = op.Y, rel = op.Relative] {
      if (auto r = n_.oleDrop(w, folder, same, x, y, rel); !r) logf("drop: %s", r.error().msg.c_str());
    });
    return;
  }
  if (!f.exists(w)) return;

  if (name == "min") {
    logActionFailure("minimise", w, k_.act.showWindowAny(w, sw::minimize));
  } else if (name == "drop") {
    tasks_.spawn([this, w, op] { n_.dropFiles(w, op.Batch, op.Files, op.X, op.Y, op.Relative); });
  } else if (name == "move") {
    if (op.W < 50 || op.H < 50) return;
    if (f.zoomed(w)) logActionFailure("restore", w, k_.act.showWindowAny(w, sw::restore));
    auto outer = f.windowRect(w);
    if (!outer) return;
    auto vis = f.extendedFrame(w);
    winRect v = vis ? *vis : f.contentRect(w);
    // Keep the invisible borders: place the outer rectangle so the visible
    // frame lands where the Mac asked.
    int32_t left = op.X - (v.left - outer->left), top = op.Y - (v.top - outer->top);
    int32_t width = op.W + (outer->width() - v.width()), height = op.H + (outer->height() - v.height());
    logActionFailure("move", w,
                     k_.act.setWindowPosAny(w, zPlace::keep, winRect{left, top, left + width, top + height},
                                            swp::noZOrder | swp::noActivate));
  } else if (name == "close") {
    s_.noteCloseRequest(w);
    if (auto r = k_.act.postClose(w); !r) {
      logActionFailure("close", w, r);
      s_.dropCloseRequest(w);
    }
  } else if (name == "front") {
    if (f.iconic(w) || !f.visible(w)) return;
    s_.setMacFocusWindow(w);
    n_.hintInteractiveWindow(w);
    if (s_.gameStreamSession() && k_.scan.matches(k_.scan.windowProcess(w), match)) s_.setGameWindowTarget(w);
    if (s_.legacyWindowUI() && !n_.gamePaused() && !(f.exStyle(w) & wsEx::topmost)) {
      logActionFailure("keep on top", w, k_.act.setWindowPos(w, zPlace::topmost, keepPlace));
      top_.add(w);
    }
    focusWindow(k_, w);
  } else if (name == "restore") {
    restoreWindow(k_, w);
  } else if (name == "maximize") {
    logActionFailure("maximise", w, k_.act.showWindowAny(w, sw::maximize));
  } else if (name == "hit-title") {
    auto hit = hitWindowTitle(k_, w, op.X, op.Y);
    json j = json::object();
    j["id"] = w;
    j["token"] = op.Token;
    j["drag"] = hit.drag;
    if (hit.close) j["close"] = true;
    s_.send('D', dumpJSON(j));
  } else if (name == "drag-pointer") {
    if (!s_.dragButtonDown() || match.empty() || s_.secure() || n_.oleDragRunning()) return;
    if (op.X < 0 || op.Y < 0 || op.X > 65535 || op.Y > 65535 || f.iconic(w)) return;
    auto fr = visibleFrame(f, w);
    if (!fr) return;
    if (s_.dragWindow() != w) {
      logActionFailure("raise", w, k_.act.setWindowPos(w, zPlace::top, keepPlace));
      s_.setDragWindow(w);
    }
    int64_t x = fr->left + int64_t(op.X) * (fr->width() - 1) / 65535;
    int64_t y = fr->top + int64_t(op.Y) * (fr->height() - 1) / 65535;
    k_.act.setCursorPos(static_cast<int32_t>(x), static_cast<int32_t>(y));
  }
}

bool windowOperator::routeWindowKey(std::string_view p) {
  const std::string match = s_.appMatch();
  if (p.size() != 11 || p[2] == 0 || match.empty() || s_.secure()) return true;
  const hwnd_t w = be(p, 3, 8);
  auto& f = k_.facts();
  if (acceptsWindowInput(f, w)) {
    n_.hintInteractiveWindow(w);
    return true;
  }
  if (w == 0 || !f.visible(w) || f.iconic(w)) return false;
  if (!k_.scan.belongsToApp(w, match)) return false;
  n_.hintInteractiveWindow(w);
  focusWindow(k_, w);
  const auto deadline = clock_.now() + std::chrono::milliseconds(15);
  while (true) {
    if (acceptsWindowInput(f, w)) return true;
    if (clock_.now() >= deadline) return false;
    clock_.sleepFor(std::chrono::milliseconds(2));
  }
}

bool windowOperator::placeWindowClick(std::string& p) {
  const std::string match = s_.appMatch();
  if (p.size() != 18 || match.empty() || s_.secure()) return true;
  const hwnd_t w = be(p, 6, 8);
  auto& f = k_.facts();
  if (!k_.scan.belongsToApp(w, match)) return false;
  auto fr = visibleFrame(f, w);
  if (!fr) return false;
  winRect v = f.virtualScreen();
  if (v.width() > 0) putBE16(p, 2, placeAxis(be(p, 14, 2), fr->left, fr->width(), v.left, v.width()));
  if (v.height() > 0) putBE16(p, 4, placeAxis(be(p, 16, 2), fr->top, fr->height(), v.top, v.height()));
  return true;
}

}  // namespace kv
