#include "macviewer/memorywindows.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/log.h"
#include "macviewer/surface.h"

namespace kv {

struct macMemoryWindows::window final : sizingWindow {
  std::shared_ptr<macViewer> v;
  std::shared_ptr<macGameMode> game;
  Clock* clock = nullptr;
  macBox work;
  std::thread::id thread;

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu, from here...
  struct timer {
    steadyTime due;
    std::chrono::milliseconds every;
  };
  std::map<int, timer> timers;
  bool quit = false;
  bool changed = false;  // ...to here
  macBox box;            // window thread, and under mu for readers

  std::mutex drawMu;
  std::vector<uint32_t> store;
  macPixels pix;
  int composes = 0;
  std::atomic<bool> minimized{false};
  std::atomic<bool> resizePosted{false};

  macSize contentSize() override {
    std::lock_guard lk(mu);
    return {box.width() - 2 * v->margin, box.height() - 2 * v->margin};
  }
  void setWindowSize(int32_t w, int32_t h) override {
    // Like a system that sends the size change to the window's thread.
    if (std::this_thread::get_id() == thread) return resized(w, h);
    post([this, w, h] { resized(w, h); });
  }
  void setTimer(int id, std::chrono::milliseconds d) override {
    std::lock_guard lk(mu);
    timers[id] = {clock->now() + d, d};
    changed = true;
    cv.notify_all();
  }
  void killTimer(int id) override {
    std::lock_guard lk(mu);
    timers.erase(id);
  }
  void post(std::function<void()> f) {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(f));
    cv.notify_all();
  }
  // Runs f on the window's thread and waits for it (nothing once it ended).
  void runHere(std::function<void()> f) {
    auto done = std::make_shared<doneLatch>();
    {
      std::lock_guard lk(mu);
      if (quit) return;
      jobs.push_back([f = std::move(f), done] {
        f();
        done->close();
      });
      cv.notify_all();
    }
    while (!done->wait(milliseconds(50))) {
      std::lock_guard lk(mu);
      if (quit && jobs.empty()) return;
    }
  }
  void resized(int32_t w, int32_t h) {
    {
      std::lock_guard lk(mu);
      box.right = box.left + w;
      box.bottom = box.top + h;
    }
    onContentSized(*v, *this, *clock);
    compose();
  }
  void compose() {
    auto pic = v->picture.load();
    if (!pic || minimized) return;
    macBox b;
    {
      std::lock_guard lk(mu);
      b = box;
    }
    std::lock_guard lk(drawMu);
    const int32_t m = v->margin;
    if (b.width() <= 2 * m || b.height() <= 2 * m) return;
    if (pix.w != b.width() || pix.h != b.height()) {
      store.assign(size_t(b.width()) * size_t(b.height()), 0);
      pix = macPixels{};
      pix.px = store.data();
      pix.w = b.width();
      pix.h = b.height();
    }
    pix.m = m;
    memoryCanvas canvas(pix);
    composeFrame(pix, canvas, *pic, v->corner.load(), v->hoverLights);
    composes++;
  }
  void toggleZoom(bool whole) {
    if (game && game->gamePaused()) return;
    if (v->zoomedOn) {
      v->zoomedOn = false;
      {
        std::lock_guard lk(mu);
        box = v->zoomFrom;
      }
      resized(v->zoomFrom.width(), v->zoomFrom.height());
      requestMacSize(*v, *this, *clock, true);
      return;
    }
    macBox a = whole ? macBox{work.left, work.top, work.right, work.bottom + 40} : work;
    {
      std::lock_guard lk(mu);
      v->zoomFrom = box;
      v->zoomedOn = true;
      box = {a.left - v->margin, a.top - v->margin, a.right + v->margin, a.bottom + v->margin};
    }
    resized(box.width(), box.height());
  }
  void closeMac() {
    if (v->closing) return;
    v->closing = true;
    logLine("mac window: closed from Windows (red light, Alt+F4 or taskbar)");
    (void)v->input.send({{7, 1, 0, 0, 0}});
    setTimer(macCloseTimer, macCloseDelay);
  }
  void onTimer(int id) {
    if (id == macSnapTimer) {
      killTimer(macSnapTimer);
      snapToMac(*v, *this);
    } else if (id == macRequestTimer) {
      requestMacSize(*v, *this, *clock, true);
    } else if (id == macCloseTimer) {
      std::lock_guard lk(mu);
      quit = true;
    }
  }
  macInputResult input(const macInputMsg& m, macKeyState keys) {
    macBox b;
    {
      std::lock_guard lk(mu);
      b = box;
    }
    auto pic = v->picture.load();
    auto r = translateInput(*v, m, keys, pic.get(), {b.width(), b.height(), v->margin}, clock->now());
    for (auto& rec : r.records) (void)queueInput(*v, rec);
    for (macAction a : r.actions) {
      if (a == macAction::redraw) compose();
      if (a == macAction::closeWindow) closeMac();
      if (a == macAction::minimize) minimized = true;
      if (a == macAction::zoomWorkArea) toggleZoom(false);
      if (a == macAction::zoomMonitor) toggleZoom(true);
    }
    return r;
  }
  // The window's loop: jobs first, then timers that are due.
  void loop() {
    for (;;) {
      std::function<void()> job;
      std::vector<int> due;
      {
        std::unique_lock lk(mu);
        changed = false;
        steadyTime next = steadyTime::max();
        for (auto& [id, t] : timers) next = std::min(next, t.due);
        clock->waitUntil(lk, cv, {}, next, [&] {
          return quit || !jobs.empty() || changed || (next != steadyTime::max() && clock->now() >= next);
        });
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
        } else if (quit) {
          return;
        } else {
          steadyTime now = clock->now();
          for (auto& [id, t] : timers)
            if (now >= t.due) {
              due.push_back(id);
              t.due = now + t.every;
            }
        }
      }
      if (job) job();
      for (int id : due) onTimer(id);
    }
  }
};

