#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>

#include "base/asio.h"
#include "base/crypto.h"
#include "tests/support/fake_account.h"
#include "tests/support/test_cert.h"

namespace kv::test {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

httpResponse reply(int status, json j) { return httpResponse::jsonText(status, dumpJSON(j) + "\n"); }

httpResponse refusal(int status, const std::string& code, const std::string& error) {
  return reply(status, json{{"ok", false}, {"code", code}, {"error", error}});
}

httpResponse unauthorized() { return refusal(401, "unauthorized", "Sign in again."); }

std::string field(const json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string sixDigits() {
  std::string s;
  for (int i = 0; i < 6; i++) s.push_back(static_cast<char>('0' + randomBelow(10)));
  return s;
}

}  // namespace

// The https front: one connection at a time on its own thread, each request
// answered by the same code as the plain server's.
struct fakeAccount::tlsServer {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void stop() {
    if (stopping.exchange(true)) return;
    boost::system::error_code ec;
    tcp::socket s(ioc);
    s.connect(acc.local_endpoint(), ec);  // wakes the blocking accept
    if (thread.joinable()) thread.join();
    acc.close(ec);
  }
};

fakeAccount::fakeAccount() : fakeAccount(options{}) {}

fakeAccount::fakeAccount(options o) : opt_(o) {
  if (opt_.tls) {
    {
      auto c = makeTestCert();
      certPem_ = c.certPem;
      keyPem_ = c.keyPem;
    }
    tls_ = std::make_unique<tlsServer>();
    tls_->ctx.use_certificate_chain(asio::buffer(certPem_));
    tls_->ctx.use_private_key(asio::buffer(keyPem_), ssl::context::pem);
    port_ = tls_->acc.local_endpoint().port();
    tls_->thread = std::thread([this] { tlsLoop(); });
    return;
  }
  httpServer::options so;
  so.bindAddr = "127.0.0.1";
  srv_ = std::make_unique<httpServer>(so);
  httpRouteOptions big;
  big.maxBody = 4 << 20;
  srv_->handle(
      "/", [this](httpRequest& r, httpExchange&) { return answer(r); }, big);
  if (!srv_->listen()) throw std::runtime_error("fake account service: cannot listen");
  port_ = srv_->port();
  thread_ = std::jthread([this](std::stop_token st) { (void)srv_->serve(st); });
}

fakeAccount::~fakeAccount() {
  stop();
  // Its connections' handlers use the state below: wait for them first.
  srv_.reset();
}

void fakeAccount::stop() {
  if (tls_) tls_->stop();
  if (srv_) srv_->stop();
  thread_ = {};
}

std::string fakeAccount::base() const {
  return std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void fakeAccount::tlsLoop() {
  tlsServer& t = *tls_;
  while (!t.stopping) {
    tcp::socket sock(t.ioc);
    boost::system::error_code ec;
    t.acc.accept(sock, ec);
    if (ec || t.stopping) return;
    beast::ssl_stream<tcp::socket> s(std::move(sock), t.ctx);
    s.handshake(ssl::stream_base::server, ec);
    if (ec) continue;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> in;
    bhttp::read(s, buf, in, ec);
    if (ec) continue;
    httpRequest r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    auto q = r.target.find('?');
    r.path = urlDecode(r.target.substr(0, q), false);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    for (auto& f : in) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(in.body());
    r.remoteIP = "127.0.0.1";
    httpResponse a = answer(r);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
    for (auto& [k, v] : a.headers.all()) res.set(k, v);
    res.body() = a.body;
    res.keep_alive(false);
    res.prepare_payload();
    bhttp::write(s, res, ec);
    s.shutdown(ec);
  }
}

void fakeAccount::addUser(const std::string& email, const std::string& password) {
  std::lock_guard lk(mu_);
  passwords_[email] = password;
}

std::string fakeAccount::newToken(const std::string& email) {
  std::string t = "tok-" + randHex(16);
  tokens_[t] = email;
  return t;
}

std::string fakeAccount::signInElsewhere(const std::string& email) {
  std::lock_guard lk(mu_);
  return newToken(email);
}

bool fakeAccount::tokenValid(const std::string& token) const {
  std::lock_guard lk(mu_);
  return tokens_.count(token) > 0;
}

std::string fakeAccount::emailOf(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  return it == tokens_.end() ? std::string() : it->second;
}

std::string fakeAccount::resetCode(const std::string& email) const {
  std::lock_guard lk(mu_);
  auto it = resets_.find(email);
  return it == resets_.end() ? std::string() : it->second;
}

std::string fakeAccount::handoffCode(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return "";
  std::string code = "ho-" + randHex(12);
  handoffs_[code] = it->second;
  return code;
}

std::string fakeAccount::redeem(const std::string& code) {
  std::lock_guard lk(mu_);
  auto it = handoffs_.find(code);
  if (it == handoffs_.end()) return "";
  std::string email = it->second;
  handoffs_.erase(it);
  return newToken(email);
}

void fakeAccount::setCommands(json commands) {
  std::lock_guard lk(mu_);
  commands_ = std::move(commands);
}

void fakeAccount::setHeartbeatOK(bool ok) {
  std::lock_guard lk(mu_);
  heartbeatOK_ = ok;
}

void fakeAccount::answerRaw(const std::string& path, rawHandler h) {
  std::lock_guard lk(mu_);
  raw_[path] = std::move(h);
}

void fakeAccount::clearRaw(const std::string& path) {
  std::lock_guard lk(mu_);
  raw_.erase(path);
}

std::vector<fakeAccount::request> fakeAccount::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<fakeAccount::request> fakeAccount::requestsTo(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<request> out;
  for (const auto& r : seen_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<fakeAccount::request> fakeAccount::waitFor(const std::string& path, size_t n,
                                                       std::chrono::milliseconds timeout) const {
  auto count = [&] {
    size_t c = 0;
    for (const auto& r : seen_) c += r.path == path;
    return c;
  };
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return count() >= n; });
  }
  return requestsTo(path);
}

std::string fakeAccount::tokenOf(const httpRequest& r) const {
  std::string a = r.headers.get("Authorization");
  if (!a.starts_with("Bearer ")) return "";
  return a.substr(7);
}

httpResponse fakeAccount::answer(const httpRequest& r) {
  request seen{r.method, r.path, r.body, r.headers, json()};
  if (auto j = parseJSON(r.body)) seen.value = *j;
  json body = seen.value;
  rawHandler raw;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(seen));
    if (auto it = raw_.find(r.path); it != raw_.end()) raw = it->second;
  }
  cv_.notify_all();
  if (raw) return raw(r);
  std::lock_guard lk(mu_);
  return serve(r, body);
}

