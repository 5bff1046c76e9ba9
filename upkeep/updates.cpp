#include "upkeep/updates.h"

#include <array>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/http_body.h"
#include "base/log.h"
#include "base/net.h"
#include "base/winname.h"
#include "core/account.h"
#include "core/accountapi.h"
#include "core/app.h"
#include "core/macsend.h"
#include "core/sign.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds peerDownloadTimeout{60};
constexpr size_t releaseFileMax = 1 << 20;

std::optional<std::array<long long, 3>> versionParts(std::string_view v) {
  std::array<long long, 3> out{};
  size_t i = 0;
  for (size_t k = 0; k < 3; k++) {
    size_t dot = v.find('.', i);
    if ((k < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view piece = v.substr(i, k < 2 ? dot - i : std::string_view::npos);
    // Canonical decimal only: no sign, no blank, no leading zero.
    if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[k]);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    i = dot + 1;
  }
  return out;
}

bool hasFileAndSum(const artifactMap& a) {
  auto it = a.find(ownPlatform);
  return it != a.end() && !it->second.File.empty() && !it->second.SHA256.empty();
}

std::string sumOf(const artifactMap& a) {
  auto it = a.find(ownPlatform);
  return it == a.end() ? "" : it->second.SHA256;
}

// An answer that is not a package closes its body and is no package.
result<openedUpdate> fromDownload(result<openedGet> got, const updateRelease& rel) {
  if (!got) return fail(got.error());
  if (got->head.status != 200) return fail(updateTexts::packageNotFound);
  return openedUpdate{rel.Version, rel.Artifacts, std::move(got->body)};
}

std::string downloadURL(const std::string& base, const std::string& file) {
  return base + accountPaths::download + escapeSegment(file);
}

}  // namespace

bool newerRelease(std::string_view version) {
  auto v = versionParts(version);
  auto ours = versionParts(agentVersion);
  if (!v || !ours) return false;
  for (size_t k = 0; k < 3; k++)
    if ((*v)[k] != (*ours)[k]) return (*v)[k] > (*ours)[k];
  return false;
}

fs::path fileFromRelease(const fs::path& folder, const artifactMap& artifacts, const std::string& platform) {
  auto it = artifacts.find(platform);
  std::string name = it == artifacts.end() ? "" : it->second.File;
  // One plain name that Windows takes as it is written: no folder or drive
  // part, no device name, no trailing dot or blank.
  if (folder.empty() || !winNameOK(name)) return {};
  fs::path p = folder / fs::u8path(name);
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return {};
  return p;
}

publishedRelease updates::readPublishedRelease() const {
  for (const fs::path& dir : {env_.settingsDir / "updates", env_.programDir / "updates"}) {
    if (dir.parent_path().empty()) continue;
    auto text = readFile(dir / "release.json", releaseFileMax);
    if (!text) continue;
    auto r = parseUpdateRelease(*text);
    if (!r || r->Version.empty()) continue;
    return publishedRelease{dir, r->Version, r->Artifacts};
  }
  return {};
}

result<updateRelease> updates::serverRelease() const { return kv::serverRelease(env_.account); }

result<openedUpdate> updates::openServerUpdate() const {
  auto rel = serverRelease();
  if (!rel) return fail(rel.error());
  if (!newerRelease(rel->Version) || !hasFileAndSum(rel->Artifacts)) return openedUpdate{};
  std::string url =
      downloadURL(env_.account.base.empty() ? accountAPI() : env_.account.base, rel->Artifacts.at(ownPlatform).File);
  return fromDownload(
      openGet([url](const httpReplySink& sink) { return accountGet(url, accountLimits::downloadTimeout, 0, sink); }),
      *rel);
}

updateRelease updates::releaseForPeer() const {
  auto pub = readPublishedRelease();
  if (!pub.version.empty()) return updateRelease{pub.version, pub.artifacts};
  if (auto rel = serverRelease()) return *rel;
  return {};
}

result<openedUpdate> updates::openUpdate(updatePeer& peer) const {
  auto pub = readPublishedRelease();
  if (fs::path f = fileFromRelease(pub.folder, pub.artifacts, ownPlatform); !f.empty() && newerRelease(pub.version)) {
    auto opened = readOnlyFile::open(f);
    if (!opened) return fail(opened.error());
    return openedUpdate{pub.version, pub.artifacts, fileStream(std::move(*opened))};
  }
  auto server = openServerUpdate();
  if (server && server->stream) return server;
  if (!server) logf("server update: %s", server.error().msg.c_str());
  auto fromPeer = openPeerUpdate(peer);
  // A manifest that someone else signed is said, not passed over as "nothing
  // newer", when no other source has an update.
  if (fromPeer && !fromPeer->stream && !server && server.error().msg == releaseTexts::unsigned_)
    return fail(server.error());
  return fromPeer;
}

std::string appUpdatePeer::pairedKey() { return app_.pairedKey(); }

std::optional<updatePeer::link> appUpdatePeer::current() {
  appSnapshot s = app_.snapshot();
  if (s.addr.empty() || !s.cfg.peer || s.cfg.pairKey.empty()) return std::nullopt;
  return link{s.addr, s.cfg.peer->port, s.cfg.pairKey};
}

result<std::string> appUpdatePeer::askRelease() { return app_.requestPeer("updateRelease", json(nullptr), false); }

bool appUpdatePeer::acceptsRequest(const httpRequest& req, std::string_view body, long long) {
  // The Mac may fetch the package by ranges under one signature, from one
  // place.
  return app_.verifyMacMessage(req, labels::updateArtifact, body).has_value();
}

