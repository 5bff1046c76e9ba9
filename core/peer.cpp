#include "core/peer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_body.h"
#include "base/log.h"
#include "base/net.h"
#include "base/readonly.h"
#include "base/selfexe.h"
#include "core/accountapi.h"
#include "core/app.h"
#include "core/peeraddress.h"
#include "core/peerapi.h"
#include "core/sign.h"

namespace kv {

std::string peerURL(const std::string& host, int port, std::string_view path) {
  std::string u = "http://" + joinHostPort(host, static_cast<uint16_t>(port));
  u += path;
  return u;
}

namespace {

constexpr std::chrono::milliseconds shortClient{2500};

}  // namespace

result<helloResp> fetchHello(const std::string& host, int port) {
  httpClientRequest req;
  req.method = "GET";
  req.url = peerURL(host, port, "/v1/hello");
  req.timeout = shortClient;
  req.maxReply = 64 << 10;
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  auto h = decodeHello(res->body);
  if (!h) return fail(h.error());
  if (h->app != "tesmora") return fail("not tesmora");
  return h;
}

result<infoResp> fetchInfo(const macSend& to, const std::string& body) {
  httpClientRequest req = to.route("POST", "/v1/info", labels::info, {sha(body)});
  req.timeout = shortClient;
  req.maxReply = infoReplyLimit;
  req.body = body;
  req.headers.set("Content-Type", "application/json");
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  if (res->status == 401) {
    // A peer that does not take the POST form still answers the read-only one.
    httpClientRequest get = to.route("GET", "/v1/info", labels::info, {});
    get.timeout = shortClient;
    get.maxReply = req.maxReply;
    res = httpDo(get);
    if (!res) return fail(res.error());
  }
  if (res->status != 200) return fail(kv::sprintf("http %d", res->status));
  return decodeInfo(res->body);
}

result<std::string> fetchMsg(const macSend& to, const std::string& kind, const std::string& body, std::size_t limit) {
  httpClientRequest req = to.message("POST", "/v1/msg/" + kind, kind, body);
  req.timeout = shortClient;
  req.maxReply = limit;
  req.body = body;
  req.headers.set("Content-Type", "application/json");
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(kv::sprintf("http %d", res->status));
  return std::move(res->body);
}

std::string macZipPathIn(const std::string& folder, std::string_view arch) {
  std::string name;
  if (arch.starts_with("viewer-"))
    name = "Tesmora-Lumeth-mac-" + std::string(arch.substr(7)) + ".zip";
  else
    name = "Tesmora-mac-" + std::string(arch) + ".zip";
  std::error_code ec;
  auto p = std::filesystem::path(folder) / name;
  if (!std::filesystem::is_regular_file(p, ec)) return "";
  return p.string();
}

std::string macZipPath(std::string_view arch) {
  auto exe = selfExecutable();
  if (exe.empty()) return "";
  return macZipPathIn(exe.parent_path().string(), arch);
}

bool validHostHeader(std::string_view h) {
  if (h.empty() || h.size() > 300) return false;
  std::string_view host = h, port;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    if (!parseIPv6(host)) return false;
  } else {
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      host = h.substr(0, colon);
      port = h.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
        std::string_view::npos)
      return false;
    if (host.front() == '.' || host.front() == '-') return false;
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int p = 0;
    std::from_chars(port.data(), port.data() + port.size(), p);
    if (p < 1 || p > 65535) return false;
  }
  return true;
}

