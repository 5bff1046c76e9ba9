#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pair.h"
#include "core/sign.h"
#include "tests/core/app_rig.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using rig::appRig;

class bodyExchange final : public httpExchange {
 public:
  explicit bodyExchange(std::string b) : body_(std::move(b)) {}
  std::unique_ptr<netConn> takeOver() override { return nullptr; }
  result<std::string> readBody(size_t max) override {
    if (body_.size() > max) return fail("http: request body too large");
    return body_;
  }

 private:
  std::string body_;
};

infoResp joinerInfo(const std::string& id, long long ts) {
  infoResp j;
  j.id = id;
  j.name = "Studio";
  j.os = "darwin";
  j.user = "anna";
  j.port = 47900;
  j.addrs = {"192.168.1.9"};
  j.ts = ts;
  return j;
}

struct pairCall {
  int status;
  std::string body, sig;
};

pairCall postPair(App& app, const std::string& code, const std::string& body, const std::string& from = "192.168.1.9",
                  const std::string& method = "POST") {
  httpRequest req;
  req.method = method;
  req.path = "/v1/pair";
  req.remoteIP = from;
  req.headers.set("X-TQ-Sig", sign(codeKey(code), body));
  bodyExchange ex(body);
  auto res = app.hPair(req, ex);
  return {res.status, res.body, res.headers.get("X-TQ-Sig")};
}

TEST(PairCode, FreshCodesUseTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    auto c = newPairCode();
    ASSERT_EQ(c.size(), 8u);
    for (char ch : c) EXPECT_NE(pairAlphabet.find(ch), std::string_view::npos) << c;
  }
  EXPECT_NE(newPairCode(), newPairCode());
}

TEST(PairCode, Normalise) {
  EXPECT_EQ(normalizeCode("abcd-2345"), "ABCD2345");
  EXPECT_EQ(normalizeCode(" ab cd 23 45 "), "ABCD2345");
  EXPECT_EQ(normalizeCode("äbc/d2345"), "BCD2345");
}

TEST(PairCode, KeysBothComputersDerive) {
  // Pinned values: the other computer derives the same texts.
  EXPECT_EQ(codeKey("ABCD2345"), "293da7b98be660bdc407ec4ebc4811398dff36569e06774faa4279646716826c");
  EXPECT_EQ(pairKeyFor("ABCD2345", "pc00112233445566", "mac0123456789abc"),
            "b2fae20b170845b652f4e7e351e8d0fd8f69383228ab3ab3cb4f9d02f754ee82");
}

TEST(PairCode, JoinAddresses) {
  struct {
    const char* in;
    std::string host;
    int port;
  } cases[] = {
      {"192.168.1.9:47900", "192.168.1.9", 47900},
      {"192.168.1.9", "192.168.1.9", 47800},
      {"192.168.1.9:abc", "192.168.1.9", 47800},
      {"[fe80::1]:47900", "fe80::1", 47900},
      {"fe80::1", "fe80::1", 47800},
      {"studio.local:1", "studio.local", 1},
  };
  for (const auto& c : cases) {
    auto got = parseJoinAddress(c.in, 47800);
    EXPECT_EQ(got.host, c.host) << c.in;
    EXPECT_EQ(got.port, c.port) << c.in;
  }
}

TEST(PairRespond, RefusalsBeforeTheCode) {
  appRig r;
  long long now = r.clock.unixSeconds();
  std::string body = encodeInfo(joinerInfo(rig::macId, now));
  EXPECT_EQ(postPair(*r.app, "ABCD2345", body, "192.168.1.9", "GET").status, 405);
  auto p = postPair(*r.app, "ABCD2345", body);
  EXPECT_EQ(p.status, 403);
  EXPECT_EQ(p.body, "not pairing\n");

  std::string code = r.app->startPairCode();
  r.clock.advance(600s);  // expired
  EXPECT_EQ(postPair(*r.app, code, body).status, 403);
}

TEST(PairRespond, TenBadSignaturesEndTheCode) {
  appRig r;
  std::string code = r.app->startPairCode();
  std::string body = encodeInfo(joinerInfo(rig::macId, r.clock.unixSeconds()));
  for (int i = 1; i <= 9; ++i) {
    auto p = postPair(*r.app, "ZZZZZZZZ", body);
    EXPECT_EQ(p.status, 401);
    EXPECT_EQ(p.body, "bad code\n");
  }
  EXPECT_EQ(r.locked([](App& a) { return inside(a).pairCode; }), code);
  EXPECT_EQ(postPair(*r.app, "ZZZZZZZZ", body).status, 401);
  EXPECT_EQ(postPair(*r.app, code, body).status, 403);  // even the right code now
}

