// Pairing over the wire between the running agent and a Mac built here from
// the wire format (its keys and signatures from the crypto primitives, not
// the agent's helpers).
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "core/app.h"
#include "tests/support/fake_drives.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using test::fakeMac;
using test::runningAgent;

const std::string pcId = "pc00112233445566";
const std::string macId = "mac0123456789abc";

std::string macCodeKey(const std::string& code) { return sha256Hex("tesmora-code-v1|" + code); }
std::string macPairKey(const std::string& code, const std::string& responder, const std::string& joiner) {
  return sha256Hex("tesmora-pair-v1|" + code + "|" + responder + "|" + joiner);
}

// The Mac's own self-description as it sends it when it joins.
std::string macJoinBody(long long ts, int port, const std::string& id = macId) {
  json j = {{"id", id},     {"name", "Studio"},       {"os", "darwin"},    {"user", "anna"},
            {"port", port}, {"addrs", {"127.0.0.1"}}, {"shares", nullptr}, {"ts", ts}};
  return j.dump();
}

result<httpClientResponse> postPair(uint16_t pcPort, const std::string& body, const std::string& sig) {
  httpClientRequest rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(pcPort) + "/v1/pair";
  rq.body = body;
  rq.headers.set("X-TQ-Sig", sig);
  rq.timeout = std::chrono::seconds(10);
  return httpDo(rq);
}

TEST(PairWire, TheMacTypesTheCodeShownOnThePC) {
  runningAgent pc(systemClock());
  std::string code = pc.app().startPairCode();
  long long now = systemClock().unixSeconds();

  // The Mac that will answer /v1/info once paired; its key is derived here.
  fakeMac mac(fakeMac::with(systemClock(), macPairKey(code, pcId, macId)));
  std::string body = macJoinBody(now, mac.port());
  auto res = postPair(pc.port(), body, hmacSha256Hex(macCodeKey(code), body));
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->headers.get("X-TQ-Sig"), hmacSha256Hex(macCodeKey(code), res->body));
  auto answer = parseJSON(res->body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["id"], pcId);
  EXPECT_FALSE(answer->contains("cred"));

  {
    std::lock_guard lk(inside(pc.app()).mu);
    EXPECT_EQ(inside(pc.app()).cfg.pairKey, macPairKey(code, pcId, macId));
    ASSERT_TRUE(inside(pc.app()).cfg.peer.has_value());
    EXPECT_EQ(inside(pc.app()).cfg.peer->hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(inside(pc.app()).pairCode, "");
  }
  // Both sides now sign with the same key: the Mac reads the PC's state, and
  // the PC's next pass finds the Mac.
  auto info = mac.info(pc.port(), "GET");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, 200);
  pc.app().reconcile();
  std::lock_guard lk(inside(pc.app()).mu);
  EXPECT_EQ(inside(pc.app()).mode, "lan");
  EXPECT_EQ(inside(pc.app()).addr, "127.0.0.1");
  EXPECT_EQ(inside(pc.app()).probeErr, "");
}

TEST(PairWire, RefusalsOnTheWire) {
  runningAgent pc(systemClock());
  std::string code = pc.app().startPairCode();
  long long now = systemClock().unixSeconds();
  auto send = [&](const std::string& body, const std::string& key) {
    auto r = postPair(pc.port(), body, hmacSha256Hex(key, body));
    EXPECT_TRUE(r.has_value());
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_EQ(send(macJoinBody(now - 660, 47800), macCodeKey(code)), "401 clock skew\n");
  EXPECT_EQ(send(macJoinBody(now, 47800, pcId), macCodeKey(code)), "400 self\n");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(macJoinBody(now, 47800), macCodeKey("WRONGCDE")), "401 bad code\n");
  EXPECT_EQ(send(macJoinBody(now, 47800), macCodeKey(code)), "403 not pairing\n");
}