std::string installScript(std::string_view host) {
  // The host is checked by validHostHeader and has no quote in it; it is
  // still single-quoted once at the top and used only through the variable.
  std::string s;
  s += "#!/bin/bash\n";
  s += "set -e\n";
  s += "KV_HOST='" + std::string(host) + "'\n";
  s += "if [ \"$(uname -m)\" = \"arm64\" ]; then KV_ARCH=arm64; else KV_ARCH=amd64; fi\n";
  s += "KV_TMP=\"$(mktemp -d)\"\n";
  s += "echo \"Downloading Kelvara\xE2\x80\xA6\"\n";
  s += "curl -fsSL \"http://$KV_HOST/mac/$KV_ARCH\" -o \"$KV_TMP/Kelvara.zip\"\n";
  s += "if [ ! -d \"$HOME/Applications/Kelvara Viewer.app\" ]; then\n";
  s += "  if curl -fsSL \"http://$KV_HOST/mac/viewer-$KV_ARCH\" -o \"$KV_TMP/Viewer.zip\"; then\n";
  s += "    mkdir -p \"$HOME/Applications\"\n";
  s += "    unzip -q -o \"$KV_TMP/Viewer.zip\" -d \"$HOME/Applications\"\n";
  s += "    xattr -cr \"$HOME/Applications/Kelvara Viewer.app\" 2>/dev/null || true\n";
  s += "  fi\n";
  s += "fi\n";
  s += "pkill -f \"Kelvara.app/Contents/MacOS/tesmora\" 2>/dev/null || true\n";
  s += "mkdir -p \"$HOME/Applications\"\n";
  s += "rm -rf \"$HOME/Applications/Kelvara.app\"\n";
  s += "unzip -q -o \"$KV_TMP/Kelvara.zip\" -d \"$HOME/Applications\"\n";
  s += "xattr -cr \"$HOME/Applications/Kelvara.app\" 2>/dev/null || true\n";
  s += "rm -rf \"$KV_TMP\"\n";
  s += "open \"$HOME/Applications/Kelvara.app\"\n";
  s += "echo \"Installed: ~/Applications/Kelvara.app\"\n";
  return s;
}

// ---- Route handlers of this file.

httpResponse App::hHello(httpRequest&, httpExchange&) {
  helloResp h;
  h.app = "tesmora";
  h.os = "windows";
  {
    std::lock_guard lk(mu);
    h.id = cfg.deviceId;
    h.name = cfg.deviceName;
    h.pairing = !pairCode.empty() && pairExpiry > svc.clock.now();
  }
  return writeJSON(h);
}

std::shared_ptr<const selfFacts> App::refreshFacts() {
  uint64_t gen;
  {
    std::lock_guard lk(mu);
    gen = sharesGen;
  }
  auto f = std::make_shared<selfFacts>();
  auto& dev = *handlers.device;
  f->remote = dev.sunshineInstalled();
  f->vdisplay = dev.virtualDisplayReady();
  f->native = handlers.stream->streamHostReady();
  f->macs = dev.localMACs();
  f->user = dev.currentUserShort();
  f->addrs = lanAddrs();
  f->shares = localSharesCached();
  std::lock_guard lk(mu);
  // A change of the shares while we read: what we read may be the old ones.
  if (sharesGen == gen) {
    facts = f;
    factsAt = svc.clock.now();
  }
  return f;
}

std::shared_ptr<const selfFacts> App::currentFacts() {
  {
    std::lock_guard lk(mu);
    if (facts && svc.clock.now() - factsAt < 3 * selfFactsPeriod) return facts;
  }
  return refreshFacts();
}

void App::keepFactsFresh(std::stop_token stop) {
  do {
    refreshFacts();
  } while (factsTick.wait(stop) != ticker::event::stopped);
}

infoResp App::selfInfo() {
  infoResp r;
  std::string key, user, pass;
  bool paired = false;
  {
    std::lock_guard lk(mu);
    r.id = cfg.deviceId;
    r.name = cfg.deviceName;
    r.port = port;
    key = cfg.pairKey;
    paired = cfg.peer.has_value();
    user = shareUser;
    pass = sharePass;
  }
  if (paired) r.cred = encryptCred(key, user, pass);
  r.os = "windows";
  // What the system says is read by keepFactsFresh, never per request: a
  // poll must not walk the file system and the interfaces.
  auto f = currentFacts();
  r.remote = f->remote;
  r.vdisplay = f->vdisplay;
  r.native = f->native;
  r.macs = f->macs;
  r.user = f->user;
  r.addrs = f->addrs;
  r.shares = f->shares;
  r.audiobridge = true;
  r.ts = svc.clock.unixSeconds();
  return r;
}