macMemoryWindows::macMemoryWindows(std::shared_ptr<macGameMode> game, Clock& clock, macBox work, uint32_t dpi)
    : game_(std::move(game)), clock_(clock), work_(work), dpi_(dpi) {}

macMemoryWindows::~macMemoryWindows() {
  {
    std::lock_guard lk(mu_);
    for (auto& [h, w] : wins_) {
      std::lock_guard wl(w->mu);
      w->quit = true;
      w->cv.notify_all();
    }
  }
  threads_.wait();
}

std::shared_ptr<macMemoryWindows::window> macMemoryWindows::find(macWindowHandle h) {
  std::lock_guard lk(mu_);
  auto it = wins_.find(h);
  return it == wins_.end() ? nullptr : it->second;
}

macWindowHandle macMemoryWindows::openWindow(const std::shared_ptr<macViewer>& v, const std::string&,
                                             std::function<void()> ended) {
  auto pic = v->picture.load();
  if (!pic) return 0;
  auto w = std::make_shared<window>();
  w->v = v;
  w->game = game_;
  w->clock = &clock_;
  w->work = work_;
  macGeometry g = viewerGeometry(dpi_, work_, *pic);
  v->k = g.k;
  v->margin = g.margin;
  w->box = g.window;
  macWindowHandle h;
  {
    std::lock_guard lk(mu_);
    h = ++next_;
    wins_[h] = w;
  }
  auto ready = std::make_shared<doneLatch>();
  threads_.spawn([this, w, h, ready, ended = std::move(ended)] {
    w->thread = std::this_thread::get_id();
    w->compose();
    ready->close();
    w->loop();
    {
      std::lock_guard lk(mu_);
      wins_.erase(h);
    }
    if (ended) ended();
  });
  while (!ready->wait(milliseconds(50))) {
  }
  return h;
}

void macMemoryWindows::postDestroy(macWindowHandle h) {
  if (auto w = find(h)) {
    std::lock_guard lk(w->mu);
    w->quit = true;
    w->cv.notify_all();
  }
}

void macMemoryWindows::sendScale(macViewer& v, macWindowHandle h) {
  if (auto w = find(h)) kv::sendScale(v, *w, v.picture.load().get(), false);
}

void macMemoryWindows::macResized(macViewer&, macWindowHandle h) {
  // Decided on the window's thread, in turn with its zoom and sizing.
  auto w = find(h);
  if (!w || w->resizePosted.exchange(true)) return;
  w->post([w] {
    w->resizePosted = false;
    if (auto pic = w->v->picture.load()) kv::macResized(*w->v, *w, *w->clock, *pic);
  });
}

void macMemoryWindows::onThread(macWindowHandle h, std::function<void()> f) {
  if (auto w = find(h)) w->runHere(std::move(f));
}

void macMemoryWindows::compose(macViewer&, macWindowHandle h) {
  if (auto w = find(h)) w->compose();
}

void macMemoryWindows::setCursor(macViewer&, const std::string&, int32_t, int32_t) {}

void macMemoryWindows::beginSizing(macWindowHandle h) {
  if (auto w = find(h)) w->runHere([w] { w->v->sizing = true; });
}

void macMemoryWindows::resizeTo(macWindowHandle h, int32_t width, int32_t height) {
  if (auto w = find(h)) w->runHere([w, width, height] { w->resized(width, height); });
}

void macMemoryWindows::endSizing(macWindowHandle h) {
  if (auto w = find(h)) w->runHere([w] { onExitSizeMove(*w->v, *w, *w->clock); });
}

macInputResult macMemoryWindows::input(macWindowHandle h, macInputMsg m, macKeyState keys) {
  macInputResult r;
  if (auto w = find(h)) w->runHere([&] { r = w->input(m, keys); });
  return r;
}

void macMemoryWindows::closeMac(macWindowHandle h) {
  if (auto w = find(h)) w->runHere([w] { w->closeMac(); });
}

bool macMemoryWindows::listed(macWindowHandle h) { return find(h) != nullptr; }

macBox macMemoryWindows::windowBox(macWindowHandle h) {
  auto w = find(h);
  if (!w) return {};
  std::lock_guard lk(w->mu);
  return w->box;
}

int macMemoryWindows::composed(macWindowHandle h) {
  auto w = find(h);
  if (!w) return 0;
  std::lock_guard lk(w->drawMu);
  return w->composes;
}

std::vector<uint32_t> macMemoryWindows::drawn(macWindowHandle h, int32_t& width, int32_t& height) {
  width = height = 0;
  auto w = find(h);
  if (!w) return {};
  std::lock_guard lk(w->drawMu);
  width = w->pix.w;
  height = w->pix.h;
  return w->store;
}

}  // namespace kv
