// The tasks that move a Mac window's data: the frame reader, the decoder's
// handling of what it opens, and the input sender.
#include <string>

#include "base/crypto.h"
#include "base/http.h"
#include "base/log.h"
#include "base/trim.h"
#include "core/sign.h"
#include "macviewer/macframe.h"
#include "macviewer/macstream.h"
#include "macviewer/pacing.h"

namespace kv {

using std::chrono::duration_cast;
using std::chrono::microseconds;

void macViewer::cancel() {
  std::lock_guard lk(linkMu_);
  ctx.request_stop();
  if (link) link->cancel();
}

void macViewer::setLink(std::shared_ptr<httpDuplex> l) {
  std::lock_guard lk(linkMu_);
  link = std::move(l);
  if (ctx.stop_requested()) link->cancel();
}

void frameReader(macViewer& v, macWindowSystem& win, Clock& clock) {
  macByteReader r = [&v](char* buf, size_t n) { return v.link->read(buf, n); };
  for (;;) {
    auto f = readMacFrame(r, macFrameLimit);
    if (!f) break;
    v.stats.received++;
    v.stats.bytes += int64_t(f->size());
    auto p = std::make_shared<macPacket>(macPacket{std::move(*f), clock.now(), clock.unixNanos() / 1'000'000});
    if (v.latest.exchange(std::move(p))) v.stats.dropped++;
    v.wake.notify();
  }
  // The Mac ended the stream or it broke: the window closes itself. A
  // cancel from elsewhere (game mode, the window's own end) has seen to the
  // window already.
  if (!v.done().stop_requested()) win.postDestroy(v.hwnd.load());
  v.cancel();
}

void takePicture(macViewer& v, std::shared_ptr<macBitmap> b, const macPacket& from, steadyTime started, Clock& clock) {
  b->decodedAt = clock.now();
  b->decodedUnixMs = clock.unixNanos() / 1'000'000;
  v.stats.decoded++;
  v.stats.decodeUs += duration_cast<microseconds>(b->decodedAt - started).count();
  v.stats.macWaitUs += b->waitedUs;
  v.stats.macEncodeUs += b->encodeUs;
  if (b->capturedMs > 0) {
    v.stats.transitMs += from.atUnixMs - b->capturedMs;
    int64_t gap = b->capturedMs - v.lastCaptured;
    if (gap >= 41 && gap <= 399) v.stats.macGaps++;
    v.lastCaptured = b->capturedMs;
  }
  v.enqueue(std::move(b));
}

void applyControl(macViewer& v, macWindowSystem& win, std::string_view text,
                  const std::function<bool(uint32_t id)>& shown,
                  const std::function<void(std::string, std::string, std::string, std::string)>& open) {
  auto c = parseMacControl(text);
  if (!c) return;
  if (c->ok && !c->cursor.empty()) {
    if (auto png = base64Decode(c->cursor)) win.setCursor(v, *png, c->hx, c->hy);
  }
  if (auto m = macCornerOf(*c)) v.corner.store(std::make_shared<macCorner>(std::move(*m)));
  // Only windows of this viewer's own app: a stream of one app cannot open
  // windows of every other. A window already shown here is not opened twice.
  if (c->open != 0 && trimSpace(c->app) == v.app && !shown(c->open))
    open(std::to_string(c->open), c->title, c->app, base64Encode(v.icon));
}

void inputSender(macViewer& v, macPeerLink& peer, const std::function<result<void>(std::string_view)>& write) {
  auto stop = v.done();
  while (auto first = v.input.receive(stop)) {
    std::vector<macInputRecord> batch{*first};
    while (batch.size() < macBatchLimit) {
      auto next = v.input.tryReceive();
      if (!next) break;
      addToBatch(batch, *next);
    }
    std::string text = encodeBatch(batch);
    if (v.duplex) {
      if (writeMacInput(write, *v.cipher, text)) continue;
      // The Mac stopped reading the body: messages from now on.
      v.duplex = false;
    }
    auto sent = peer.requestPeer("macWindowInput", json{{"id", v.id}, {"events", seal(v.pairKey, text)}}, false,
                                 macInputTimeout);
    if (sent) continue;
    logf("mac window %s: input not delivered: %s", v.id.c_str(), sent.error().msg.c_str());
    // What waited meanwhile is seconds old: clicks and keys that late would
    // act on a window that has moved on, so they go too.
    size_t stale = 0;
    while (v.input.tryReceive()) stale++;
    if (stale) logf("mac window %s: %llu input records dropped behind it", v.id.c_str(),
                    static_cast<unsigned long long>(stale));
  }
}

}  // namespace kv