TEST(PairRespond, BadBodiesSkewAndSelf) {
  appRig r;
  std::string code = r.app->startPairCode();
  long long now = r.clock.unixSeconds();
  struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", 400, "bad request\n"},
      {encodeInfo(joinerInfo("", now)), 400, "bad request\n"},
      {encodeInfo(joinerInfo(rig::macId, now - 660)), 401, "clock skew\n"},
      {encodeInfo(joinerInfo(rig::macId, now + 601)), 401, "clock skew\n"},
      {encodeInfo(joinerInfo("pc00112233445566", now)), 400, "self\n"},
  };
  for (const auto& c : cases) {
    auto p = postPair(*r.app, code, c.body);
    EXPECT_EQ(p.status, c.status) << c.body;
    EXPECT_EQ(p.body, c.text) << c.body;
  }
  // None of them counted as a bad code, and the code is still on offer.
  EXPECT_EQ(r.locked([](App& a) { return inside(a).pairFails; }), 0);
  EXPECT_EQ(r.locked([](App& a) { return inside(a).pairCode; }), code);
}

TEST(PairRespond, PairsTheJoiner) {
  auto old = rig::macPeer({"10.0.0.5"});
  old.id = "old-mac";
  old.shares = {{"Old", "/", "Old"}};
  appRig r(old);
  r.drv->addMount({"10.0.0.5", "Old", "Y:"});
  r.locked([](App& a) {
    inside(a).cfg.loginUser = "someone";
    inside(a).authFailed = true;
    inside(a).failedWith = std::string("u\0p", 3);
    return 0;
  });
  std::string code = r.app->startPairCode();
  auto j = joinerInfo(rig::macId, r.clock.unixSeconds() - 600);  // exactly 600 s passes
  j.addrs.clear();
  for (int i = 1; i <= 12; ++i) j.addrs.push_back("10.1.0." + std::to_string(i));
  inside(*r.app).kick.tryTake();

  auto p = postPair(*r.app, code, encodeInfo(j), "::ffff:192.168.1.44");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.sig, sign(codeKey(code), p.body));
  auto answer = decodeInfo(p.body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, "pc00112233445566");
  EXPECT_EQ(answer->cred, "");

  auto peer = r.peer();
  EXPECT_EQ(peer.id, rig::macId);
  EXPECT_EQ(peer.port, 47900);
  ASSERT_EQ(peer.hosts.size(), 8u);
  EXPECT_EQ(peer.hosts[0], "192.168.1.44");
  EXPECT_EQ(peer.hosts[7], "10.1.0.7");
  EXPECT_TRUE(peer.shares.empty());
  r.locked([&](App& a) {
    EXPECT_EQ(inside(a).cfg.pairKey, pairKeyFor(code, "pc00112233445566", rig::macId));
    EXPECT_EQ(inside(a).cfg.loginUser, "");
    EXPECT_EQ(inside(a).pairCode, "");
    EXPECT_FALSE(inside(a).authFailed);
    EXPECT_EQ(inside(a).failedWith, "");
    return 0;
  });
  EXPECT_TRUE(inside(*r.app).kick.tryTake());
  auto un = r.drv->callsOf("unmount");
  ASSERT_EQ(un.size(), 1u);  // the earlier Mac's drive, by force
  EXPECT_EQ(un[0].drive, "Y:");
  EXPECT_TRUE(un[0].force);
}

TEST(PairRespond, TheFastLinkBridgeIsNotTheMacsAddress) {
  appRig r;
  std::string code = r.app->startPairCode();
  auto p = postPair(*r.app, code, encodeInfo(joinerInfo(rig::macId, r.clock.unixSeconds())), "127.0.0.1");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(r.peer().hosts, std::vector<std::string>{"192.168.1.9"});
}

TEST(PairRespond, OfTwoRightJoinersOnlyOneIsPaired) {
  for (int round = 0; round < 20; ++round) {
    appRig r;
    std::string code = r.app->startPairCode();
    std::atomic<int> ok{0};
    std::vector<std::string> winners(8);
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
          auto id = "joiner" + std::to_string(i);
          if (postPair(*r.app, code, encodeInfo(joinerInfo(id, r.clock.unixSeconds()))).status == 200) {
            ++ok;
            winners[i] = id;
          }
        });
    }
    ASSERT_EQ(ok.load(), 1);
    std::string won;
    for (const auto& w : winners) won += w;
    EXPECT_EQ(r.peer().id, won);
    EXPECT_EQ(r.locked([](App& a) { return inside(a).cfg.pairKey; }), pairKeyFor(code, "pc00112233445566", won));
  }
}

// The joiner against scripted answers.
struct joinRig : appRig {
  std::vector<std::string> hellos, posts;
  std::function<httpClientResponse(const httpClientRequest&)> responder;

