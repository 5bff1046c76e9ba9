#include "tests/support/fake_mac.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/env.h"
#include "core/app.h"
#include "core/sign.h"
#include "tests/support/fake_drives.h"
#include "tests/support/app_access.h"

namespace kv::test {

namespace {

std::string sealKeyOf(std::string_view label, std::string_view key) {
  std::string m(label);
  m += key;
  return sha256Raw(m);
}

bool within(long long ts, long long now, long long w, bool inclusive) {
  __int128 d = static_cast<__int128>(ts) - now;
  if (d < 0) d = -d;
  return inclusive ? d <= w : d < w;
}

long long readTS(const std::string& s) {
  try {
    size_t n = 0;
    long long v = std::stoll(s, &n, 10);
    return n == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

fakeMac::fakeMac() : fakeMac(options{}) {}

fakeMac::fakeMac(options o) : opt_(std::move(o)) {
  self_.id = opt_.id;
  self_.name = opt_.name;
  self_.os = "darwin";
  self_.user = opt_.user;
  httpServer::options so;
  so.bindAddr = "127.0.0.1";
  srv_ = std::make_unique<httpServer>(so);
  srv_->handle("/v1/hello", [this](httpRequest&, httpExchange&) {
    json j{{"app", "tesmora"}, {"id", opt_.id}, {"name", opt_.name}, {"os", "darwin"}, {"pairing", false}};
    return httpResponse::jsonText(200, dumpJSON(j) + "\n");
  });
  httpRouteOptions big;
  big.maxBody = 64 << 20;
  srv_->handle(
      "/v1/info", [this](httpRequest& r, httpExchange&) { return serveInfo(r); }, big);
  srv_->handle(
      "/v1/msg/", [this](httpRequest& r, httpExchange&) { return serveMsg(r); }, big);
  srv_->handle(
      "/v1/clipimg", [this](httpRequest& r, httpExchange&) { return servePicture(r); }, big);
  httpRouteOptions deferred;
  deferred.deferBody = true;
  srv_->handle(
      "/v1/stream",
      [this](httpRequest& r, httpExchange& x) {
        httpHandler h;
        {
          std::lock_guard lk(mu_);
          h = stream_;
        }
        return h ? h(r, x) : httpResponse::text(404, "404 page not found");
      },
      deferred);
  if (!srv_->listen()) throw std::runtime_error("fake Mac: cannot listen");
  port_ = srv_->port();
  self_.port = port_;
  thread_ = std::jthread([this](std::stop_token st) { (void)srv_->serve(st); });
}

fakeMac::~fakeMac() {
  srv_->stop();
  thread_ = {};
  // Its connections' handlers use the state below: wait for them first.
  srv_.reset();
}

Peer fakeMac::asPeer() const {
  Peer p;
  p.id = opt_.id;
  p.name = opt_.name;
  p.os = "darwin";
  p.user = opt_.user;
  p.port = port_;
  p.hosts = {"127.0.0.1"};
  return p;
}

void fakeMac::pair(Config& c) const {
  c.peer = asPeer();
  c.pairKey = opt_.pairKey;
}

std::string fakeMac::sign(std::string_view text) const { return hmacSha256Hex(opt_.pairKey, text); }

std::string fakeMac::msgSig(std::string_view kind, std::string_view ts, std::string_view body) const {
  std::string t(labels::msg);
  t += kind;
  t += "|";
  t += ts;
  t += "|";
  t += sha256Hex(body);
  return sign(t);
}

std::string fakeMac::seal(std::string_view text) const {
  return base64Encode(aesGcmSealRaw(sealKeyOf(labels::sealKey, opt_.pairKey), text));
}

std::optional<std::string> fakeMac::unseal(std::string_view text) const {
  auto raw = base64Decode(text);
  if (!raw || raw->size() < 12) return std::nullopt;
  auto p = aesGcmOpenRaw(sealKeyOf(labels::sealKey, opt_.pairKey), *raw);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<std::pair<std::string, std::string>> fakeMac::openCred(std::string_view text) const {
  auto raw = base64Decode(text);
  if (!raw) return std::nullopt;
  auto p = aesGcmOpenRaw(sealKeyOf(labels::credKey, opt_.pairKey), *raw);
  if (!p) return std::nullopt;
  auto nl = p->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return std::pair{p->substr(0, nl), p->substr(nl + 1)};
}

bool fakeMac::validMsg(std::string_view kind, std::string_view ts, std::string_view sig, std::string_view body) const {
  if (!within(readTS(std::string(ts)), now(), 600, false)) return false;
  return constantTimeEqual(sig, msgSig(kind, ts, body));
}

std::string fakeMac::sealBytes(std::string_view bytes) const {
  return aesGcmSealRaw(sealKeyOf(labels::sealKey, opt_.pairKey), bytes);
}

std::optional<std::string> fakeMac::unsealBytes(std::string_view sealed) const {
  auto p = aesGcmOpenRaw(sealKeyOf(labels::sealKey, opt_.pairKey), sealed);
  if (!p) return std::nullopt;
  return *p;
}

std::vector<fakeMac::pictureCall> fakeMac::pictures() const {
  std::lock_guard lk(mu_);
  return pictures_;
}

std::vector<fakeMac::pictureCall> fakeMac::waitPictures(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return pictures_.size() >= n; });
  return pictures_;
}

void fakeMac::answerPictures(int status, std::string text) {
  std::lock_guard lk(mu_);
  pictureStatus_ = status;
  pictureText_ = std::move(text);
}

httpResponse fakeMac::servePicture(httpRequest& req) {
  pictureCall p;
  bool signedRight = req.method == "POST" &&
                     validMsg(labels::clipImage, req.headers.get("X-TQ-TS"), req.headers.get("X-TQ-Sig"), req.body);
  if (signedRight)
    if (auto png = unsealBytes(req.body)) {
      p.valid = true;
      p.png = std::move(*png);
    }
  std::lock_guard lk(mu_);
  pictures_.push_back(p);
  cv_.notify_all();
  if (!p.valid) return httpResponse::text(401, "unauthorized");
  if (pictureStatus_ != 200) return httpResponse::text(pictureStatus_, pictureText_);
  return httpResponse::jsonText(200, "{\"ok\":true}\n");
}

void fakeMac::serveStream(httpHandler h) {
  std::lock_guard lk(mu_);
  stream_ = std::move(h);
}

void fakeMac::onMsg(const std::string& kind, msgHandler h) {
  std::lock_guard lk(mu_);
  handlers_[kind] = std::move(h);
}

std::vector<fakeMac::message> fakeMac::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<fakeMac::message> fakeMac::waitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
  return received_;
}

void fakeMac::queue(const std::string& kind, const json& value, std::optional<long long> ts) {
  std::string body = dumpJSON(value);
  std::string t = std::to_string(ts ? *ts : nextSignTime());
  std::lock_guard lk(mu_);
  outbox_.push_back(peerMsg{kind, t, msgSig(kind, t, body), base64Encode(body)});
}

std::vector<peerMsg> fakeMac::takeQueued() {
  std::lock_guard lk(mu_);
  std::vector<peerMsg> out;
  out.swap(outbox_);
  return out;
}

infoResp fakeMac::self() const {
  std::lock_guard lk(mu_);
  return self_;
}

void fakeMac::setSelf(infoResp r) {
  std::lock_guard lk(mu_);
  self_ = std::move(r);
}

void fakeMac::refuseInfoPost(bool on) {
  std::lock_guard lk(mu_);
  refusePost_ = on;
}

std::vector<fakeMac::infoCall> fakeMac::infoCalls() const {
  std::lock_guard lk(mu_);
  return infoCalls_;
}

httpResponse fakeMac::serveInfo(httpRequest& req) {
  std::string ts = req.headers.get("X-TQ-TS");
  std::string text = std::string(labels::info) + ts;
  if (req.method == "POST") text += "|" + sha256Hex(req.body);
  bool ok = within(readTS(ts), now(), 600, true) && constantTimeEqual(req.headers.get("X-TQ-Sig"), sign(text));
  std::lock_guard lk(mu_);
  infoCalls_.push_back({req.method, req.body, ok});
  if (!ok || (req.method == "POST" && refusePost_)) return httpResponse::text(401, "unauthorized");
  infoResp r = self_;
  r.ts = now();
  r.msgs.swap(outbox_);
  json j = r;
  return httpResponse::jsonText(200, dumpJSON(j) + "\n");
}

httpResponse fakeMac::serveMsg(httpRequest& req) {
  message m;
  m.kind = req.path.substr(std::string("/v1/msg/").size());
  m.ts = req.headers.get("X-TQ-TS");
  m.sig = req.headers.get("X-TQ-Sig");
  m.body = req.body;
  m.valid = req.method == "POST" && validMsg(m.kind, m.ts, m.sig, m.body);
  auto parsed = parseJSON(m.body);
  m.values = parsed ? *parsed : json();
  msgHandler h;
  {
    std::lock_guard lk(mu_);
    received_.push_back(m);
    if (auto it = handlers_.find(m.kind); it != handlers_.end())
      h = it->second;
    else if (auto d = handlers_.find(""); d != handlers_.end())
      h = d->second;
  }
  cv_.notify_all();
  if (!m.valid) return httpResponse::text(401, "unauthorized");
  if (h) return h(m.kind, m.values);
  if (m.kind == "deviceResources") {
    // As the Mac answers the PC: its own sample, sealed.
    json sample{{"cpu", 7.5}, {"memory", 41.0}, {"processes", json::array()}, {"host", "Studio.local"}};
    return httpResponse::jsonText(200, dumpJSON(json{{"value", seal(dumpJSON(sample))}}) + "\n");
  }
  return httpResponse::jsonText(200, "{\"ok\":true}\n");
}

result<httpClientResponse> fakeMac::send(uint16_t pcPort, const call& c) const {
  httpClientRequest r;
  r.method = c.method;
  r.url = "http://127.0.0.1:" + std::to_string(pcPort) + c.path;
  r.body = c.body;
  // Generous: only a hung agent should hit it (the test programs end a test at 120 s).
  r.timeout = std::chrono::seconds(60);
  if (c.ts) r.headers.set("X-TQ-TS", *c.ts);
  if (c.sig) r.headers.set("X-TQ-Sig", *c.sig);
  for (auto& [k, v] : c.headers) r.headers.set(k, v);
  return httpDo(r);
}

result<httpClientResponse> fakeMac::info(uint16_t pcPort, const std::string& method, const std::string& body,
                                         std::optional<long long> ts) const {
  call c;
  c.method = method;
  c.path = "/v1/info";
  c.body = body;
  c.ts = std::to_string(ts ? *ts : now());
  std::string text = std::string(labels::info) + *c.ts;
  if (method == "POST") text += "|" + sha256Hex(body);
  c.sig = sign(text);
  return send(pcPort, c);
}

result<httpClientResponse> fakeMac::msg(uint16_t pcPort, const std::string& kind, const std::string& body,
                                        std::optional<long long> ts) const {
  call c;
  c.method = "POST";
  c.path = "/v1/msg/" + kind;
  c.body = body;
  c.ts = std::to_string(ts ? *ts : nextSignTime());
  c.sig = msgSig(kind, *c.ts, body);
  return send(pcPort, c);
}

runningAgent::runningAgent(Clock& clock, const fakeMac* mac, peerServices handlers) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-peer-" + randHex(6));
  std::filesystem::create_directories(dir);
  home_ = dir.string();
  setEnv("TESMORA_HOME", home_);
  Config c;
  c.deviceId = "pc00112233445566";
  c.deviceName = "Desk";
  if (mac) mac->pair(c);
  appServices s = defaultServices(clock, std::make_shared<systemAppNetwork>());
  drv_ = std::make_shared<fakeDrives>();
  s.drv = drv_;
  s.tasks = {};
  app_ = newApp(std::move(c), 0, 0, std::move(s), std::move(handlers));
  App* a = app_.get();
  server_ = std::jthread([a](std::stop_token st) { a->servePeer(st); });
  // Bounded by the clock, not by a number of polls, and generously.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (port_ == 0 && std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lk(inside(*a).mu);
      port_ = static_cast<uint16_t>(inside(*a).port);
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (port_ == 0) throw std::runtime_error("agent: peer server did not start");
}

runningAgent::~runningAgent() {
  server_.request_stop();
  server_ = {};
  app_.reset();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

void stopAgentWhileTimeMoves(std::unique_ptr<runningAgent>& agent, fakeClock& clock) {
  if (!agent) return;
  std::atomic<bool> stop{false};
  std::jthread tick([&] {
    while (!stop) {
      clock.advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  agent.reset();
  stop = true;
}

result<httpClientResponse> fakeMac::clipImage(uint16_t pcPort, std::string_view png,
                                              std::optional<long long> ts) const {
  call c;
  c.method = "POST";
  c.path = "/v1/clipimg";
  c.body = sealBytes(png);
  c.ts = std::to_string(ts ? *ts : nextSignTime());
  c.sig = msgSig(labels::clipImage, *c.ts, c.body);
  return send(pcPort, c);
}

}  // namespace kv::test
