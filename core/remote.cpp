#include "core/remote.h"

#include <functional>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/log.h"
#include "base/net.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/peer.h"
#include "core/peerapi.h"
#include "core/sign.h"

namespace kv {

namespace {

// Reads a message body in one pass, keeping only the object's own text
// values: nothing nested is built, and each key costs the same however
// many the object has (a body may hold hundreds of thousands).
class topLevelTexts {
 public:
  using string_t = json::string_t;
  explicit topLevelTexts(msgValues& out) : out_(out) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(string_t& v) {
    if (depth_ == 0) return false;
    if (depth_ == 1) out_.insert_or_assign(std::move(key_), std::move(v));
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value that is not text is left out (it reads as empty), replacing an
  // earlier text of the same key; a document that is no object reads as
  // nothing at all.
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ == 1 && !out_.empty()) out_.erase(key_);
    return true;
  }
  bool open() {
    if (depth_ == 1 && !out_.empty()) out_.erase(key_);
    depth_++;
    return true;
  }
  bool close() {
    depth_--;
    return true;
  }

  msgValues& out_;
  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

msgValues decodeMsgBody(std::string_view body) {
  msgValues v;
  topLevelTexts reader(v);
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const json::exception&) {
  }
  if (!ok) v.clear();
  return v;
}

namespace {

const std::string cantReach = "Can’t reach the other computer right now";

}  // namespace

result<std::string> App::requestPeer(const std::string& kind, const json& value, bool mayQueue) {
  return requestPeer(kind, value, mayQueue, peerRequestTimeout);
}

result<std::string> App::requestPeer(const std::string& kind, const json& value, bool mayQueue,
                                     std::chrono::milliseconds timeout) {
  std::string body = dumpJSON(value);
  std::optional<macSend> to;
  bool oneWayLink = false;
  {
    std::lock_guard lk(mu);
    to = toMacLocked(addr);
    oneWayLink = oneWay;
  }
  if (!to) return fail("No paired computer");
  httpClientRequest req = to->message("POST", "/v1/msg/" + kind, kind, body);
  // What the outbox keeps when the message cannot go now.
  const std::string ts = req.headers.get("X-TQ-TS"), sig = req.headers.get("X-TQ-Sig");

  if (!to->host.empty() && !oneWayLink) {
    req.body = body;
    req.timeout = timeout;
    req.maxReply = peerReplyLimit;
    req.headers.set("Content-Type", "application/json");
    auto res = httpDo(req);
    if (res) {
      if (res->status == 200) return std::move(res->body);
      if (res->status == 404) return fail("Kelvara on the other computer is out of date. Update it");
      return fail(std::string(trimSpace(res->body)));
    }
    // An answer too big to take is still an answer: do not queue it again.
    if (res.error().msg.ends_with("reply too large")) return fail(res.error());
  }
  if (!mayQueue) return fail(cantReach);
  bool filed = queueForPeer(peerMsg{kind, ts, sig, base64Encode(body)});
  // A full outbox of live messages: this one is lost, so it is not "sent".
  if (!filed) return fail(cantReach);
  return fail(errQueued());
}

result<std::string> App::peerSend(const std::string& kind, const json& value) { return requestPeer(kind, value, true); }

std::vector<peerMsg> App::takeOutbox() {
  std::vector<peerMsg> out;
  std::lock_guard lk(mu);
  out.swap(outbox);
  return out;
}

std::size_t App::processMsgs(const std::vector<peerMsg>& msgs) {
  std::string key;
  {
    std::lock_guard lk(mu);
    key = cfg.pairKey;
  }
  long long now = svc.clock.unixSeconds();
  struct checked {
    const peerMsg* m;
    std::string body;
  };
  std::vector<checked> valid;
  for (auto& m : msgs) {
    auto body = base64Decode(m.body);
    if (!body) continue;
    if (!validMsg(key, m.kind, m.ts, m.sig, *body, now)) continue;
    // A message copied from an earlier answer, or one the Mac also posted,
    // runs once: a queued copy comes from no place a repeat may come from.
    std::string label(labels::msg);
    label += m.kind;
    if (replay_.check(label, m.sig, replayPlace{}, parseTS(m.ts), msgWindow, now) != replayGuard::use::first) continue;
    valid.push_back({&m, std::move(*body)});
  }
  // Each message runs on a task of its own, so clipboard texts would land in
  // any order: only the newest by its time is applied (the later one of a tie).
  const peerMsg* newestClip = nullptr;
  for (auto& c : valid)
    if (c.m->kind == "clip" && (!newestClip || parseTS(c.m->ts) >= parseTS(newestClip->ts))) newestClip = c.m;
  // Nor one older than a text already applied.
  if (newestClip && !newestOfKind("clip", parseTS(newestClip->ts))) newestClip = nullptr;
  for (auto& c : valid) {
    if (c.m->kind == "clip" && c.m != newestClip) continue;
    msgTasks.spawn([this, kind = c.m->kind, b = std::move(c.body)] { (void)dispatch(kind, b); });
  }
  return valid.size();
}

httpResponse App::hMsg(httpRequest& req, httpExchange& ex) {
  std::string kind = req.path.substr(std::string_view("/v1/msg/").size());
  // The body comes before the signature can be checked: headers that already
  // fail leave it unread, and the memory it may take is bounded for all.
  if (req.method != "POST") return httpResponse::text(401, "unauthorized");
  auto read = readUnverifiedBody(ex, req, peerMsgBodyLimit, msgWindow, false);
  if (!read.body) return unreadAnswer(read.why);
  auto mac = verifyMacMessage(req, kind, *read.body);
  if (!mac) return httpResponse::text(401, "unauthorized");
  read.held.release();
  // A clipboard text older than one already applied is not put back.
  if (kind == "clip" && !newestOfKind(kind, mac->ts)) return writeJSON(json{{"ok", true}});
  auto answer = dispatch(kind, *read.body);
  if (!answer) return httpResponse::text(500, answer.error().msg);
  return writeJSON(*answer);
}

namespace {

struct msgCtx {
  App& app;
  const msgValues& v;
  const std::string& key;
  std::string get(const std::string& k) const {
    auto it = v.find(k);
    return it == v.end() ? std::string() : it->second;
  }
};

using kindFn = std::function<result<json>(msgCtx&)>;

json okAnswer() { return json{{"ok", true}}; }

result<json> okOr(const result<void>& r) {
  if (!r) return fail(r.error());
  return okAnswer();
}

// A list answer is never null.
result<json> listOr(result<json> r) {
  if (r && r->is_null()) return json::array();
  return r;
}

result<json> textAnswer(const char* name, const result<std::string>& r) {
  if (!r) return fail(r.error());
  return json{{name, *r}};
}

result<json> sealedAnswer(msgCtx& c, const char* name, const result<json>& r) {
  if (!r) return fail(r.error());
  return json{{name, seal(c.key, dumpJSON(*r))}};
}

long long decimalOrZero(const std::string& s) { return parseTS(s); }

const std::map<std::string, kindFn>& kindTable() {
  static const std::map<std::string, kindFn> t = {
      {"pin",
       [](msgCtx& c) -> result<json> {
         auto pin = unseal(c.key, c.get("pin"));
         if (!pin) return fail("bad pin");
         auto& dev = *c.app.peerHandlers().device;
         if (auto r = dev.sunshineEnsure(); !r) return fail(r.error());
         if (auto r = dev.sunshinePin(*pin, c.get("name")); !r) {
           logf("remote pin: %s", r.error().msg.c_str());
           return fail(r.error());
         }
         return okAnswer();
       }},
      {"prepare", [](msgCtx& c) { return okOr(c.app.peerHandlers().device->sunshineEnsure()); }},
      {"power",
       [](msgCtx& c) {
         std::string action = c.get("action");
         logf("power request from peer: %s", action.c_str());
         return okOr(c.app.peerHandlers().device->powerAction(action));
       }},
      {"notices",
       [](msgCtx& c) { return listOr(c.app.peerHandlers().device->readNotices(decimalOrZero(c.get("since")), 40)); }},
      {"deviceResources",
       [](msgCtx& c) -> result<json> {
         // Sealed so that the PC knows it again: a device that hands the
         // PC's own sample back proves nothing with it.
         auto r = c.app.peerHandlers().device->sampleDeviceResources();
         if (!r) return fail(r.error());
         return json{{"value", sealOwn(c.key, dumpJSON(*r))}};
       }},
      {"deviceAudio", [](msgCtx& c) { return c.app.peerHandlers().device->controlDeviceAudio(c.get("action")); }},
      {"deviceCloseApp",
       [](msgCtx& c) {
         return okOr(c.app.peerHandlers().device->closeDeviceApplication(c.get("pid"), c.get("birth")));
       }},
      {"taskStartup", [](msgCtx& c) { return listOr(c.app.peerHandlers().device->startupEntries()); }},
      {"taskStartupSet",
       [](msgCtx& c) {
         return okOr(c.app.peerHandlers().device->setStartup(c.get("name"), c.get("source"), c.get("on") == "1"));
       }},
      {"taskServices", [](msgCtx& c) { return listOr(c.app.peerHandlers().device->serviceEntries()); }},
      {"taskServicesOpen", [](msgCtx& c) { return okOr(c.app.peerHandlers().device->openServicesApp()); }},
      {"pcScreen",
       [](msgCtx& c) -> result<json> {
         bool on = c.get("on") == "1";
         auto saved = c.app.updateConfig([on](Config& cfg) { cfg.pcScreen = on; });
         c.app.peerHandlers().stream->applyPCScreenSetting(on);
         if (!saved) return std::unexpected(saved.error());
         return okAnswer();
       }},
      {"accountHandoff",
       [](msgCtx& c) { return okOr(c.app.peerHandlers().account->acceptHandoff(c.app, c.get("code"))); }},
      {"clip",
       [](msgCtx& c) -> result<json> {
         auto text = unseal(c.key, c.get("text"));
         if (!text) return fail("bad clip");
         auto& bridge = *c.app.peerHandlers().bridge;
         bridge.clipSeen(*text);
         const bool sync = c.app.snapshot().cfg.clipSync;
         bridge.noteClip(*text, "peer");
         if (sync) {
           if (auto r = bridge.clipWrite(*text); !r) return fail(r.error());
           // The clipboard loop must not send this text back.
           bridge.clipSequenceSeen(bridge.clipSequence());
         }
         return okAnswer();
       }},
      {"openFile",
       [](msgCtx& c) {
         return textAnswer("exe",
                           c.app.peerHandlers().bridge->pcOpenFile(c.app, c.get("side"), c.get("share"), c.get("rel")));
       }},
      {"openReceived",
       [](msgCtx& c) { return textAnswer("exe", c.app.peerHandlers().bridge->pcOpenReceived(c.app, c.get("name"))); }},
      {"revealReceived", [](msgCtx& c) { return okOr(c.app.peerHandlers().bridge->revealReceived(c.get("name"))); }},
      {"desktopRef", [](msgCtx& c) { return c.app.peerHandlers().bridge->desktopRef(c.app); }},
      {"apps", [](msgCtx& c) { return listOr(c.app.peerHandlers().appWindows->runningApps()); }},
      {"icon",
       [](msgCtx& c) -> result<json> {
         auto& aw = *c.app.peerHandlers().appWindows;
         if (std::string id = c.get("id"); !id.empty()) return textAnswer("png", aw.startAppIcon(id));
         std::string exe = c.get("exe");
         auto png = aw.appIcon(exe);
         if (!png) return fail(png.error());
         return json{{"png", *png}, {"name", aw.exeDescription(aw.exePath(exe))}};
       }},
      {"appAction",
       [](msgCtx& c) {
         return textAnswer("msg", c.app.peerHandlers().appWindows->appAction(c.get("exe"), c.get("action")));
       }},
      {"startapps", [](msgCtx& c) { return listOr(c.app.peerHandlers().appWindows->startApps()); }},
      {"launch",
       [](msgCtx& c) { return textAnswer("exe", c.app.peerHandlers().appWindows->launchStartApp(c.get("id"))); }},
      {"trayApps", [](msgCtx& c) { return listOr(c.app.peerHandlers().appWindows->trayApps()); }},
      {"trayOpen",
       [](msgCtx& c) { return textAnswer("exe", c.app.peerHandlers().appWindows->trayOpen(c.get("exe"))); }},
      // No native game viewer exists on this PC: it accepts no game.
      {"gameOpened", [](msgCtx&) -> result<json> { return fail("The game viewer isn’t ready"); }},
      {"gameCurrent", [](msgCtx& c) { return textAnswer("exe", c.app.peerHandlers().appWindows->currentGame()); }},
      {"memoryHealth", [](msgCtx& c) { return c.app.peerHandlers().upkeep->memoryHealth(); }},
      {"memoryFix",
       [](msgCtx& c) -> result<json> {
         // One prompt at a time: a second ask while one is open only says so.
         if (c.app.peerHandlers().upkeep->memoryFixBusy()) return json{{"message", memoryFixTexts::alreadyAsking}};
         c.app.messageTasks().spawn([up = c.app.peerHandlers().upkeep] {
           auto r = up->fixVirtualMemory();
           logf("doctor: virtual memory fix: %s %s", r ? memoryFixTexts::done : "", r ? "" : r.error().msg.c_str());
         });
         return json{{"message", memoryFixTexts::asking}};
       }},
      {"updateRelease",
       [](msgCtx& c) { return sealedAnswer(c, "release", c.app.peerHandlers().upkeep->releaseForPeer()); }},
      {"macApps", [](msgCtx&) -> result<json> { return fail("This request is for macOS"); }},
      {"macWindowCatalog", [](msgCtx&) -> result<json> { return fail("This request is for macOS"); }},
      {"macAppOpen",
       [](msgCtx& c) -> result<json> {
         if (unseal(c.key, c.get("path"))) return fail("This request is for macOS");
         return fail("Couldn’t verify the request");
       }},
      {"macWindowInput",
       [](msgCtx& c) -> result<json> {
         if (unseal(c.key, c.get("events"))) return fail("Requires a Mac");
         return fail("Couldn’t verify the input");
       }},
  };
  return t;
}

}  // namespace

const std::vector<std::string>& messageKinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> k;
    for (auto& [name, fn] : kindTable()) k.push_back(name);
    return k;
  }();
  return kinds;
}

result<json> App::dispatch(const std::string& kind, const std::string& body) {
  auto& t = kindTable();
  auto it = t.find(kind);
  if (it == t.end()) return fail("unknown message");
  msgValues v = decodeMsgBody(body);
  std::string key;
  {
    std::lock_guard lk(mu);
    key = cfg.pairKey;
  }
  msgCtx c{*this, v, key};
  return it->second(c);
}

}  // namespace kv