  // The rig's network with the greetings and pairing requests the joiner
  // sends noted, and the requests answered by the responder.
  class joinNet : public rig::rigNetwork {
   public:
    explicit joinNet(joinRig& r) : rigNetwork(r.nw), r_(r) {}
    result<helloResp> fetchHello(const std::string& host, int port) override {
      std::lock_guard lk(n_->mu);
      r_.hellos.push_back(host + ":" + std::to_string(port));
      if (auto it = n_->hello.find(host); it != n_->hello.end()) return it->second;
      return fail("connection refused");
    }
    result<httpClientResponse> http(const httpClientRequest& rq) override {
      {
        std::lock_guard lk(n_->mu);
        r_.posts.push_back(rq.url);
      }
      if (!r_.responder) return fail("connection refused");
      return r_.responder(rq);
    }

   private:
    joinRig& r_;
  };

  joinRig() : appRig(std::nullopt) {
    appServices s = inside(*app).svc;
    s.net = std::make_shared<joinNet>(*this);
    Config c;
    {
      std::lock_guard lk(inside(*app).mu);
      c = inside(*app).cfg;
    }
    app = newApp(std::move(c), 47800, 47801, std::move(s));
  }

  // A Mac that shows code and answers like the real one.
  void macShowing(const std::string& code, const std::string& host) {
    nw->hello[host] = {"tesmora", rig::macId, "Studio", "darwin", true};
    responder = [code](const httpClientRequest& rq) {
      httpClientResponse res;
      if (rq.headers.get("X-TQ-Sig") != sign(codeKey(code), rq.body)) {
        res.status = 401;
        res.body = "bad code\n";
        return res;
      }
      auto mac = rig::macInfo({{"Work", "/Users/anna/Work", "Work"}});
      mac.addrs = {"192.168.1.9", "10.0.0.5"};
      res.status = 200;
      res.body = encodeInfo(mac);
      res.headers.set("X-TQ-Sig", sign(codeKey(code), res.body));
      return res;
    };
  }
};

TEST(PairJoin, PairsWithAMacShowingTheCode) {
  joinRig r;
  r.macShowing("ABCD2345", "192.168.1.9");
  inside(*r.app).kick.tryTake();
  ASSERT_TRUE(r.app->joinPair("abcd-2345", " 192.168.1.9:47900 ").has_value());
  EXPECT_EQ(r.posts, std::vector<std::string>{"http://192.168.1.9:47900/v1/pair"});
  auto peer = r.peer();
  EXPECT_EQ(peer.id, rig::macId);
  EXPECT_EQ(peer.port, 47900);
  EXPECT_EQ(peer.hosts, (std::vector<std::string>{"192.168.1.9", "10.0.0.5"}));
  ASSERT_EQ(peer.shares.size(), 1u);
  EXPECT_EQ(r.locked([](App& a) { return inside(a).cfg.pairKey; }),
            pairKeyFor("ABCD2345", rig::macId, "pc00112233445566"));
  EXPECT_TRUE(inside(*r.app).kick.tryTake());
}

