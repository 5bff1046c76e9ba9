#include "core/account.h"

#include <cctype>
#include <cmath>
#include <utility>

#include "base/ascii.h"
#include "base/http.h"
#include "base/https_client.h"
#include "base/log.h"
#include "base/net.h"
#include "core/app.h"
#include "core/peerapi.h"
#include "core/sign.h"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto heartbeatPeriod = 15s;
constexpr std::size_t heartbeatErrors = 20;

bool loopbackHost(std::string_view host) {
  const std::string h = asciiLower(host);
  if (h == "localhost") return true;
  if (h == "::1") return true;
  auto v4 = parseIPv4(unmapIPv4(h));
  return v4 && (*v4 >> 24) == 127;
}

accountResult noAnswer(std::string msg) { return accountResult{std::nullopt, accountError{"", std::move(msg)}}; }

// The answer body or why there is none: too large is an answer that cannot
// be used, not a lost connection.
struct wireAnswer {
  result<std::string> body = fail("not sent");
  bool tooLarge = false;
};

wireAnswer send(const accountAddress& a, std::string_view method, const httpHeaders& headers, std::string body) {
  wireAnswer w;
  result<httpClientResponse> got = fail("not sent");
  if (a.tls) {
    httpsRequest r;
    r.method = std::string(method);
    r.host = a.host;
    r.port = a.port;
    r.target = a.target;
    r.headers = headers;
    r.body = std::move(body);
    r.timeout = accountLimits::callTimeout;
    r.maxReply = accountLimits::callReply;
    got = std::move(httpsDo(r).reply);
  } else {
    httpClientRequest r;
    r.method = std::string(method);
    r.url = "http://" + joinHostPort(a.host, a.port) + a.target;
    r.headers = headers;
    r.body = std::move(body);
    r.timeout = accountLimits::callTimeout;
    r.maxReply = accountLimits::callReply;
    got = httpDo(r);
  }
  if (!got) {
    w.tooLarge = got.error().msg.ends_with("reply too large");
    w.body = fail(got.error());
    return w;
  }
  w.body = std::move(got->body);
  return w;
}

// A key of the reply that is present must have its type (null is as absent).
bool typed(const json& j, const char* key, json::value_t t) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || it->type() == t;
}

void storeSignIn(App& app, const accountReply& r) {
  auto s = app.updateConfig([&r](Config& c) {
    c.accountToken = r.token;
    c.accountEmail = r.user.email;
  });
  if (!s) logf("account: save settings: %s", s.error().msg.c_str());
}

void shareSignInOn(App& app) {
  const Config cfg = app.snapshot().cfg;
  const std::string& token = cfg.accountToken;
  const std::string& key = cfg.pairKey;
  const bool paired = cfg.peer.has_value();
  if (token.empty() || !paired) return;
  auto r = accountCall("POST", accountPaths::handoff, token, std::nullopt);
  if (!r) return;
  std::string code;
  if (auto j = parseJSON(r.reply->raw); j && j->is_object()) readString(*j, "code", code);
  if (code.empty()) return;
  std::string sealed = seal(key, code);
  if (sealed.empty()) {
    logf("account handoff: %s", "the code could not be sealed");
    return;
  }
  json body = json::object();
  body["code"] = sealed;
  auto sent = app.peerSend("accountHandoff", body);
  if (!sent && !isQueued(sent.error())) logf("account handoff: %s", sent.error().msg.c_str());
}

void redeemOn(App& app, const std::string& code) {
  json body = json::object();
  body["code"] = code;
  auto r = accountCall("POST", accountPaths::redeem, "", body);
  if (!r) {
    logf("account redeem: %s", r.err->msg.c_str());
    return;
  }
  // A success without a token would sign nobody in.
  if (r.reply->token.empty()) {
    logf("account redeem: %s", accountTexts::unexpected);
    return;
  }
  storeSignIn(app, *r.reply);
}

}  // namespace

std::string accountClientValue() { return std::string(agentVersion) + "/windows"; }

result<accountAddress> parseAccountAddress(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return fail("account service address \"" + std::string(url) + "\": " + std::string(why));
  };
  accountAddress a;
  std::string_view rest = url;
  if (asciiStartsWithNoCase(rest, "https://")) {
    a.tls = true;
    a.port = 443;
    rest.remove_prefix(8);
  } else if (asciiStartsWithNoCase(rest, "http://")) {
    a.tls = false;
    a.port = 80;
    rest.remove_prefix(7);
  } else {
    return bad("not an https address");
  }
  auto end = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (target.empty() || target.front() != '/') a.target = "/";
  a.target += target;
  if (hostport.empty()) return bad("no host");
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("invalid host");
    a.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      auto hp = splitHostPort(hostport);
      if (!hp) return bad(hp.error().msg);
      a.port = hp->second;
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    auto hp = splitHostPort(hostport);
    if (!hp) return bad(hp.error().msg);
    a.host = hp->first;
    a.port = hp->second;
  } else {
    a.host = std::string(hostport);
  }
  if (a.host.empty()) return bad("no host");
  if (!a.tls && !loopbackHost(a.host)) return bad("plain http is allowed only to this computer; use https");
  return a;
}

