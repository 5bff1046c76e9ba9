#include "appwindows/classify.h"

#include <cstdlib>
#include <map>

#include "base/ascii.h"
#include "base/trim.h"

namespace kv {

namespace {

// Explorer's own windows that are still something the user works in.
bool explorerWorkWindow(std::string_view cls) {
  return cls == "#32768" || cls == "#32770" || cls == "CabinetWClass" || cls == "ExploreWClass" ||
         cls == "OperationStatusWindow";
}

bool ownExecutable(std::string_view exe) {
  return exe == "tesmora.exe" || exe == "tesmorahost.exe" || exe == "kelvara.exe" || exe == "kelvarahost.exe";
}

std::string baseName(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return asciiLower(path);
}

}  // namespace

json appWindowJSON(const appWindow& w) {
  json j = json::object();
  j["id"] = w.ID;
  j["x"] = w.X;
  j["y"] = w.Y;
  j["w"] = w.W;
  j["h"] = w.H;
  if (w.Owner) j["o"] = w.Owner;
  j["k"] = w.Kind;
  putOmitEmpty(j, "t", w.Title);
  j["cx"] = w.CX;
  j["cy"] = w.CY;
  j["cw"] = w.CW;
  j["ch"] = w.CH;
  putOmitEmpty(j, "c", w.Caption);
  putOmitEmpty(j, "m", w.Min);
  putOmitEmpty(j, "hid", w.Hidden);
  putOmitEmpty(j, "fit", w.Fit);
  putOmitEmpty(j, "zoomed", w.Zoomed);
  putOmitEmpty(j, "full", w.Full);
  putOmitEmpty(j, "e", w.Exe);
  putOmitEmpty(j, "fx", static_cast<long long>(w.FX));
  putOmitEmpty(j, "fy", static_cast<long long>(w.FY));
  putOmitEmpty(j, "fw", static_cast<long long>(w.FW));
  putOmitEmpty(j, "fh", static_cast<long long>(w.FH));
  return j;
}

std::string appModeMatch(std::string_view header) {
  std::string m = asciiLower(trimSpace(header));
  if (m == "*") return m;
  if (m.empty() || m.size() >= 401 || m.find_first_of("\\/:*") != std::string::npos) return "";
  return m;
}

bool isAdobeDialogProcess(std::string_view exe) {
  return exe.starts_with("adobe_licensing") || exe.starts_with("adobe crash") || exe.starts_with("adobecrashreport") ||
         exe.starts_with("adobe desktop service");
}

bool matchesAny(std::string_view exe, std::string_view match, const openHelperCheck& openHelper) {
  if (exe.empty()) return false;
  while (true) {
    auto comma = match.find(',');
    std::string_view entry = trimSpace(match.substr(0, comma));
    if (!entry.empty()) {
      if (exe.starts_with(entry)) return true;
      if (exe == "kelvara-open.exe" && openHelper.launchedByOpenHelper(entry)) return true;
      if (entry.starts_with("adobe") && (isAdobeDialogProcess(exe) || exe.starts_with("creative cloud"))) return true;
    }
    if (comma == std::string_view::npos) return false;
    match.remove_prefix(comma + 1);
  }
}

windowScanner::windowScanner(windowFacts& facts, opaqueCache* opaque, std::shared_ptr<const openHelperCheck> openHelper,
                             std::shared_ptr<macAppStreams> streams)
    : facts_(facts), opaque_(opaque), openHelper_(std::move(openHelper)), streams_(std::move(streams)) {}

std::string windowScanner::processExe(uint32_t pid) {
  // The start time tells a reused process id from the one that had it.
  uint64_t started = facts_.processStartTime(pid);
  auto it = exes_.find(pid);
  if (it != exes_.end() && it->second.started == started) return it->second.name;
  std::string name;
  if (auto path = facts_.processImagePath(pid)) name = baseName(*path);
  exes_[pid] = exeEntry{started, name};
  return name;
}

std::string windowScanner::windowExe(hwnd_t w, uint32_t pid) {
  std::string exe = processExe(pid);
  if (exe == "applicationframehost.exe") {
    // A packaged app's frame: the app itself runs in the core window's process.
    if (hwnd_t core = facts_.childOfClass(w, "Windows.UI.Core.CoreWindow")) {
      std::string inner = processExe(facts_.pid(core));
      if (!inner.empty()) return inner;
    }
  }
  return exe;
}

bool windowScanner::ownedByApp(hwnd_t owner, std::string_view match) {
  hwnd_t w = owner;
  for (int i = 0; i < 16 && w != 0; ++i) {
    if (matches(windowExe(w, facts_.pid(w)), match)) return true;
    w = facts_.owner(w);
  }
  return false;
}

std::vector<uint32_t> windowScanner::cachedPidsOf(std::string_view exe) const {
  std::vector<uint32_t> out;
  for (const auto& [pid, e] : exes_) {
    if (e.name == exe) out.push_back(pid);
  }
  return out;
}

std::string windowScanner::windowProcess(hwnd_t w) {
  uint32_t pid = facts_.pid(w);
  std::lock_guard lk(mu_);
  return windowExe(w, pid);
}

bool windowScanner::belongsToApp(hwnd_t w, std::string_view match) {
  uint32_t pid = facts_.pid(w);
  hwnd_t owner = facts_.owner(w);
  std::lock_guard lk(mu_);
  return matches(windowExe(w, pid), match) || ownedByApp(owner, match);
}

void windowScanner::trimExeCache(std::size_t max) {
  std::lock_guard lk(mu_);
  if (exes_.size() > max) exes_.clear();
}

std::size_t windowScanner::exeCacheSize() {
  std::lock_guard lk(mu_);
  return exes_.size();
}

bool windowScanner::fillsMonitorWithoutCaption(hwnd_t w, uint32_t style, const winRect& f) {
  if (hasWholeCaption(style) || !(style & ws::popup)) return false;
  auto m = facts_.monitorRect(w);
  if (!m) return false;
  auto within = [](int32_t a, int32_t b) { return std::abs(int64_t(a) - int64_t(b)) <= 8; };
  return within(f.left, m->left) && within(f.top, m->top) && within(f.right, m->right) && within(f.bottom, m->bottom);
}

bool windowScanner::invisibleLayered(hwnd_t w) {
  auto a = facts_.layered(w);
  return a && (a->flags & lwaAlpha) && a->alpha == 0;
}

scanResult windowScanner::scanAppWindows(const std::string& match, bool includeHidden) {
  scanResult out;
  std::vector<hwnd_t> handles;
  {
    std::lock_guard lk(mu_);
    handles = facts_.topLevelWindows();
  }
  const int32_t screenW = facts_.screenWidth(), screenH = facts_.screenHeight();
  const uint32_t fgPid = [&] {
    hwnd_t fg = facts_.foregroundWindow();
    return fg ? facts_.pid(fg) : 0u;
  }();
  const bool all = match == "*";

  for (hwnd_t w : handles) {
    const uint32_t pid = facts_.pid(w);
    const hwnd_t owner = facts_.owner(w);
    std::string exe;
    bool belongs;
    {
      std::lock_guard lk(mu_);
      exe = windowExe(w, pid);
      belongs = all || matches(exe, match) || ownedByApp(owner, match);
    }
    if (!belongs || exe.empty()) continue;
    const std::string cls = facts_.className(w);
    if (isShellClass(cls)) continue;
    if (exe == "explorer.exe" && owner == 0 && !explorerWorkWindow(cls)) continue;
    out.running = true;

    const uint32_t style = facts_.style(w), ex = facts_.exStyle(w);
    const bool minimised = facts_.iconic(w);
    bool hidden = false;
    std::string title;
    bool haveTitle = false;
    if (!minimised && !facts_.visible(w)) {
      if (!includeHidden || owner != 0 || (ex & wsEx::toolWindow)) continue;
      bool appLike = (ex & wsEx::appWindow) || (hasWholeCaption(style) && (style & (ws::sysMenu | ws::thickFrame)));
      if (!appLike) continue;
      title = facts_.title(w);
      haveTitle = true;
      if (title.empty()) continue;
      hidden = true;
    }

    // Another virtual desktop's windows are cloaked by the shell; an app may
    // cloak its own minimised or hidden windows and still want them listed.
    if (uint32_t cloak = facts_.cloaked(w).value_or(0)) {
      if (!((minimised || hidden) && !(cloak & cloakedShell))) continue;
    }

    std::optional<winRect> frame;
    if (!minimised) {
      frame = facts_.extendedFrame(w);
      if (!frame || (hidden && frame->left >= frame->right)) {
        if (!hidden) continue;
        frame = facts_.windowRect(w);
      }
    } else {
      frame = facts_.restoredRect(w);
    }
    if (!frame || frame->width() < 2 || frame->height() < 2) continue;

    std::string kind = "win";
    if (cls == "#32768") {
      kind = "menu";
    } else if (asciiLower(cls).find("tooltip") != std::string::npos) {
      kind = "tip";
    }
    if (owner != 0 && isShellClass(facts_.className(owner))) continue;

    if (owner == 0 && kind == "win" && !(style & ws::caption)) {
      if (ex & wsEx::transparent) continue;
      if ((ex & wsEx::noActivate) && (ex & (wsEx::layered | wsEx::toolWindow))) {
        // A flyout of the app the user is working in stays.
        bool flyout = (style & ws::popup) && pid == fgPid && fgPid != 0 &&
                      (frame->width() < screenW || frame->height() < screenH);
        if (!flyout) continue;
      }
    }
    const bool toolPopup = (ex & wsEx::toolWindow) && (style & ws::popup) && !hasWholeCaption(style);
    // Drop shadows and similar helpers.
    if (kind == "win" && toolPopup && (style & ws::disabled) && (ex & wsEx::layered)) continue;
    if ((ex & wsEx::layered) && invisibleLayered(w)) continue;
    if (kind == "win") {
      if (ex & wsEx::noActivate) {
        kind = "popup";
      } else if (toolPopup) {
        kind = "tool";
      }
    }

    appWindow a;
    a.ID = w;
    a.X = frame->left;
    a.Y = frame->top;
    a.W = frame->width();
    a.H = frame->height();
    a.Owner = owner;
    a.Kind = kind;
    a.Title = haveTitle ? title : facts_.title(w);
    a.Pid = pid;
    a.Exe = exe;
    a.Min = minimised || hidden;
    a.Hidden = false;

    if (!minimised && kind != "win") {
      if (auto r = facts_.windowRect(w); r && (r->width() > a.W || r->height() > a.H)) {
        a.FX = r->left;
        a.FY = r->top;
        a.FW = r->width();
        a.FH = r->height();
      }
      if ((ex & wsEx::noRedirectionBitmap) && opaque_) {
        winRect m = a.FW >= 1 ? winRect{a.FX, a.FY, a.FX + a.FW, a.FY + a.FH} : *frame;
        if (auto in = opaque_->opaqueInset(w, m.width(), m.height())) {
          a.FX = m.left;
          a.FY = m.top;
          a.FW = m.width();
          a.FH = m.height();
          a.X = m.left + in->l;
          a.Y = m.top + in->t;
          a.W = m.width() - in->l - in->r;
          a.H = m.height() - in->t - in->b;
        }
      }
    }

    const std::string firstKind = kind;
    const winRect visibleNow{a.X, a.Y, a.X + a.W, a.Y + a.H};
    if (!a.Min && (kind == "win" || kind == "tool") && fillsMonitorWithoutCaption(w, style, visibleNow)) {
      a.Full = true;
      a.Kind = "win";
    }
    if (!a.Min && ((firstKind == "win" && owner == 0) || firstKind == "tool")) {
      a.Zoomed = facts_.zoomed(w);
      a.Fit = a.Zoomed || (screenW > 0 && screenH > 0 && a.X <= 4 && a.Y <= 4 && visibleNow.right >= screenW - 4 &&
                           visibleNow.bottom >= screenH - 4);
    }
    winRect content = visibleNow;
    if (firstKind == "win" && !minimised && hasWholeCaption(style)) {
      winRect c = facts_.contentRect(w);
      if (c.width() > 50 && c.height() > 50) {
        content = c;
        a.Caption = true;
      }
    }
    a.CX = content.left;
    a.CY = content.top;
    a.CW = content.width();
    a.CH = content.height();
    out.windows.push_back(std::move(a));
  }

  // Menus, popups and tips without an owner belong to their app's main window.
  std::map<uint32_t, hwnd_t> mainOf;
  for (const auto& a : out.windows) {
    if (a.Kind == "win" && a.Owner == 0 && !a.Min) mainOf.emplace(a.Pid, a.ID);
  }
  for (auto& a : out.windows) {
    if (a.Kind != "win" && a.Owner == 0) {
      auto it = mainOf.find(a.Pid);
      a.Owner = it == mainOf.end() ? 0 : it->second;
    }
  }
  return out;
}

std::string windowScanner::newForegroundApp(const std::string& match, const std::set<hwnd_t>& snapshot,
                                            bool recentlyLeft) {
  hwnd_t fg = facts_.foregroundWindow();
  if (fg == 0) return "";
  const bool known = snapshot.contains(fg);
  if (known && !recentlyLeft) return "";
  if (isShellClass(facts_.className(fg)) || !facts_.visible(fg) || !hasWholeCaption(facts_.style(fg))) return "";
  std::string exe;
  hwnd_t owner;
  {
    uint32_t pid = facts_.pid(fg);
    std::lock_guard lk(mu_);
    exe = windowExe(fg, pid);
    owner = facts_.owner(fg);
  }
  if (recentlyLeft && known && streams_->shownOnMac(exe)) return "";
  if (exe.empty() || exe == "applicationframehost.exe" || matches(exe, match) || owner != 0 ||
      isAdobeDialogProcess(exe) || ownExecutable(exe)) {
    return "";
  }
  return exe;
}

}  // namespace kv