TEST(PairJoin, Failures) {
  {
    joinRig r;
    auto e = r.app->joinPair("ABCD234", "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().msg, "The code must be 8 characters");
  }
  {
    joinRig r;
    auto e = r.app->joinPair("ABCD2345", "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().msg.rfind("No other Kelvara found on the network.", 0), 0u);
  }
  {
    joinRig r;
    auto e = r.app->joinPair("ABCD2345", "10.0.0.77");
    EXPECT_EQ(e.error().msg, "Couldn’t reach the other computer");
  }
  {
    joinRig r;
    r.nw->hello["10.0.0.77"] = {"tesmora", rig::macId, "Studio", "darwin", false};
    auto e = r.app->joinPair("ABCD2345", "10.0.0.77");
    EXPECT_EQ(e.error().msg, "Found the other computer, but it isn’t in pairing mode. Click \"Create code\" there.");
    EXPECT_TRUE(r.posts.empty());
  }
  {
    joinRig r;  // our own greeting does not count as another computer
    r.nw->hello["10.0.0.77"] = {"tesmora", "pc00112233445566", "Desk", "windows", true};
    EXPECT_EQ(r.app->joinPair("ABCD2345", "10.0.0.77").error().msg, "Couldn’t reach the other computer");
  }
}

TEST(PairJoin, AWrongCodeOrAForgedAnswerStopsTheJoin) {
  joinRig r;
  r.macShowing("ABCD2345", "192.168.1.9");
  r.nw->hello["192.168.1.10"] = r.nw->hello["192.168.1.9"];
  auto now = r.clock.now();
  r.locked([&](App& a) {
    inside(a).seen["x"] = {"192.168.1.9", 47800, "Studio", now};
    inside(a).seen["y"] = {"192.168.1.10", 47800, "Studio", now};
    return 0;
  });
  auto e = r.app->joinPair("ABCD2346", "");
  EXPECT_EQ(e.error().msg, "Incorrect code");
  EXPECT_EQ(r.posts.size(), 1u);  // the second computer is not tried

  auto right = r.responder;
  r.responder = [right](const httpClientRequest& rq) {
    auto res = right(rq);
    res.headers.set("X-TQ-Sig", sign(codeKey("ZZZZZZZZ"), res.body));
    return res;
  };
  e = r.app->joinPair("ABCD2345", "192.168.1.9");
  EXPECT_EQ(e.error().msg, "The other computer couldn’t verify the code");
  EXPECT_FALSE(r.locked([](App& a) { return inside(a).cfg.peer.has_value(); }));
  EXPECT_EQ(r.locked([](App& a) { return inside(a).cfg.pairKey; }), "");
}

TEST(PairJoin, CandidatesFromBeaconsAndTailscale) {
  joinRig r;
  auto now = r.clock.now();
  r.locked([&](App& a) {
    inside(a).seen["fresh"] = {"192.168.1.9", 47900, "Studio", now - 29s};
    inside(a).seen["stale"] = {"192.168.1.10", 47900, "Old", now - 31s};
    inside(a).ts.peers = {"100.101.7.9"};
    return 0;
  });
  (void)r.app->joinPair("ABCD2345", "");
  EXPECT_EQ(r.hellos, (std::vector<std::string>{"192.168.1.9:47900", "100.101.7.9:47800"}));
}

TEST(PairAccount, OffersItsCodeAndJoinsOtherSystems) {
  joinRig r;
  std::vector<json> sent;
  json offers = json::array();
  // Swap in an account service.
  struct offersAccount final : joinRig::joinNet {
    offersAccount(joinRig& r, std::vector<json>& sent, const json& offers) : joinNet(r), sent_(sent), offers_(offers) {}
    result<json> accountCall(const std::string& path, const json& body, const std::string& token) override {
      EXPECT_EQ(path, "/v1/pair/offer");
      EXPECT_EQ(token, "tok");
      sent_.push_back(body);
      json a = json::object();
      a["ok"] = true;
      a["offers"] = offers_;
      return a;
    }
    std::vector<json>& sent_;
    const json& offers_;
  };
  appServices s = inside(*r.app).svc;
  s.net = std::make_shared<offersAccount>(r, sent, offers);
  Config c;
  c.deviceId = "pc00112233445566";
  c.deviceName = "Desk";
  r.app = newApp(c, 47800, 47801, s);

  EXPECT_TRUE(r.app->autoPairOnce(0));  // signed out: nothing to do
  EXPECT_TRUE(sent.empty());

  r.locked([](App& a) { return inside(a).cfg.accountToken = "tok"; });
  EXPECT_FALSE(r.app->autoPairOnce(0));
  ASSERT_EQ(sent.size(), 1u);
  std::string code = sent[0]["code"];
  EXPECT_EQ(sent[0]["name"], "Desk");
  EXPECT_EQ(sent[0]["os"], "windows");
  EXPECT_EQ(sent[0]["port"], 47800);
  EXPECT_TRUE(sent[0]["addrs"].is_array());

  // The code is renewed before its last 120 s.
  r.clock.advance(479s);
  r.app->autoPairOnce(1);
  EXPECT_EQ(sent.back()["code"], code);
  r.clock.advance(2s);
  r.app->autoPairOnce(2);
  EXPECT_NE(sent.back()["code"], code);

  // Only other systems' offers are joined, only on private or link-local addresses.
  offers = json::parse(R"([
    {"device":"d1","code":"WWWW-WWWW","name":"Other PC","os":"windows","port":47800,"addrs":["192.168.1.50"]},
    {"device":"d2","code":"short","name":"Broken","os":"darwin","port":47800,"addrs":["192.168.1.51"]},
    {"device":"d3","code":"abcd-2345","name":"Studio","os":"darwin","port":47900,
     "addrs":["8.8.8.8","100.101.7.9","127.0.0.1","fe80::1","192.168.1.9"]}
  ])");
  r.macShowing("ABCD2345", "192.168.1.9");
  EXPECT_TRUE(r.app->autoPairOnce(3));
  EXPECT_EQ(r.hellos, (std::vector<std::string>{"fe80::1:47900", "192.168.1.9:47900"}));
  EXPECT_EQ(r.peer().id, rig::macId);
  EXPECT_EQ(r.locked([](App& a) { return inside(a).pairCode; }), "");  // the offered code is withdrawn

  EXPECT_TRUE(r.app->autoPairOnce(0));  // paired: nothing more to do
}

}  // namespace
}  // namespace kv