accountResult readAccountAnswer(std::string body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return noAnswer(accountTexts::unexpected);
  using vt = json::value_t;
  const json& o = *j;
  if (!typed(o, "ok", vt::boolean) || !typed(o, "code", vt::string) || !typed(o, "error", vt::string) ||
      !typed(o, "token", vt::string) || !typed(o, "user", vt::object))
    return noAnswer(accountTexts::unexpected);
  accountReply r;
  readBool(o, "ok", r.ok);
  readString(o, "code", r.code);
  readString(o, "error", r.error);
  readString(o, "token", r.token);
  if (auto u = o.find("user"); u != o.end() && u->is_object()) {
    if (!typed(*u, "email", vt::string)) return noAnswer(accountTexts::unexpected);
    readString(*u, "email", r.user.email);
  }
  r.raw = std::move(body);
  if (r.ok) return accountResult{std::move(r), std::nullopt};
  std::string msg = r.error.empty() ? std::string(accountTexts::somethingWrong) : r.error;
  if (msg.ends_with('.')) msg.pop_back();
  accountError e{r.code, std::move(msg)};
  return accountResult{std::move(r), std::move(e)};
}

accountResult accountCall(std::string_view method, std::string_view path, std::string_view token,
                          const std::optional<json>& body) {
  auto addr = parseAccountAddress(accountAPI() + std::string(path));
  if (!addr) return noAnswer(addr.error().msg);
  httpHeaders h;
  h.set("Content-Type", "application/json");
  h.set(accountClientHeader, accountClientValue());
  if (!token.empty()) h.set("Authorization", "Bearer " + std::string(token));
  auto w = send(*addr, method, h, body ? dumpJSON(*body) : std::string());
  if (!w.body) return noAnswer(w.tooLarge ? accountTexts::unexpected : accountTexts::cantReach);
  return readAccountAnswer(std::move(*w.body));
}

result<json> accountPost(const std::string& path, const json& body, const std::string& token) {
  auto r = accountCall("POST", path, token, body);
  if (!r) return fail(r.err->msg);
  auto j = parseJSON(r.reply->raw);
  if (!j) return fail(accountTexts::unexpected);
  return std::move(*j);
}

std::vector<remoteCommand> parseRemoteCommands(std::string_view raw) {
  std::vector<remoteCommand> out;
  auto j = parseJSON(raw);
  if (!j || !j->is_object()) return out;
  auto it = j->find("commands");
  if (it == j->end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    remoteCommand rc;
    if (!typed(c, "id", json::value_t::string) || !typed(c, "kind", json::value_t::string)) continue;
    readString(c, "id", rc.id);
    readString(c, "kind", rc.kind);
    out.push_back(std::move(rc));
  }
  return out;
}

void supportCommandService::runRemoteCommands(App&, const std::string&, const std::vector<remoteCommand>& cmds) {
  size_t fresh = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : cmds)
      if (seen_.insert(c.id).second) fresh++;
  }
  if (fresh > 0) logf("support: %d commands not available on this PC yet", static_cast<int>(fresh));
}

accountLink::accountLink() : accountLink(needs{}) {}

accountLink::accountLink(needs n) : n_(std::move(n)) {
  if (!n_.streams) n_.streams = std::make_shared<heartbeatStreamSource>();
  if (!n_.support) n_.support = std::make_shared<supportCommandService>();
  if (!n_.tap) n_.tap = &errTap;
}

result<std::string> accountLink::signedIn(App& app, const accountReply& r) {
  // "ok" without a token would report a sign-in that did not happen.
  if (r.token.empty()) return fail(accountTexts::unexpected);
  storeSignIn(app, r);
  app.messageTasks().spawn([&app] { shareSignInOn(app); });
  return "Signed in as " + r.user.email;
}

void accountLink::shareSignIn(App& app) { shareSignInOn(app); }

result<void> accountLink::acceptHandoff(App& app, const std::string& sealedCode) {
  const Config cfg = app.snapshot().cfg;
  if (!cfg.accountToken.empty()) return {};
  auto code = unseal(cfg.pairKey, sealedCode);
  if (!code) return fail(accountTexts::badHandoff);
  app.messageTasks().spawn([&app, c = std::move(*code)] { redeemOn(app, c); });
  return {};
}

