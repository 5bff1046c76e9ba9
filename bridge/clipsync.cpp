#include "bridge/clipsync.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "base/panelheader.h"
#include "base/trim.h"
#include "bridge/picture.h"
#include "core/app.h"
#include "core/macsend.h"
#include "core/sign.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds clipEvery{700};
constexpr std::chrono::seconds echoGuard{2};
constexpr std::chrono::seconds pictureTimeout{60};

// What the clipboard sync reads of the App in one short look.
struct syncView {
  bool active = false;  // sync on, paired, and not offline
  std::optional<Peer> peer;
  std::string key;
  std::string addr;
  bool oneWay = false;
  uint64_t seq = 0;
};

syncView look(App& app, const clipState& state) {
  appSnapshot s = app.snapshot();
  syncView v;
  v.active = s.cfg.clipSync && s.cfg.peer.has_value() && s.mode != "offline";
  v.peer = std::move(s.cfg.peer);
  v.key = std::move(s.cfg.pairKey);
  v.addr = std::move(s.addr);
  v.oneWay = s.oneWay;
  v.seq = state.sequence();
  return v;
}

size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

clipBridge::clipBridge(options o)
    : board_(std::move(o.board)), clock_(o.clock), http_(std::move(o.http)), state_(std::move(o.state)) {}

clipBridge::~clipBridge() { offers_.wait(); }

// ---- Text.

std::optional<std::string> clipBridge::clipRead() {
  auto units = board_->readUnicode(clipReadUnits);
  readFailed(units ? nullptr : &units.error());
  if (!units || !*units) return std::nullopt;
  return clipFromUnicode(**units);
}

// A clipboard another program holds stays so for many passes: its cause is
// logged when it first shows, not again until a read works or the cause
// changes.
void clipBridge::readFailed(const Error* e) {
  std::lock_guard lk(readErrMu_);
  if (!e) {
    readErr_.clear();
    return;
  }
  if (e->msg == readErr_) return;
  readErr_ = e->msg;
  logf("clip: read: %s", e->msg.c_str());
}

result<void> clipBridge::clipWrite(const std::string& text) {
  auto units = clipToUnicode(text);
  auto r = board_->writeUnicode(units);
  if (r) {
    std::lock_guard lk(writtenMu_);
    written_ = clipFromUnicode(units);
  }
  return r;
}

uint64_t clipBridge::clipSequence() { return board_->sequence(); }

void clipBridge::clipSeen(const std::string& text) { state_->seen(text); }

void clipBridge::clipSequenceSeen(uint64_t seq) { state_->sequenceSeen(seq); }

void clipBridge::noteClip(const std::string& text, const std::string& from) {
  history_.noteClip(text, from, clock_.unixSeconds());
}

std::vector<clipEntry> clipBridge::clipHistory() const { return history_.clipHistory(); }

std::optional<std::string> clipBridge::clipText(long long id) const { return history_.clipText(id); }

// ---- The sync task.

void clipBridge::clipLoop(App& app, std::stop_token stop) {
  clipStart(app);
  while (clock_.sleepFor(clipEvery, stop)) clipPass(app);
  offers_.wait();
}

void clipBridge::clipStart(App& /*app*/) {
  auto text = clipRead();
  if (!text) return;
  uint64_t seq = board_->sequence();
  state_->seen(*text);
  state_->sequenceSeen(seq);
}

void clipBridge::clipPass(App& app) {
  syncView v = look(app, *state_);
  if (!v.active) return;
  // Windows answers 0 when it can't tell; that never counts as unchanged.
  uint64_t seq = board_->sequence();
  if (seq != 0 && seq == v.seq) return;
  auto text = clipRead();
  {
    // Our own write still there: a text from the Mac that arrived meanwhile
    // may already be marked as seen, and this older one is no copy either.
    std::lock_guard lk(writtenMu_);
    if (text && written_ == *text) {
      state_->sequenceSeen(seq);
      return;
    }
    if (text) written_.reset();
  }
  bool same = !state_->passSeen(text, seq);
  if (text && !text->empty()) {
    // An over-long text has become the last seen all the same: it is not looked
    // at again until the clipboard changes.
    if (same || text->size() > clipSendBytes) return;
    noteClip(*text, "here");
    sendClip(app, v.key, *text);
    return;
  }
  auto png = clipReadImage();
  if (!png) return;
  offers_.spawn([this, &app, png = std::move(*png)] {
    if (auto r = offerClipImage(app, png); !r) logf("clip: picture: %s", r.error().msg.c_str());
  });
}

void clipBridge::sendClip(App& app, const std::string& key, const std::string& text) {
  json value{{"text", seal(key, text)}};
  // Queued, the body travels as Base64 inside the other side's next poll.
  bool mayQueue = base64Length(dumpJSON(value).size()) <= clipQueueLimit;
  auto sent = app.requestPeer("clip", value, mayQueue);
  if (sent) return;
  if (!isQueued(sent.error())) {
    logf("clip send: %s", sent.error().msg.c_str());
    return;
  }
  // Only the newest copied text matters once the Mac polls again.
  app.keepNewestQueued("clip");
}