result<openedUpdate> updates::openPeerUpdate(updatePeer& peer) const {
  auto l = peer.current();
  if (!l) return openedUpdate{};
  const std::string& key = l->key;
  auto reply = peer.askRelease();
  if (!reply) return openedUpdate{};
  auto j = parseJSON(*reply);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("peer release: not an object");
  auto it = findNoCase(*j, "release");
  std::optional<std::string> opened;
  if (it != j->end() && it->is_string()) opened = unseal(key, it->get<std::string>());
  if (!opened) return fail(updateTexts::unverified);
  auto rel = parseUpdateRelease(*opened);
  if (!rel) return fail(rel.error());
  if (!newerRelease(rel->Version) || sumOf(rel->Artifacts).empty()) return openedUpdate{};
  const macSend to{key, l->addr, l->port, env_.clock.unixSeconds()};
  httpClientRequest req = to.message("GET", std::string("/v1/update/") + ownPlatform, labels::updateArtifact,
                                     std::string(ownPlatform) + "|" + rel->Version);
  req.headers.set("X-TQ-Version", rel->Version);
  req.timeout = peerDownloadTimeout;
  return fromDownload(openGet([req](const httpReplySink& sink) mutable {
                        req.replyTo = sink;
                        return httpDo(req);
                      }),
                      *rel);
}

std::string updates::peekUpdate(updatePeer& peer) {
  std::string found;
  if (auto u = openUpdate(peer); u && u->stream) {
    u->stream.reset();
    if (newerRelease(u->version)) found = u->version;
  }
  peeked_.store(std::make_shared<const std::string>(found));
  return found;
}

std::string updates::peekedUpdate() const { return *peeked_.load(); }

std::string updates::availableUpdate() const {
  std::lock_guard lk(announcedMu_);
  return announced_;
}

void updates::updateWatch(updatePeer& peer, std::stop_token stop) {
  if (!env_.clock.sleepFor(std::chrono::seconds(15), stop)) return;
  do {
    peekUpdate(peer);
  } while (env_.clock.sleepFor(std::chrono::minutes(10), stop));
}

void updates::updateLoop(const installer& install, std::stop_token stop) {
  if (!env_.clock.sleepFor(std::chrono::seconds(180), stop)) return;
  bool first = true;
  do {
    auto rel = serverRelease();
    if (rel && newerRelease(rel->Version) && !sumOf(rel->Artifacts).empty()) {
      {
        std::lock_guard lk(announcedMu_);
        announced_ = rel->Version;
      }
      bool streaming = env_.openStreams && env_.openStreams() > 0;
      if (first && !streaming && install) {
        auto v = install();
        if (!v)
          logf("auto update: %s", v.error().msg.c_str());
        else if (!v->empty())
          logf("auto update: installing %s", v->c_str());
      }
    }
    first = false;
  } while (env_.clock.sleepFor(std::chrono::hours(6), stop));
}

httpResponse updates::hUpdateArtifact(updatePeer& peer, httpRequest& req, httpExchange& ex) {
  static constexpr std::string_view prefix = "/v1/update/";
  std::string platform = req.path.starts_with(prefix) ? req.path.substr(prefix.size()) : "";
  std::string version = req.headers.get("X-TQ-Version");
  if (req.method != "GET" || peer.pairedKey().empty() ||
      !peer.acceptsRequest(req, platform + "|" + version, env_.clock.unixSeconds()))
    return httpResponse::text(401, "unauthorized");
  auto notFound = [] { return httpResponse::text(404, "404 page not found"); };

  auto pub = readPublishedRelease();
  if (fs::path f = fileFromRelease(pub.folder, pub.artifacts, platform); !f.empty() && pub.version == version) {
    auto opened = readOnlyFile::open(f);
    if (!opened) return notFound();
    return serveFile(req, ex, **opened);
  }
  auto rel = serverRelease();
  if (!rel || rel->Version != version) return notFound();
  auto it = rel->Artifacts.find(platform);
  if (it == rel->Artifacts.end() || it->second.File.empty()) return notFound();

  // Copied through as it arrives; no checksum here, the Mac checks the one
  // it was told.
  httpBodyWriter w(ex);
  int status = 0;
  httpReplySink sink;
  sink.head = [&](const httpClientResponse& h) -> result<void> {
    status = h.status;
    if (status != 200) return fail("not the package");
    long long len = -1;
    std::string cl = h.headers.get("Content-Length");
    if (auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len); ec != std::errc() || len <= 0) len = -1;
    httpHeaders out;
    out.set("Content-Type", "application/octet-stream");
    return w.head(200, out, len);
  };
  sink.body = [&](std::string_view piece) { return w.piece(piece); };
  std::string url = downloadURL(env_.account.base.empty() ? accountAPI() : env_.account.base, it->second.File);
  auto got = accountGet(url, accountLimits::downloadTimeout, 0, sink);
  if (w.started()) return w.finish();
  if (status == 0 && !got) return httpResponse::text(502, "update server unreachable");
  return notFound();
}

json releaseJSON(const updateRelease& r) {
  json j = json::object();
  j["version"] = r.Version;
  if (r.Artifacts.empty()) {
    j["artifacts"] = nullptr;
  } else {
    json a = json::object();
    for (auto& [k, v] : r.Artifacts) a[k] = json{{"file", v.File}, {"sha256", v.SHA256}};
    j["artifacts"] = a;
  }
  return j;
}

}  // namespace kv