result<std::string> accountLink::uiSignIn(App& app, const actionValues& v) {
  const char* path = valueOf(v, "mode") == "register" ? accountPaths::registerUser : accountPaths::login;
  json body = json::object();
  body["email"] = valueOf(v, "email");
  body["password"] = valueOf(v, "password");
  auto r = accountCall("POST", path, "", body);
  if (!r) return fail(r.err->msg);
  return signedIn(app, *r.reply);
}

result<std::string> accountLink::uiReset(App&, const actionValues& v) {
  json body = json::object();
  body["email"] = valueOf(v, "email");
  auto r = accountCall("POST", accountPaths::resetRequest, "", body);
  if (!r) return fail(r.err->msg);
  return std::string(accountTexts::resetSent);
}

result<std::string> accountLink::uiResetConfirm(App& app, const actionValues& v) {
  json body = json::object();
  body["email"] = valueOf(v, "email");
  body["code"] = valueOf(v, "code");
  body["password"] = valueOf(v, "password");
  auto r = accountCall("POST", accountPaths::resetConfirm, "", body);
  if (!r) return fail(r.err->msg);
  return signedIn(app, *r.reply);
}

result<std::string> accountLink::uiSignOut(App& app) {
  std::string token;
  auto s = app.updateConfig([&token](Config& c) {
    token.swap(c.accountToken);
    c.accountEmail.clear();
  });
  if (!s) logf("account: save settings: %s", s.error().msg.c_str());
  // The local sign-in is gone whatever the service says.
  if (!token.empty()) (void)accountCall("POST", accountPaths::logout, token, json::object());
  return std::string(accountTexts::signedOut);
}

void accountLink::registerAccountUI(App& app, const postActionFn& post) {
  App* a = &app;
  post("/api/account/signin", [this, a](const actionValues& v) { return uiSignIn(*a, v); });
  post("/api/account/reset", [this, a](const actionValues& v) { return uiReset(*a, v); });
  post("/api/account/reset/confirm", [this, a](const actionValues& v) { return uiResetConfirm(*a, v); });
  post("/api/account/signout", [this, a](const actionValues&) { return uiSignOut(*a); });
}

void accountLink::heartbeatOnce(App& app) {
  const appSnapshot snap = app.snapshot();
  const std::string& token = snap.cfg.accountToken;
  const bool paired = snap.cfg.peer.has_value();
  const std::string peerName = paired ? snap.cfg.peer->name : std::string();
  const std::string& mode = snap.mode;
  if (token.empty()) return;

  streamCount streams = n_.streams->heartbeatStreams();
  long long cpu = 0;
  if (auto s = app.peerHandlers().device->sampleDeviceResources(); s && s->is_object()) {
    auto it = s->find("cpu");
    if (it != s->end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v) && std::fabs(v) < 1e9) cpu = std::llround(v);
    }
  }
  std::vector<reportedError> errors = n_.tap->take(heartbeatErrors);

  json body = json::object();
  body["connected"] = paired && mode != "offline";
  body["peer"] = peerName;
  body["streaming"] = streams.count;
  json apps = json::array();
  for (const auto& a : streams.apps) apps.push_back(a);
  body["apps"] = std::move(apps);
  body["cpu"] = cpu;
  body["version"] = agentVersion;
  if (!errors.empty()) {
    json list = json::array();
    for (const auto& e : errors) list.push_back(e);
    body["errors"] = std::move(list);
  }

  auto r = accountCall("POST", accountPaths::heartbeat, token, body);
  if (!r.reply) {
    // Lost on the way: the next report carries them. A refusal keeps them taken.
    if (!errors.empty()) n_.tap->putBack(errors);
    return;
  }
  auto cmds = parseRemoteCommands(r.reply->raw);
  if (!cmds.empty()) n_.support->runRemoteCommands(app, token, cmds);
}

void accountLink::heartbeatLoop(App& app, std::stop_token stop) {
  Clock& clock = app.clock();
  steadyTime next = clock.now() + heartbeatPeriod;
  while (!stop.stop_requested()) {
    heartbeatOnce(app);
    bool changed = stateChangeSignal().waitUntil(stop, next, clock);
    if (stop.stop_requested()) return;
    if (!changed) {
      next += heartbeatPeriod;
      if (auto now = clock.now(); next <= now) next = now + heartbeatPeriod;
    }
  }
}

void useAccountLink(appServices& s, const std::shared_ptr<accountLink>& link) {
  // The first report goes 5 s after the App starts.
  s.tasks.add(
      afterDelay(std::chrono::seconds(5), [link](App& a, std::stop_token stop) { link->heartbeatLoop(a, stop); }));
}

}  // namespace kv