httpResponse App::hInfo(httpRequest& req, httpExchange& ex) {
  static const auto unauthorized = [] { return httpResponse::text(401, "unauthorized"); };
  std::optional<std::string> body;
  unverifiedRead read;
  if (req.method == "POST") {
    read = readUnverifiedBody(ex, req, 256 << 10, macRoutes::info.window, true);
    // Past the limit the digest cannot match.
    if (!read.body) return unreadAnswer(read.why);
    body = std::move(read.body);
  }
  auto mac = body ? verifyMacRequest(req, macRoutes::info, {sha(*body)}) : verifyMacRequest(req, macRoutes::info, {});
  if (!mac) return unauthorized();
  read.held.release();  // signed: no longer a stranger's memory

  // A repeat of a poll already answered (the Mac's own, sent to several of
  // our addresses at once, or a copy read off the network) is answered and
  // changes nothing: no address, no pushed state, no queued message.
  if (!mac->fresh) return writeJSON(selfInfo());
  // A signature never seen before says where the Mac is now; one the fast
  // link bridged comes from 127.0.0.1 and says nothing.
  std::string host = remoteHost(req);
  if (!host.empty() && host != "127.0.0.1") {
    addHost(host);
    noteProven(host, true);
  }
  if (body && !host.empty()) {
    auto info = decodeInfo(*body);
    if (info && !info->id.empty()) {
      bool kickLoop = false;
      {
        std::lock_guard lk(mu);
        auto now = svc.clock.now();
        bool fresh = !pushed || now - pushedAt > std::chrono::seconds(20);
        pushed = std::move(*info);
        pushedHost = host;
        pushedAt = now;
        kickLoop = fresh && mode == "offline";
      }
      if (kickLoop) wake();
    }
  }
  infoResp self = selfInfo();
  self.msgs = takeOutbox();
  return writeJSON(self);
}

namespace {

httpResponse hMacZip(httpRequest& req, httpExchange& ex) {
  std::string arch = req.path.substr(std::string_view("/mac/").size());
  static const char* known[] = {"arm64", "amd64", "viewer-arm64", "viewer-amd64"};
  if (std::find(std::begin(known), std::end(known), arch) == std::end(known))
    return httpResponse::text(404, "404 page not found");
  std::string path = macZipPath(arch);
  if (!path.empty()) {
    // Sent from the file as it is read, never held whole: a package is tens
    // of MiB and several downloads may run at once.
    auto f = readOnlyFile::open(path);
    if (!f) return httpResponse::text(500, f.error().msg);
    return serveFile(req, ex, **f, "application/zip");
  }
  if (arch.starts_with("viewer-")) return httpResponse::text(404, "404 page not found");
  httpResponse r;
  r.status = 302;
  std::string to = accountAPI() + (arch == "arm64" ? accountPaths::macApp : accountPaths::macAppIntel);
  r.headers.set("Location", to);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.body = "<a href=\"" + to + "\">Found</a>.\n\n";
  return r;
}

httpResponse hInstallScript(httpRequest& req) {
  std::string host = req.host();
  if (!validHostHeader(host)) return httpResponse::text(400, "bad request");
  httpResponse r;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = installScript(host);
  return r;
}

// Connections by address; the paired Mac's proven addresses and loopback
// (the fast link's bridge, bounded on its own) are preferred.
class peerAdmission final : public httpAdmission {
 public:
  explicit peerAdmission(App& app) : app_(app) {}
  verdict admit(const std::string& ip, uint16_t) override {
    std::string source = unmapIPv4(ip);
    return {source, source == "127.0.0.1" || source == "::1" || app_.isMacAddress(source)};
  }

