#include "macviewer/macstream.h"

#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/net.h"
#include "base/trim.h"
#include "core/macready.h"
#include "core/macsend.h"
#include "core/sign.h"
#include "macviewer/macframe.h"
#include "macviewer/pacing.h"

namespace kv {

struct macViewerHost::state : std::enable_shared_from_this<state> {
  explicit state(macViewerNeeds n) : n(std::move(n)) {}
  macViewerNeeds n;
  mutable std::mutex mu;
  std::map<macWindowHandle, std::shared_ptr<macViewer>> viewers;  // macViewers
  std::set<std::shared_ptr<macViewer>> live;                      // open or opening
  bool ending = false;
  taskGroup tasks;

  // fromMac: asked for by the Mac's own "open" record.
  result<void> open(const std::string& id, const std::string& title, const std::string& app, const std::string& icon,
                    bool fromMac = false);
  void startTasks(const std::shared_ptr<macViewer>& v);
  void decoder(const std::shared_ptr<macViewer>& v);
  bool shown(uint32_t id) const;
  void forget(const std::shared_ptr<macViewer>& v) {
    std::lock_guard lk(mu);
    live.erase(v);
    for (auto it = viewers.begin(); it != viewers.end(); ++it) {
      if (it->second == v) {
        viewers.erase(it);
        break;
      }
    }
  }
};

macViewerHost::macViewerHost(macViewerNeeds n) : s_(std::make_shared<state>(std::move(n))) {}

macViewerHost::~macViewerHost() {
  std::vector<std::shared_ptr<macViewer>> all;
  {
    std::lock_guard lk(s_->mu);
    s_->ending = true;
    all.assign(s_->live.begin(), s_->live.end());
  }
  // Only the streams: the windows go with their window system, on its own
  // thread, not each on a window thread of its own while this one ends.
  for (auto& v : all) v->cancel();
  s_->tasks.wait();
}

result<void> macViewerHost::openMacWindow(const std::string& id, const std::string& title, const std::string& app,
                                          const std::string& icon) {
  return s_->open(id, title, app, icon);
}

void macViewerHost::cancelMacViewers() {
  std::vector<std::shared_ptr<macViewer>> all;
  {
    std::lock_guard lk(s_->mu);
    all.assign(s_->live.begin(), s_->live.end());
  }
  for (auto& v : all) {
    v->cancel();
    // A window without its stream shows a picture that no longer moves and
    // takes input that goes nowhere: it goes with the stream.
    if (macWindowHandle h = v->hwnd.load()) s_->n.windows->postDestroy(h);
  }
}

std::shared_ptr<macViewer> macViewerHost::viewer(macWindowHandle h) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->viewers.find(h);
  return it == s_->viewers.end() ? nullptr : it->second;
}

size_t macViewerHost::windows() const {
  std::lock_guard lk(s_->mu);
  return s_->viewers.size();
}

bool macViewerHost::state::shown(uint32_t id) const {
  std::lock_guard lk(mu);
  for (auto& v : live) {
    if (parseMacWindowID(v->id) == id) return true;
  }
  return false;
}

namespace {

// Cancels v when the time passes before it is stopped.
std::jthread cancelAfter(Clock& clock, std::chrono::milliseconds d, std::shared_ptr<macViewer> v) {
  return std::jthread([&clock, d, v = std::move(v)](std::stop_token st) {
    if (clock.sleepFor(d, st)) v->cancel();
  });
}

}  // namespace

