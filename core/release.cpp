#include "core/release.h"

#include <cctype>
#include <utility>

#include "base/crypto.h"
#include "base/https_client.h"
#include "base/net.h"
#include "core/account.h"
#include "core/accountapi.h"

namespace kv {

std::string escapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string releasePublicKey() {
  auto k = hexDecode(KELVARA_RELEASE_KEY);
  return k && k->size() == 32 ? *k : std::string();
}

result<updateRelease> parseUpdateRelease(std::string_view manifest) {
  auto j = parseJSON(manifest);
  if (!j) return fail("update manifest: " + j.error().msg);
  auto bad = [](const char* why) { return fail(std::string("update manifest: ") + why); };
  if (!j->is_object()) return bad("not an object");
  updateRelease r;
  if (auto v = findNoCase(*j, "version"); v != j->end() && !v->is_null()) {
    if (!v->is_string()) return bad("\"version\" is not a text");
    r.Version = v->get<std::string>();
  }
  if (auto a = findNoCase(*j, "artifacts"); a != j->end() && !a->is_null()) {
    if (!a->is_object()) return bad("\"artifacts\" is not an object");
    for (auto it = a->begin(); it != a->end(); ++it) {
      const json& o = it.value();
      if (!o.is_object()) return bad("an artifact is not an object");
      updateArtifact f;
      for (auto [key, out] : {std::pair{"file", &f.File}, std::pair{"sha256", &f.SHA256}}) {
        auto v = findNoCase(o, key);
        if (v == o.end() || v->is_null()) continue;
        if (!v->is_string()) return bad("an artifact's field is not a text");
        *out = v->get<std::string>();
      }
      r.Artifacts[it.key()] = std::move(f);
    }
  }
  return r;
}

namespace {

// One GET without following anything.
result<httpClientResponse> getOnce(const accountAddress& a, std::chrono::milliseconds timeout, size_t maxReply,
                                   const httpReplySink& to) {
  if (a.tls) {
    httpsRequest r;
    r.host = a.host;
    r.port = a.port;
    r.target = a.target;
    r.timeout = timeout;
    r.maxReply = maxReply;
    r.replyTo = to;
    return std::move(httpsDo(r).reply);
  }
  httpClientRequest r;
  r.url = "http://" + joinHostPort(a.host, a.port) + a.target;
  r.timeout = timeout;
  r.maxReply = maxReply;
  r.replyTo = to;
  return httpDo(r);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a Location header points from url: an absolute address, or a path
// on the same host.
std::string resolveLocation(const std::string& url, const std::string& loc) {
  if (loc.starts_with("http://") || loc.starts_with("https://")) return loc;
  size_t scheme = url.find("://");
  size_t hostEnd = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string origin = hostEnd == std::string::npos ? url : url.substr(0, hostEnd);
  if (loc.starts_with("/")) return origin + loc;
  return "";
}

constexpr const char* redirectSeen = "\x01redirect";

}  // namespace

result<httpClientResponse> accountGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxReply,
                                      const httpReplySink& to) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string at = url;
  for (int hop = 0;; hop++) {
    auto a = parseAccountAddress(at);
    if (!a) return fail(a.error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("GET " + url + ": i/o timeout");
    // A redirect's own body never reaches the caller's sink.
    std::string location;
    httpReplySink sink = to;
    if (to.body) {
      sink.head = [&](const httpClientResponse& h) -> result<void> {
        if (isRedirect(h.status) && h.headers.has("Location")) {
          location = h.headers.get("Location");
          return fail(redirectSeen);
        }
        return to.head ? to.head(h) : result<void>{};
      };
    }
    auto got = getOnce(*a, left, maxReply, sink);
    if (!got) {
      if (location.empty()) return got;
    } else {
      if (!isRedirect(got->status) || !got->headers.has("Location")) return got;
      location = got->headers.get("Location");
    }
    std::string next = resolveLocation(at, location);
    if (next.empty()) return fail("GET " + url + ": bad redirect");
    if (a->tls && next.starts_with("http://")) return fail("GET " + url + ": redirect from https to http refused");
    if (hop + 1 >= 10) return fail("GET " + url + ": stopped after 10 redirects");
    at = next;
  }
}

result<updateRelease> serverRelease(const releaseCheck& c) {
  std::string base = c.base.empty() ? accountAPI() : c.base;
  auto got =
      accountGet(base + accountPaths::updatesStable, accountLimits::manifestTimeout, accountLimits::manifestReply);
  if (!got) {
    // An answer too long to be a manifest is no release, not a lost link.
    if (got.error().msg.ends_with("reply too large")) return fail(releaseTexts::noRelease);
    return fail(got.error());
  }
  if (got->status != 200) return fail(releaseTexts::noRelease);
  auto j = parseJSON(got->body);
  if (!j || !j->is_object()) return fail(releaseTexts::noRelease);
  auto m = findNoCase(*j, "manifest");
  auto s = findNoCase(*j, "sig");
  if (m == j->end() || !m->is_string() || (s != j->end() && !s->is_string())) return fail(releaseTexts::noRelease);
  const std::string& manifest = m->get_ref<const std::string&>();
  std::string key = c.publicKey.empty() ? releasePublicKey() : c.publicKey;
  // A manifest without a signature is an unsigned one.
  auto sig = base64Decode(s == j->end() ? std::string() : s->get<std::string>());
  if (!sig || sig->size() != 64 || key.size() != 32 || !ed25519Verify(key, manifest, *sig))
    return fail(releaseTexts::unsigned_);
  return parseUpdateRelease(manifest);
}

}  // namespace kv