// Called with mu_ held.
httpResponse fakeAccount::serve(const httpRequest& r, const json& body) {
  if (r.method != "POST") return refusal(405, "method", "Use POST.");
  const std::string& p = r.path;
  std::string email = field(body, "email");

  if (p == "/v1/auth/login") {
    auto it = passwords_.find(email);
    if (it == passwords_.end() || it->second != field(body, "password"))
      return refusal(401, "bad_credentials", "Wrong e-mail address or password.");
    return reply(200, json{{"ok", true}, {"token", newToken(email)}, {"user", {{"email", email}}}});
  }
  if (p == "/v1/auth/register") {
    if (email.empty() || field(body, "password").empty())
      return refusal(400, "invalid", "Enter an e-mail address and a password.");
    if (passwords_.count(email)) return refusal(409, "exists", "An account with that address exists already.");
    passwords_[email] = field(body, "password");
    return reply(200, json{{"ok", true}, {"token", newToken(email)}, {"user", {{"email", email}}}});
  }
  if (p == "/v1/auth/reset/request") {
    if (passwords_.count(email)) resets_[email] = sixDigits();
    return reply(200, json{{"ok", true}});
  }
  if (p == "/v1/auth/reset/confirm") {
    auto it = resets_.find(email);
    if (it == resets_.end() || it->second != field(body, "code"))
      return refusal(400, "bad_code", "That code is not right.");
    resets_.erase(it);
    passwords_[email] = field(body, "password");
    return reply(200, json{{"ok", true}, {"token", newToken(email)}, {"user", {{"email", email}}}});
  }
  if (p == "/v1/auth/redeem") {
    auto it = handoffs_.find(field(body, "code"));
    if (it == handoffs_.end()) return refusal(400, "bad_code", "That code has expired or was used.");
    std::string who = it->second;
    handoffs_.erase(it);
    return reply(200, json{{"ok", true}, {"token", newToken(who)}, {"user", {{"email", who}}}});
  }

  // The rest needs a token.
  std::string token = tokenOf(r);
  auto acct = tokens_.find(token);
  if (acct == tokens_.end()) return unauthorized();
  std::string owner = acct->second;

  if (p == "/v1/auth/logout") {
    tokens_.erase(acct);
    return reply(200, json{{"ok", true}});
  }
  if (p == "/v1/auth/handoff") {
    std::string code = "ho-" + randHex(12);
    handoffs_[code] = owner;
    return reply(200, json{{"ok", true}, {"code", code}});
  }
  if (p == "/v1/heartbeat") {
    json a{{"ok", heartbeatOK_}};
    if (!heartbeatOK_) a["error"] = "Heartbeats are paused.";
    a["commands"] = commands_;
    return reply(heartbeatOK_ ? 200 : 503, a);
  }
  if (p.starts_with("/v1/device/commands/") && p.ends_with("/result")) return reply(200, json{{"ok", true}});
  if (p == "/v1/pair/offer") {
    std::string device = "dev-" + token.substr(4, 8);
    json mine = json::object();
    mine["device"] = device;
    for (const char* k : {"code", "name", "os", "port", "addrs"})
      if (body.is_object() && body.contains(k)) mine[k] = body[k];
    offers_[device] = offer{owner, mine};
    json list = json::array();
    for (const auto& [d, o] : offers_)
      if (d != device && o.email == owner) list.push_back(o.value);
    return reply(200, json{{"ok", true}, {"offers", list}});
  }
  return refusal(404, "not_found", "Not found.");
}

}  // namespace kv::test