// ---- Pictures.

std::optional<std::string> clipBridge::clipReadImage() {
  auto read = board_->readPicture(pictureSendLimit, dibReadLimit);
  // Only a text read clears the logged cause: a look that finds no picture
  // offered need not have opened the clipboard at all.
  if (!read) readFailed(&read.error());
  if (!read || !*read) return std::nullopt;
  auto& formats = **read;
  if (hasPNGSignature(formats.png)) return std::move(formats.png);
  std::string dib = std::move(formats.dib);
  read = std::nullopt;
  if (dib.empty()) return std::nullopt;
  auto png = dibToPNG(dib, 1);
  if (!png || png->size() > pictureSendLimit) return std::nullopt;
  return png;
}

result<void> clipBridge::clipWriteImage(std::string_view png) {
  auto dib = dibFromPNG(png);
  if (!dib) return fail(dib.error());
  return board_->writePicture(*dib, png);
}

result<void> clipBridge::offerClipImage(App& app, const std::string& png) {
  if (png.size() < pictureMinBytes || png.size() > pictureSendLimit || !hasPNGSignature(png))
    return fail("not a picture that can be sent");
  std::string hash = sha256Raw(png);
  {
    std::lock_guard lk(picMu_);
    // A repeat, or the Mac's own picture coming round again.
    if (hash == lastHash_ || (lastReceived_ && clock_.now() - *lastReceived_ < echoGuard)) return {};
    // Taken before sending: a picture that fails is not offered again until
    // another one has passed.
    lastHash_ = std::move(hash);
  }
  syncView v = look(app, *state_);
  if (!v.active || !v.peer || v.addr.empty() || v.oneWay) return {};
  std::string sealed = sealBytes(v.key, png);
  const macSend to{v.key, v.addr, v.peer->port, clock_.unixSeconds()};
  httpClientRequest req = to.message("POST", "/v1/clipimg", labels::clipImage, sealed);
  req.timeout = pictureTimeout;
  req.maxReply = 1 << 20;
  req.headers.set("Content-Type", "application/octet-stream");
  req.body = std::move(sealed);
  auto res = http_(req);
  if (!res) return fail(res.error());
  if (res->status != 200) {
    std::string_view said = std::string_view(res->body).substr(0, 300);
    return fail("the other computer refused the picture: " + std::string(trimSpace(said)));
  }
  logf("clip: sent a copied picture (%d KB)", static_cast<int>(png.size() / 1024));
  return {};
}

httpResponse clipBridge::hClipImage(App& app, httpRequest& req, httpExchange& ex) {
  if (req.method != "POST") return httpResponse::text(401, "unauthorized");
  // A longer body is refused unread: it could not carry a valid signature.
  // So is one whose headers already fail, and one the budget of unsigned
  // bodies has no room for.
  auto read = app.readUnverifiedBody(ex, req, pictureBodyLimit, msgWindow, false);
  if (!read.body) return unreadAnswer(read.why);
  auto mac = app.verifyMacMessage(req, labels::clipImage, *read.body);
  if (!mac) return httpResponse::text(401, "unauthorized");
  read.held.release();
  const bool sync = app.snapshot().cfg.clipSync;
  auto png = unsealBytes(mac->key, *read.body);
  read.body.reset();
  if (!png || !hasPNGSignature(*png)) return httpResponse::text(400, "bad picture");
  // A picture older than one already applied is not put back.
  if (!sync || !app.newestOfKind(labels::clipImage, mac->ts)) return writeJSON(json{{"ok", true}});
  {
    // Set before writing, so the sync task skips this picture when it sees it.
    std::lock_guard lk(picMu_);
    lastHash_ = sha256Raw(*png);
    lastReceived_ = clock_.now();
  }
  if (auto w = clipWriteImage(*png); !w) {
    logf("clip: picture from the other computer: %s", w.error().msg.c_str());
    return httpResponse::text(500, w.error().msg);
  }
  state_->sequenceSeen(board_->sequence());
  {
    std::lock_guard lk(picMu_);
    lastReceived_ = clock_.now();
  }
  logf("clip: received a copied picture (%d KB)", static_cast<int>(png->size() / 1024));
  return writeJSON(json{{"ok", true}});
}

httpResponse clipBridge::uiClipImage(App& app, httpRequest& req, httpExchange& ex) {
  if (req.method != "POST" || !panelHeaderOK(req)) return httpResponse::text(403, "forbidden");
  // One byte past the limit, so an over-long picture fails the offer's test.
  auto body = ex.readBody(pictureSendLimit + 1);
  std::string png = body ? std::move(*body) : std::string();
  // The text beside the picture is the clipboard's, not a new copy to send.
  if (auto text = clipRead()) state_->seen(*text);
  auto r = body ? offerClipImage(app, png) : result<void>(fail("not a picture that can be sent"));
  if (!r) {
    logf("clip: picture: %s", r.error().msg.c_str());
    return writeJSON(json{{"ok", false}, {"msg", r.error().msg}});
  }
  return writeJSON(json{{"ok", true}});
}

}  // namespace kv