 private:
  App& app_;
};

}  // namespace

std::unique_ptr<httpServer> makePeerServer(App& app, int port, const peerServerOptions& o) {
  httpServer::options so;
  so.bindAddr = o.bindAddr;
  so.port = static_cast<uint16_t>(port);
  so.headerTimeout = std::chrono::seconds(5);
  so.maxConns = peerMaxConns;
  // One device on the network, however many connections it opens, leaves
  // room for everyone else and most of all for the paired Mac (and for the
  // fast link's bridge, which is bounded on its own).
  so.maxConnsPerSource = peerMaxConnsPerSource;
  so.reservedConns = peerReservedConns;
  so.admission = std::make_shared<peerAdmission>(app);
  so.filter = peerFilter;
  auto s = std::make_unique<httpServer>(std::move(so));
  // Every handler reads its body itself, to its own limit.
  httpRouteOptions own;
  own.deferBody = true;
  App* a = &app;
  auto bind = [a](httpResponse (App::*h)(httpRequest&, httpExchange&)) {
    return [a, h](httpRequest& r, httpExchange& e) { return (a->*h)(r, e); };
  };
  s->handle("/v1/hello", bind(&App::hHello), own);
  s->handle("/v1/info", bind(&App::hInfo), own);
  if (!o.signInHost) {
    httpRouteOptions pair;
    pair.maxBody = 64 << 10;
    s->handle("/v1/pair", bind(&App::hPair), pair);
    s->handle("/v1/msg/", bind(&App::hMsg), own);
  }
  s->handle(
      "/v1/stream", [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().stream->hStream(*a, r, e); }, own);
  if (o.signInHost) return s;
  s->handle(
      "/v1/clipimg", [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().bridge->hClipImage(*a, r, e); },
      own);
  s->handle(
      "/v1/update/",
      [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().upkeep->hUpdateArtifact(*a, r, e); }, own);
  s->handle(
      "/v1/drop", [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().bridge->hDrop(*a, r, e); }, own);
  s->handle(
      "/v1/dragout", [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().bridge->hDragOut(*a, r, e); },
      own);
  s->handle(
      "/v1/shell", [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().bridge->hShell(*a, r, e); }, own);
  s->handle(
      "/v1/file", [a](httpRequest& r, httpExchange& e) { return a->peerHandlers().bridge->hFile(*a, r, e); }, own);
  s->handle(
      "/install.sh", [](httpRequest& r, httpExchange&) { return hInstallScript(r); }, own);
  s->handle(
      "/mac/", [](httpRequest& r, httpExchange& e) { return hMacZip(r, e); }, own);
  return s;
}

void runPeerServer(App& app, std::stop_token stop, const peerServerOptions& o) {
  int port = app.peerPort();
  for (int attempt = 1;; attempt++) {
    if (stop.stop_requested()) return;
    auto s = makePeerServer(app, port, o);
    auto l = s->listen();
    if (!l && o.bindAddr == "::" && l.error().msg.find("in use") == std::string::npos) {
      // A system without IPv6 still serves IPv4.
      peerServerOptions v4 = o;
      v4.bindAddr = "0.0.0.0";
      s = makePeerServer(app, port, v4);
      l = s->listen();
    }
    if (l) {
      if (port == 0) {
        // A free port was asked for (tests): tell the rest of the App which.
        port = s->port();
        app.notePeerPort(port);
      }
      auto r = s->serve(stop);
      if (!r) logf("peer server: %s", r.error().msg.c_str());
      return;
    }
    // Binding is the failure that may pass: the port is still held by the
    // agent that is just leaving.
    if (attempt >= o.bindTries) {
      logf("peer server: %s", l.error().msg.c_str());
      return;
    }
    if (!app.clock().sleepFor(o.bindPause, stop)) return;
  }
}

void App::servePeer(std::stop_token stop) { runPeerServer(*this, stop, {}); }

}  // namespace kv
