#include "appwindows/watcher.h"

#include <algorithm>
#include <cstdio>

#include "appwindows/actionlog.h"
#include "appwindows/gamemode.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/taskgroup.h"
#include "base/trim.h"

namespace kv {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds fullScanEvery{48};
constexpr milliseconds closedByMac{3000};
constexpr milliseconds wentToTray{1500};
constexpr milliseconds closedForgotten{10000};
constexpr milliseconds onceAfter{1000};
constexpr milliseconds newAppEvery{400};
constexpr milliseconds recentlyLeft{1500};
constexpr milliseconds maximisedFitEvery{1000};
constexpr milliseconds previewGiveUp{1000};
constexpr milliseconds previewRetry{5000};
constexpr size_t setsBound = 512;

std::string hex(hwnd_t w) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(w));
  return buf;
}

bool transient(const std::string& kind) { return kind != "win" && kind != "tool" && kind != "secure"; }

winRect frameOf(const appWindow& w) { return winRect{w.X, w.Y, w.X + w.W, w.Y + w.H}; }

bool listed(const std::vector<appWindow>& list, hwnd_t id) {
  return std::any_of(list.begin(), list.end(), [id](const appWindow& w) { return w.ID == id; });
}

std::string listJSON(const winRect& virt, bool running, const std::vector<appWindow>& wins, hwnd_t active,
                     const std::string& newApp) {
  json j = json::object();
  putOmitEmpty(j, "dx", static_cast<long long>(virt.left));
  putOmitEmpty(j, "dy", static_cast<long long>(virt.top));
  j["dw"] = virt.width();
  j["dh"] = virt.height();
  j["run"] = running;
  json arr = json::array();
  for (const auto& w : wins) arr.push_back(appWindowJSON(w));
  j["w"] = std::move(arr);
  if (active != 0) j["active"] = active;
  putOmitEmpty(j, "new", newApp);
  return dumpJSON(j);
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::optional<winRect> fitToMacArea(const winRect& vis, const winRect& outer, const winRect& area) {
  if (area.left >= area.right || area.top >= area.bottom) return std::nullopt;
  bool overlaps = vis.left < area.right && area.left < vis.right && vis.top < area.bottom && area.top < vis.bottom;
  if (!overlaps || vis == area) return std::nullopt;
  const int32_t left = area.left + (outer.left - vis.left), top = area.top + (outer.top - vis.top);
  const int32_t w = area.width() + (outer.width() - vis.width()), h = area.height() + (outer.height() - vis.height());
  return winRect{left, top, left + w, top + h};
}

std::optional<winRect> fitIntoWorkArea(const winRect& vis, const winRect& outer, const winRect& work) {
  auto axis = [](int32_t pos, int32_t size, int32_t lo, int32_t hi) {
    int32_t s = std::min(size, hi - lo);
    int32_t p = std::max(pos, lo);
    if (p + s > hi) p = hi - s;
    return std::pair{p, s};
  };
  auto [x, w] = axis(vis.left, vis.width(), work.left, work.right);
  auto [y, h] = axis(vis.top, vis.height(), work.top, work.bottom);
  if (x == vis.left && y == vis.top && w == vis.width() && h == vis.height()) return std::nullopt;
  const int32_t left = outer.left + (x - vis.left), top = outer.top + (y - vis.top);
  return winRect{left, top, left + outer.width() + (w - vis.width()), top + outer.height() + (h - vis.height())};
}

appWindow securePseudoWindow(const winRect& virt) {
  appWindow w;
  w.ID = 1;
  w.W = w.CW = virt.width();
  w.H = w.CH = virt.height();
  w.Kind = "secure";
  w.Title = "Windows Security";
  return w;
}

// ---- The decisions.

appWatchCore::appWatchCore(windowScanner& scan, std::string match, bool reconnect, steadyTime start,
                           std::set<hwnd_t> snapshot)
    : scan_(scan),
      facts_(scan.facts()),
      match_(std::move(match)),
      star_(match_ == "*"),
      native_(!nativeGame(match_).empty()),
      reconnect_(reconnect),
      start_(start),
      snapshot_(std::move(snapshot)) {}

bool appWatchCore::isApp(hwnd_t w) { return w != 0 && scan_.matches(scan_.windowProcess(w), match_); }

bool appWatchCore::scanDue(steadyTime now, hwnd_t fg) {
  if (!star_ && fg == prevForeground_ && now < nextScanDue_ && !isApp(fg)) return false;
  if (fg != prevForeground_) {
    if (prevForegroundApp_) lostForeground_ = now;
    prevForeground_ = fg;
    prevForegroundApp_ = isApp(fg);
  }
  return true;
}

void appWatchCore::freeze(std::vector<appWindow>& list) {
  for (auto& w : list) {
    auto p = prevMain_.find(w.ID);
    if (p == prevMain_.end() || p->second.Owner != 0 || p->second.Min || p->second.Pid != w.Pid) continue;
    if (w.Owner == 0 && !w.Min && w.Kind == "win") {
      w.Full = p->second.Full;
      w.Zoomed = p->second.Zoomed;
      w.Fit = p->second.Fit;
    } else {
      w = p->second;
    }
  }
}

void appWatchCore::keepVanished(const watchInput& in, std::vector<appWindow>& list, std::map<hwnd_t, appWindow>& main,
                                bool frozen) {
  for (const auto& [id, prev] : prevMain_) {
    if (main.count(id)) continue;
    auto asked = in.takeCloseRequest ? in.takeCloseRequest(id) : std::nullopt;
    if (asked && in.now - *asked < closedByMac) {
      closed_[id] = closedWindow{prev, in.now};
      continue;
    }
    if (prev.Owner != 0 || prev.Pid == 0 || facts_.pid(id) != prev.Pid) continue;
    if (frozen && !prev.Min) {
      list.push_back(prev);
      main[id] = prev;
      continue;
    }
    const bool minimised = facts_.iconic(id);
    if (minimised || (!facts_.visible(id) && prev.Exe != "explorer.exe")) {
      appWindow kept = prev;
      kept.Min = true;
      kept.Hidden = !minimised;
      list.push_back(kept);
      main[id] = kept;
    }
  }
}

void appWatchCore::keepClosed(steadyTime now, std::vector<appWindow>& list, std::map<hwnd_t, appWindow>& main,
                              watchActions& out) {
  for (auto it = closed_.begin(); it != closed_.end();) {
    const hwnd_t id = it->first;
    const closedWindow& c = it->second;
    if (listed(list, id) || !facts_.exists(id) || facts_.pid(id) != c.win.Pid || now - c.at > closedForgotten) {
      it = closed_.erase(it);
      continue;
    }
    if (now - c.at > wentToTray) {
      appWindow kept = c.win;
      kept.Min = kept.Hidden = true;
      list.push_back(kept);
      main[id] = kept;
      out.logs.push_back("app: " + hex(id) + " went to the tray; kept in the Dock");
      it = closed_.erase(it);
      continue;
    }
    ++it;
  }
}

void appWatchCore::fitNewWindows(const std::vector<appWindow>& list, const watchInput& in, watchActions& out) {
  if (fitted_.size() > setsBound) fitted_.clear();
  if (maxFitAt_.size() > setsBound) maxFitAt_.clear();
  for (const auto& w : list) {
    if (w.Owner != 0 || w.Kind != "win" || w.Min || w.Full) continue;
    if (w.Zoomed) {
      auto last = maxFitAt_.find(w.ID);
      if (last != maxFitAt_.end() && in.now - last->second <= maximisedFitEvery) continue;
      auto outer = facts_.windowRect(w.ID);
      if (!outer) continue;
      if (auto r = fitToMacArea(frameOf(w), *outer, in.macWorkArea)) {
        out.placements.push_back({w.ID, *r});
        maxFitAt_[w.ID] = in.now;
      }
      continue;
    }
    if (!fitted_.insert(w.ID).second) continue;
    auto work = facts_.primaryWorkArea();
    auto outer = facts_.windowRect(w.ID);
    if (!work || !outer) continue;
    if (auto r = fitIntoWorkArea(frameOf(w), *outer, *work)) {
      out.placements.push_back({w.ID, *r});
      out.logs.push_back("app: fitted " + hex(w.ID) + " into the work area");
    }
  }
}

void appWatchCore::checkNewApp(const watchInput& in) {
  if (in.dragging) {
    newApp_.clear();
    return;
  }
  if (star_ || (lastNewAppCheck_ && in.now - *lastNewAppCheck_ < newAppEvery)) return;
  lastNewAppCheck_ = in.now;
  const bool left = lostForeground_ && in.now - *lostForeground_ < recentlyLeft;
  std::string exe = scan_.newForegroundApp(match_, snapshot_, left);
  if (!exe.empty() && nativeGame(exe).empty()) newApp_ = std::move(exe);
}

std::vector<appWindow> appWatchCore::filterFlicker(steadyTime now, std::vector<appWindow> list) {
  std::set<hwnd_t> seen;
  for (const auto& w : list) {
    if (transient(w.Kind)) seen.insert(w.ID);
  }
  for (auto& [id, c] : flicker_) {
    if (!seen.count(id)) c = c > 0 ? -1 : std::max(c - 1, -20);
  }
  for (hwnd_t id : seen) {
    auto [it, fresh] = flicker_.try_emplace(id, 1);
    if (!fresh) it->second = it->second < 0 ? 1 : std::min(it->second + 1, 100);
  }

  nextScanDue_ = now + fullScanEvery;
  std::vector<appWindow> out;
  for (auto& w : list) {
    if (!transient(w.Kind)) {
      out.push_back(std::move(w));
      continue;
    }
    const int c = flicker_[w.ID];
    if (c > 1 || (w.Kind == "menu" && c > 0)) {
      lastSeen_[w.ID] = w;
      out.push_back(std::move(w));
    } else {
      nextScanDue_ = now;
    }
  }
  for (auto it = flicker_.begin(); it != flicker_.end();) {
    auto last = lastSeen_.find(it->first);
    if (it->second >= -3 && it->second <= -1 && last != lastSeen_.end()) out.push_back(last->second);
    if (it->second < -10) {
      if (last != lastSeen_.end()) lastSeen_.erase(last);
      it = flicker_.erase(it);
      continue;
    }
    ++it;
  }
  return out;
}

bool appWatchCore::dialogClass(hwnd_t w) {
  auto it = dialogClass_.find(w);
  if (it != dialogClass_.end()) return it->second;
  const std::string cls = facts_.className(w);
  const bool dialog = cls == "#32770" || cls == "OperationStatusWindow";
  dialogClass_[w] = dialog;
  return dialog;
}

void appWatchCore::previews(const watchInput& in, const std::vector<appWindow>& list, watchActions& out) {
  if (preview_) {
    if (in.preview && in.preview->id == preview_->id) {
      const previewResult& r = *in.preview;
      if (previewCount_.count(r.id) && r.data.size() > 8) {
        const uint64_t h = fnv1a64(std::string_view(r.data).substr(8));
        auto sent = sentHash_.find(r.id);
        if (sent == sentHash_.end() || sent->second != h) out.sendPreview = previewSend{r.id, r.data, h};
      }
      preview_.reset();
    } else if (in.now - preview_->started > previewGiveUp) {
      nextPreview_[preview_->id] = in.now + previewRetry;
      preview_.reset();
      out.abandonPreview = true;
    }
  }
  if (preview_ || in.secure || in.gameCapture) return;
  for (const auto& w : list) {
    if (w.Min) continue;
    const bool popupKind = w.Kind == "popup" || w.Kind == "menu" || w.Kind == "tool" || w.Kind == "tip";
    if (!(w.Owner != 0 || popupKind || (w.ID > 1 && dialogClass(w.ID)))) continue;
    auto next = nextPreview_.find(w.ID);
    if (next != nextPreview_.end() && next->second > in.now) continue;
    if (in.streamedWindow && in.streamedWindow(w.ID)) continue;
    int& count = previewCount_[w.ID];
    const milliseconds step = count < 30 ? milliseconds(100) : count < 90 ? milliseconds(500) : milliseconds(2000);
    nextPreview_[w.ID] = in.now + step;
    count++;
    preview_ = runningPreview{w.ID, in.now};
    out.startPreview = w;
    return;
  }
}

watchActions appWatchCore::tick(watchInput in) {
  watchActions out;
  std::vector<appWindow> list = std::move(in.scan.windows);
  bool running = in.scan.running;

  const bool frozen = in.dragging && !native_;
  if (frozen) freeze(list);

  if (in.gameSession) {
    std::vector<hwnd_t> games;
    for (const auto& w : list) {
      if (w.Owner == 0 && !w.Min && w.Kind == "win" && w.Exe == match_) games.push_back(w.ID);
    }
    auto has = [&](hwnd_t id) { return id != 0 && std::find(games.begin(), games.end(), id) != games.end(); };
    out.gameTarget = has(in.foreground)   ? in.foreground
                     : has(in.gameTarget) ? in.gameTarget
                     : games.empty()      ? 0
                                          : games.front();
  }

  // Previews of windows that left the list (or only show minimised) start over.
  for (auto it = previewCount_.begin(); it != previewCount_.end();) {
    const hwnd_t id = it->first;
    bool shown = std::any_of(list.begin(), list.end(), [id](const appWindow& w) { return w.ID == id && !w.Min; });
    if (shown) {
      ++it;
      continue;
    }
    nextPreview_.erase(id);
    sentHash_.erase(id);
    dialogClass_.erase(id);
    it = previewCount_.erase(it);
  }

  std::map<hwnd_t, appWindow> main;
  for (const auto& w : list) {
    if (w.Kind == "win") main[w.ID] = w;
  }
  keepVanished(in, list, main, frozen);
  keepClosed(in.now, list, main, out);
  prevMain_ = std::move(main);

  if (!list.empty()) {
    hadWindows_ = true;
  } else if (hadWindows_) {
    running = false;  // its windows have all gone
  }

  if (in.legacyWindowUI && !star_) {
    if (in.otherViewerFocused) {
      out.topmost = topmostAction::restore;
    } else {
      out.topmost = topmostAction::apply;
      out.topmostList = list;
    }
  }

  if (!firstListingDone_ && !list.empty()) {
    firstListingDone_ = true;
    if (!reconnect_ && !star_) {
      std::vector<const appWindow*> mains;
      for (const auto& w : list) {
        if (w.Owner == 0 && w.Kind == "win") mains.push_back(&w);
      }
      if (!mains.empty() && std::all_of(mains.begin(), mains.end(), [](const appWindow* w) { return w->Min; })) {
        out.restoreMinimised = mains.front()->ID;
        out.logs.push_back("app: restored minimised " + hex(mains.front()->ID) + " for the Mac");
      }
    }
  }

  if (!native_) fitNewWindows(list, in, out);

  const bool late = in.now - start_ > onceAfter;
  if (!restoreTried_ && !reconnect_ && !hadWindows_ && running && list.empty() && late) {
    restoreTried_ = true;
    out.restoreApp = true;
  }
  if (!launchTried_ && !reconnect_ && !native_ && !star_ && match_.find(',') == std::string::npos && !hadWindows_ &&
      (!running || (match_ == "explorer.exe" && list.empty())) && late) {
    launchTried_ = true;
    out.launchApp = true;
  }

  checkNewApp(in);

  hwnd_t active = in.foreground;
  const winRect virt = facts_.virtualScreen();
  if (in.secure && in.ownsDesktop) {
    list.insert(list.begin(), securePseudoWindow(virt));
    active = 1;
  }

  list = filterFlicker(in.now, std::move(list));

  for (const auto& w : list) {
    if (w.Min || raised_.count(w.ID)) continue;
    if (w.Owner != 0 || (w.Kind != "win" && w.Kind != "secure")) {
      raised_.insert(w.ID);
      out.raise.push_back(w.ID);
    }
  }
  if (raised_.size() > setsBound) raised_.clear();
  if (dialogClass_.size() > setsBound) dialogClass_.clear();

  out.needsDesktopRegion = std::any_of(list.begin(), list.end(), [](const appWindow& w) {
    return !w.Min && (w.Kind == "popup" || w.Kind == "menu" || w.Kind == "tip" || w.Kind == "secure");
  });

  std::string text = listJSON(virt, running, list, active, newApp_);
  if (text != lastSent_) {
    lastSent_ = text;
    out.list = std::move(text);
  }

  previews(in, list, out);
  return out;
}

// ---- Starting the app.

void launchApp(const std::string& match, windowKit& kit, appLauncher& l) {
  if (match == "explorer.exe") {
    openFileExplorer(kit);
    return;
  }
  if (l.startRemembered(match)) {
    logf("app: starting known Start-menu target for %s", logQuoted(match).c_str());
    return;
  }
  std::string path = l.programFile(match);
  if (!path.empty()) {
    logf("app: starting %s", path.c_str());
    if (auto r = l.openThroughExplorer(path); !r) logf("app: start %s: %s", path.c_str(), r.error().msg.c_str());
    return;
  }
  logf("app: %s is not running and was not found", logQuoted(match).c_str());
}

// ---- The loop.

void runAppWatcher(watchedSession& s, watcherDeps& d, const std::string& rawMatch, const std::string& inset,
                   bool reconnect) {
  const std::string match = asciiLower(trimSpace(rawMatch));
  if (match.empty()) return;
  if (d.setWorkArea) d.setWorkArea(inset);
  windowFacts& facts = d.scan.facts();
  windowKit kit{d.scan, d.act};

  std::set<hwnd_t> snapshot;
  if (match != "*") {
    for (const auto& w : d.scan.scanAppWindows("*", false).windows) snapshot.insert(w.ID);
  }
  appWatchCore core(d.scan, match, reconnect, d.clock.now(), std::move(snapshot));

  taskGroup previewTasks;
  std::shared_ptr<boundedQueue<previewResult>> pending;
  ticker tick(d.clock, d.every);
  const std::stop_token done = s.done();
  while (tick.wait(done) != ticker::event::stopped) {
    const steadyTime now = d.clock.now();
    const hwnd_t fg = facts.foregroundWindow();
    if (!core.scanDue(now, fg)) continue;

    watchInput in;
    in.now = now;
    in.foreground = fg;
    in.scan = d.scan.scanAppWindows(match, false);
    in.dragging = s.dragging();
    in.otherViewerFocused = s.otherViewerFocused();
    in.legacyWindowUI = s.legacyWindowUI();
    in.gameSession = s.gameStreamSession();
    in.gameTarget = in.gameSession ? s.gameWindowTarget() : 0;
    in.secure = s.secure();
    in.ownsDesktop = in.secure && s.ownsDesktop();
    in.gameCapture = s.gameCapture();
    in.macWorkArea = d.macWorkArea ? d.macWorkArea() : winRect{};
    in.takeCloseRequest = [&s](hwnd_t w) { return s.takeCloseRequest(w); };
    in.streamedWindow = [&s](hwnd_t w) { return s.streamedWindow(w); };
    if (pending) in.preview = pending->tryReceive();
    const bool previewTaken = in.preview.has_value();

    watchActions a = core.tick(std::move(in));

    if (a.gameTarget) s.setGameWindowTarget(*a.gameTarget);
    if (a.topmost == topmostAction::apply) s.applyTopmost(a.topmostList);
    if (a.topmost == topmostAction::restore) s.restoreTopmost();
    if (a.restoreMinimised)
      logActionFailure("restore", *a.restoreMinimised, d.act.showWindow(*a.restoreMinimised, sw::restore));
    for (const auto& p : a.placements)
      logActionFailure("place", p.id,
                       d.act.setWindowPosAny(p.id, zPlace::keep, p.outer, swp::noZOrder | swp::noActivate));
    if (a.restoreApp) restoreAppWindow(kit, match);
    if (a.launchApp) launchApp(match, kit, d.launchers);
    d.scan.trimExeCache(setsBound);
    for (hwnd_t w : a.raise) {
      logActionFailure("raise", w, d.act.setWindowPos(w, zPlace::top, swp::noSize | swp::noMove | swp::noActivate));
      d.act.redraw(w);
    }
    s.setNeedsDesktopRegion(a.needsDesktopRegion);
    if (a.list) s.sendWindowList(*a.list);
    if (a.sendPreview && s.sendPreview(a.sendPreview->payload))
      core.previewQueued(a.sendPreview->id, a.sendPreview->hash);
    if (previewTaken || a.abandonPreview) pending.reset();
    if (a.startPreview) {
      // A fresh queue per picture: a late one lands in a queue nobody reads.
      pending = std::make_shared<boundedQueue<previewResult>>(1);
      previewTasks.spawn([q = pending, w = *a.startPreview, &d] {
        q->send(previewResult{w.ID, d.previews.dialogPreview(w)});
      });
    }
    for (const auto& line : a.logs) logf("%s", line.c_str());
  }
  s.restoreTopmost();
}

}  // namespace kv