result<void> macViewerHost::state::open(const std::string& id, const std::string& title, const std::string& app,
                                        const std::string& icon, bool fromMac) {
  Clock& clock = n.clock;
  if (n.game->gamePaused()) return fail("Kelvara is paused while a game is running");
  const auto windowID = parseMacWindowID(id);
  if (!windowID) return fail("Invalid Mac window ID");
  const appSnapshot snap = n.peer->snapshot();
  if (!macConnectionReady(snap)) return fail("The Mac connection isn’t ready");
  auto cipher = macFrameCipher(snap.cfg.pairKey);
  if (!cipher) return fail("The Mac connection isn’t ready");

  auto v = std::make_shared<macViewer>();
  v->id = id;
  v->cipher = *cipher;
  v->pairKey = snap.cfg.pairKey;
  v->app = std::string(trimSpace(app));
  {
    // One step from the check to the insert: the same window never opens twice.
    std::lock_guard lk(mu);
    if (ending) return fail("The Mac connection isn’t ready");
    size_t ofApp = 0;
    for (auto& other : live) {
      if (parseMacWindowID(other->id) == windowID) return fail(macAlreadyOpen);
      if (other->app == v->app) ofApp++;
    }
    if (live.size() >= n.maxViewers) return fail(macTooMany);
    if (fromMac && ofApp >= n.opensPerApp) return fail(macTooMany);
    live.insert(v);
  }
  auto self = shared_from_this();
  struct forgetOnFail {
    state* s;
    std::shared_ptr<macViewer> v;
    bool keep = false;
    ~forgetOnFail() {
      if (keep) return;
      v->cancel();
      s->forget(v);
    }
  } guard{this, v};

  httpClientRequest req =
      macSendOf(snap, clock.unixSeconds())->message("POST", "/v1/stream", labels::macWindowStream, id);
  req.headers.set("X-TQ-Mac-Window", id);
  req.headers.set("X-TQ-Input", "duplex");
  req.headers.set("X-TQ-Strips", "1");
  auto link = httpDuplex::open(req);
  if (!link) return fail(link.error());
  v->setLink(std::move(*link));

  if (v->link->head().status != 200) {
    // A refusal's text, read within the time the head had.
    auto timer = cancelAfter(clock, std::chrono::seconds(13), v);
    std::string text;
    char buf[512];
    while (text.size() < 512) {
      auto k = v->link->read(buf, 512 - text.size());
      if (!k || *k == 0) break;
      text.append(buf, *k);
    }
    return fail(std::string(trimSpace(text)));
  }
  v->duplex = v->link->head().headers.get("X-TQ-Input") == "duplex";
  if (auto raw = base64Decode(icon)) v->icon = std::move(*raw);

  // The first picture, through the plain decoder; what comes before it is dropped.
  std::shared_ptr<macBitmap> first;
  {
    auto timer = cancelAfter(clock, n.firstFrameWait, v);
    macByteReader r = [&v](char* buf, size_t k) { return v->link->read(buf, k); };
    while (!first) {
      auto f = readMacFrame(r, macFrameLimit);
      if (!f) break;
      auto d = decodeMacPacket(nullptr, *v->cipher, *f, n.pixels.get());
      if (auto* b = std::get_if<std::shared_ptr<macBitmap>>(&d)) first = *b;
    }
  }
  if (!first || v->done().stop_requested()) return fail("Couldn’t read the first frame of the Mac window");
  first->decodedAt = clock.now();
  first->decodedUnixMs = clock.unixNanos() / 1'000'000;
  v->picture.store(first);

  std::weak_ptr<state> ws = self;
  std::weak_ptr<macViewer> wv = v;
  macWindowHandle h = n.windows->openWindow(v, title, [ws, wv] {
    auto s = ws.lock();
    auto viewer = wv.lock();
    if (!viewer) return;
    viewer->cancel();
    if (s) s->forget(viewer);
  });
  if (h == 0) return fail("Couldn’t open the Windows viewer window");
  v->hwnd = h;
  bool closeIt = false;
  {
    std::lock_guard lk(mu);
    // The window may have gone already; then the viewer has ended too.
    if (!v->done().stop_requested()) viewers[h] = v;
    // Cancelled while the window was being made (game mode): it goes too,
    // unless everything is ending and the window system closes it.
    closeIt = v->done().stop_requested() && !ending;
  }
  if (closeIt) n.windows->postDestroy(h);
  guard.keep = true;
  n.windows->sendScale(*v, h);
  startTasks(v);
  return {};
}

void macViewerHost::state::decoder(const std::shared_ptr<macViewer>& v) {
  auto wic = n.newDecoder();
  auto stop = v->done();
  auto self = shared_from_this();
  while (v->wake.wait(stop)) {
    auto p = v->latest.exchange(nullptr);
    if (!p) continue;
    steadyTime started = n.clock.now();
    auto d = decodeMacPacket(wic.get(), *v->cipher, p->data, n.pixels.get());
    if (auto* text = std::get_if<std::string>(&d)) {
      applyControl(
          *v, *n.windows, *text, [this](uint32_t id) { return shown(id); },
          [this, self](std::string id, std::string title, std::string app, std::string icon) {
            tasks.spawn([self, id, title, app, icon] { (void)self->open(id, title, app, icon, true); });
          });
    } else if (auto* b = std::get_if<std::shared_ptr<macBitmap>>(&d)) {
      takePicture(*v, std::move(*b), *p, started, n.clock);
    }
  }
}

void macViewerHost::state::startTasks(const std::shared_ptr<macViewer>& v) {
  auto self = shared_from_this();
  // Each task holds the viewer and the host's state until it ends.
  tasks.spawn(
      [self, v] { inputSender(*v, *self->n.peer, [&v](std::string_view frame) { return v->link->write(frame); }); });
  tasks.spawn([self, v] { frameReader(*v, *self->n.windows, self->n.clock); });
  tasks.spawn([self, v] { self->decoder(v); });
  tasks.spawn([self, v] { presenter(*v, *self->n.windows, *self->n.frames, self->n.clock); });
  tasks.spawn([self, v] { logStats(*v, v->id, self->n.clock); });
}

}  // namespace kv