// A Mac that shows a code: it greets with "pairing" true and answers /v1/pair.
class macShowingCode {
 public:
  macShowingCode(std::string code, bool forgeAnswer = false) : code_(std::move(code)) {
    httpServer::options o;
    o.bindAddr = "127.0.0.1";
    srv_ = std::make_unique<httpServer>(o);
    srv_->handle("/v1/hello", [](httpRequest&, httpExchange&) {
      json j{{"app", "tesmora"}, {"id", macId}, {"name", "Studio"}, {"os", "darwin"}, {"pairing", true}};
      return httpResponse::jsonText(200, j.dump());
    });
    srv_->handle("/v1/pair", [this, forgeAnswer](httpRequest& req, httpExchange&) {
      std::string key = macCodeKey(code_);
      if (req.headers.get("X-TQ-Sig") != hmacSha256Hex(key, req.body)) return httpResponse::text(401, "bad code");
      {
        std::lock_guard lk(mu_);
        joiner_ = parseJSON(req.body).value_or(json());
      }
      json me = {{"id", macId},
                 {"name", "Studio"},
                 {"os", "darwin"},
                 {"user", "anna"},
                 {"port", 47800},
                 {"addrs", {"192.168.1.9", "127.0.0.1"}},
                 {"shares", {{{"name", "Work"}, {"path", "/Users/anna/Work"}, {"label", "Work"}}}},
                 {"ts", systemClock().unixSeconds()}};
      httpResponse res = httpResponse::jsonText(200, me.dump());
      res.headers.set("X-TQ-Sig", hmacSha256Hex(forgeAnswer ? macCodeKey("ZZZZZZZZ") : key, res.body));
      return res;
    });
    EXPECT_TRUE(srv_->listen().has_value());
    thread_ = std::jthread([this](std::stop_token st) { (void)srv_->serve(st); });
  }
  ~macShowingCode() {
    srv_->stop();
    thread_ = {};
    srv_.reset();  // its handlers use joiner_
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(srv_->port()); }
  json joiner() {
    std::lock_guard lk(mu_);
    return joiner_;
  }

 private:
  std::string code_;
  std::unique_ptr<httpServer> srv_;
  std::jthread thread_;
  std::mutex mu_;
  json joiner_;
};

TEST(PairWire, ThePCTypesTheCodeShownOnTheMac) {
  runningAgent pc(systemClock());
  macShowingCode mac("QRST6789");
  ASSERT_TRUE(pc.app().joinPair("qrst-6789", mac.addr()).has_value());
  json j = mac.joiner();
  EXPECT_EQ(j["id"], pcId);
  EXPECT_TRUE(j["shares"].is_null());
  EXPECT_FALSE(j.contains("cred"));

  std::lock_guard lk(inside(pc.app()).mu);
  EXPECT_EQ(inside(pc.app()).cfg.pairKey, macPairKey("QRST6789", macId, pcId));
  ASSERT_TRUE(inside(pc.app()).cfg.peer.has_value());
  const Peer& p = *inside(pc.app()).cfg.peer;
  EXPECT_EQ(p.id, macId);
  EXPECT_EQ(p.hosts, (std::vector<std::string>{"127.0.0.1", "192.168.1.9"}));
  EXPECT_EQ(std::to_string(p.port), mac.addr().substr(mac.addr().rfind(':') + 1));
  ASSERT_EQ(p.shares.size(), 1u);
  EXPECT_EQ(p.shares[0].name, "Work");
}

TEST(PairWire, TheJoinStopsAtAWrongCodeOrAForgedAnswer) {
  runningAgent pc(systemClock());
  {
    macShowingCode mac("QRST6789");
    auto r = pc.app().joinPair("QRST6780", mac.addr());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Incorrect code");
  }
  {
    macShowingCode mac("QRST6789", true);
    auto r = pc.app().joinPair("QRST6789", mac.addr());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "The other computer couldn’t verify the code");
  }
  std::lock_guard lk(inside(pc.app()).mu);
  EXPECT_FALSE(inside(pc.app()).cfg.peer.has_value());
  EXPECT_EQ(inside(pc.app()).cfg.pairKey, "");
}

}  // namespace
}  // namespace kv
