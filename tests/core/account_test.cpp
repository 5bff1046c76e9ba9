#include "core/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "core/app.h"
#include "core/config.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_account.h"
#include "tests/support/fake_mac.h"
#include "tests/support/log_capture.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::fakeAccount;
using test::fakeMac;
using test::runningAgent;
using strings = std::map<std::string, std::string>;

// A port where nothing listens (bound once, then released).
uint16_t closedPort() {
  httpServer s(httpServer::options{});
  (void)s.listen();
  return s.port();
}

httpResponse raw(int status, std::string body, std::string type = "application/json") {
  httpResponse r;
  r.status = status;
  r.headers.set("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

TEST(AccountAPI, TrailingSlashesGoAndNothingLeftMeansTheBuiltInAddress) {
  struct row {
    std::optional<std::string> env;
    std::string want;
  };
  const std::string builtin = builtinAccountAPI;
  EXPECT_TRUE(builtin.starts_with("https://"));
  for (const row& r : std::vector<row>{
           {std::nullopt, builtin},
           {"", builtin},
           {"/", builtin},
           {"///", builtin},
           {"http://127.0.0.1:9", "http://127.0.0.1:9"},
           {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
           {"https://acct.example//", "https://acct.example"},
           {"https://acct.example/api///", "https://acct.example/api"},
       }) {
    testing::envGuard g{{"KELVARA_API", r.env}};
    EXPECT_EQ(accountAPI(), r.want) << (r.env ? *r.env : "(unset)");
  }
}

TEST(AccountAddress, HttpsAnywherePlainHttpOnlyToThisComputer) {
  struct row {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target;
  };
  for (const row& r : std::vector<row>{
           {"https://api.kelvara.app/v1/auth/login", true, true, "api.kelvara.app", 443, "/v1/auth/login"},
           {"HTTPS://acct.example:8443/base/v1/heartbeat", true, true, "acct.example", 8443, "/base/v1/heartbeat"},
           {"https://[2001:db8::1]/v1/x", true, true, "2001:db8::1", 443, "/v1/x"},
           {"http://127.0.0.1:4000/v1/x", true, false, "127.0.0.1", 4000, "/v1/x"},
           {"http://127.9.8.7:4000/v1/x", true, false, "127.9.8.7", 4000, "/v1/x"},
           {"http://localhost:4000/v1/x", true, false, "localhost", 4000, "/v1/x"},
           {"http://[::1]:4000/v1/x", true, false, "::1", 4000, "/v1/x"},
           {"http://127.0.0.1?x", true, false, "127.0.0.1", 80, "/?x"},
           // Plain http anywhere else would carry tokens and passwords in clear.
           {"http://api.kelvara.app/v1/x", false, false, "", 0, ""},
           {"http://192.168.1.20:4000/v1/x", false, false, "", 0, ""},
           {"http://10.0.0.1/v1/x", false, false, "", 0, ""},
           {"http://localhost.example.com/v1/x", false, false, "", 0, ""},
           {"http://localhost./v1/x", false, false, "", 0, ""},
           {"ftp://127.0.0.1/v1/x", false, false, "", 0, ""},
           {"api.kelvara.app/v1/x", false, false, "", 0, ""},
           {"https:///v1/x", false, false, "", 0, ""},
           {"https://host:99999/v1/x", false, false, "", 0, ""},
           {"https://[::1/v1/x", false, false, "", 0, ""},
       }) {
    auto a = parseAccountAddress(r.url);
    ASSERT_EQ(a.has_value(), r.ok) << r.url << (a ? "" : ": " + a.error().msg);
    if (!a) {
      EXPECT_TRUE(a.error().msg.starts_with("account service address \"" + r.url + "\": ")) << a.error().msg;
      continue;
    }
    EXPECT_EQ(a->tls, r.tls) << r.url;
    EXPECT_EQ(a->host, r.host) << r.url;
    EXPECT_EQ(a->port, r.port) << r.url;
    EXPECT_EQ(a->target, r.target) << r.url;
  }
  auto refused = parseAccountAddress("http://api.kelvara.app/v1/x");
  EXPECT_NE(refused.error().msg.find("use https"), std::string::npos) << refused.error().msg;
}

TEST(AccountCall, EveryOutcome) {
  fakeAccount svc;
  testing::envGuard g{{"KELVARA_API", svc.base() + "/"}};
  const std::string big(accountLimits::callReply, ' ');
  struct row {
    std::string name;
    int status;
    std::string body;
    bool reply;        // an answer was read
    bool ok;           // the call succeeded
    std::string msg;   // the error text when not ok
    std::string code;  // the refusal's code
  };
  const std::string unexpected = accountTexts::unexpected;
  std::vector<row> rows{
      {"ok", 200, R"({"ok":true,"token":"t1","user":{"email":"a@b.c"}})", true, true, "", ""},
      {"ok with an error status", 500, R"({"ok":true})", true, true, "", ""},
      {"refusal without its final full stop", 401, R"({"ok":false,"code":"bad","error":"Wrong password."})", true,
       false, "Wrong password", "bad"},
      {"only one full stop goes", 200, R"({"ok":false,"error":"Wait..."})", true, false, "Wait..", ""},
      {"refusal without a text", 200, R"({"ok":false,"code":"x"})", true, false, accountTexts::somethingWrong, "x"},
      {"empty error text", 403, R"({"ok":false,"error":""})", true, false, accountTexts::somethingWrong, ""},
      {"no ok at all", 200, R"({"token":"t"})", true, false, accountTexts::somethingWrong, ""},
      {"HTML", 200, "<html><body>Bad gateway</body></html>", false, false, unexpected, ""},
      {"not an object", 200, "[1,2]", false, false, unexpected, ""},
      {"wrong type", 200, R"({"ok":"yes"})", false, false, unexpected, ""},
      {"empty body", 502, "", false, false, unexpected, ""},
      {"over 1 MiB", 200, R"({"ok":true})" + big, false, false, unexpected, ""},
      {"exactly 1 MiB", 200, R"({"ok":true})" + big.substr(11), true, true, "", ""},
  };
  for (const row& r : rows) {
    svc.answerRaw("/v1/x", [&](const httpRequest&) { return raw(r.status, r.body); });
    auto got = accountCall("POST", "/v1/x", "", json::object());
    EXPECT_EQ(got.reply.has_value(), r.reply) << r.name;
    EXPECT_EQ(static_cast<bool>(got), r.ok) << r.name;
    if (!r.ok) {
      ASSERT_TRUE(got.err) << r.name;
      EXPECT_EQ(got.err->msg, r.msg) << r.name;
      EXPECT_EQ(got.err->code, r.code) << r.name;
    }
    if (got.reply) {
      EXPECT_EQ(got.reply->raw, r.body) << r.name;
    }
  }
  auto ok = readAccountAnswer(R"({"ok":true,"token":"t1","user":{"email":"a@b.c"},"extra":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.reply->token, "t1");
  EXPECT_EQ(ok.reply->user.email, "a@b.c");

  // Nobody there: no reply, the connection text.
  testing::envGuard down{{"KELVARA_API", "http://127.0.0.1:" + std::to_string(closedPort())}};
  auto lost = accountCall("POST", "/v1/x", "", json::object());
  EXPECT_FALSE(lost.reply);
  ASSERT_TRUE(lost.err);
  EXPECT_EQ(lost.err->msg, accountTexts::cantReach);

  // A plain http address elsewhere is refused before anything is sent.
  testing::envGuard elsewhere{{"KELVARA_API", "http://api.kelvara.app"}};
  auto refused = accountCall("POST", "/v1/x", "secret-token", json::object());
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(refused.reply);
  EXPECT_NE(refused.err->msg.find("use https"), std::string::npos) << refused.err->msg;
}

TEST(AccountCall, SendsTheClientHeaderJSONAndTheTokenOnlyWhenSignedIn) {
  fakeAccount svc;
  testing::envGuard g{{"KELVARA_API", svc.base()}};
  (void)accountCall("POST", "/v1/auth/handoff", "tok-abc", std::nullopt);
  json body{{"email", "a@b.c"}, {"password", "p \"w\""}};
  (void)accountCall("POST", "/v1/auth/login", "", body);
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.get("X-Kelvara-Client"), "1.4.89/windows");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[1].headers.has("Authorization"));
  EXPECT_EQ(seen[1].value, body);
}

TEST(AccountCall, HttpsIsCheckedAgainstTheSystemTrustStore) {
  fakeAccount svc(fakeAccount::options{true});
  testing::envGuard g{{"KELVARA_API", svc.base()}};
  // A certificate of nobody the system trusts: as good as no answer, and
  // nothing (no token) was sent.
  auto r = accountCall("POST", "/v1/auth/handoff", "tok-secret", std::nullopt);
  EXPECT_FALSE(r.reply);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->msg, accountTexts::cantReach);
  EXPECT_TRUE(svc.requests().empty());
}

TEST(AccountCall, PairingsClientGetsTheAnswerObjectOrTheCallsErrorText) {
  fakeAccount svc;
  testing::envGuard g{{"KELVARA_API", svc.base()}};
  appServices s{.clock = systemClock()};
  useAccountLink(s, std::make_shared<accountLink>());
  ASSERT_EQ(s.tasks.size(), 1u);  // the heartbeat
  // The pairings' client of the process's network.
  systemAppNetwork net;
  std::string mac = svc.signInElsewhere("anna@example.com");
  std::string pc = svc.signInElsewhere("anna@example.com");
  json macOffer{{"code", "ABCD-EFGH"},
                {"name", "Studio"},
                {"os", "darwin"},
                {"port", 47800},
                {"addrs", json::array({"192.168.1.5"})}};
  auto first = net.accountCall("/v1/pair/offer", macOffer, mac);
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ((*first)["offers"], json::array());
  auto second = net.accountCall("/v1/pair/offer", json{{"code", "WXYZ-2345"}, {"os", "windows"}}, pc);
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)["offers"].size(), 1u);
  EXPECT_EQ((*second)["offers"][0]["name"], "Studio");
  EXPECT_EQ((*second)["offers"][0]["addrs"], json::array({"192.168.1.5"}));
  EXPECT_TRUE((*second)["offers"][0]["device"].is_string());
  // A refusal carries the service's text as every call shows it.
  auto refused = net.accountCall("/v1/pair/offer", json::object(), "tok-unknown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "Sign in again");
  svc.stop();
  auto lost = net.accountCall("/v1/pair/offer", json::object(), pc);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().msg, accountTexts::cantReach);
}

// ---- The account link on a running agent.

struct cpuDevice : deviceServiceNotBuilt {
  std::atomic<double> cpu{37.6};
  std::atomic<bool> none{false};
  result<json> sampleDeviceResources() override {
    if (none) return json{{"cpu", nullptr}};
    return json{{"cpu", cpu.load()}, {"memTotal", 1}};
  }
};

struct fixedStreams : heartbeatStreamSource {
  std::mutex mu;
  streamCount now;
  streamCount heartbeatStreams() override {
    std::lock_guard lk(mu);
    return now;
  }
};

struct recordingSupport : supportCommandService {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<remoteCommand>>> calls;
  void runRemoteCommands(App&, const std::string& token, const std::vector<remoteCommand>& cmds) override {
    std::lock_guard lk(mu);
    calls.emplace_back(token, cmds);
  }
};

const std::string email = "anna@example.com";
const std::string password = "correct horse";

struct accountRig {
  fakeClock clock;
  fakeAccount svc;
  testing::envGuard env{{"KELVARA_API", svc.base()}};
  std::unique_ptr<fakeMac> mac;
  std::shared_ptr<cpuDevice> device = std::make_shared<cpuDevice>();
  std::shared_ptr<fixedStreams> streams = std::make_shared<fixedStreams>();
  std::shared_ptr<recordingSupport> support = std::make_shared<recordingSupport>();
  errorTap tap;
  std::shared_ptr<accountLink> link;
  std::unique_ptr<runningAgent> agent;
  std::map<std::string, actionHandler> routes;
  std::vector<std::string> order;

  explicit accountRig(bool paired = true) {
    svc.addUser(email, password);
    if (paired) mac = std::make_unique<fakeMac>(fakeMac::with(clock));
    accountLink::needs n;
    n.streams = streams;
    n.support = support;
    n.tap = &tap;
    link = std::make_shared<accountLink>(n);
    peerServices h;
    h.account = link;
    h.device = device;
    agent = std::make_unique<runningAgent>(clock, mac.get(), h);
    link->registerAccountUI(app(), [this](const std::string& route, actionHandler a) {
      order.push_back(route);
      routes[route] = std::move(a);
    });
  }
  App& app() { return agent->app(); }
  result<std::string> post(const std::string& route, const strings& v = {}) { return routes.at(route)(v); }
  result<std::string> signIn() { return post("/api/account/signin", {{"email", email}, {"password", password}}); }
  // The Mac is online on the LAN.
  void online() {
    std::lock_guard lk(inside(app()).mu);
    inside(app()).mode = "lan";
    inside(app()).addr = "127.0.0.1";
  }
  std::pair<std::string, std::string> account() {
    std::lock_guard lk(inside(app()).mu);
    return {inside(app()).cfg.accountToken, inside(app()).cfg.accountEmail};
  }
  std::string configText() {
    auto t = readFile(configPath(), 1 << 20);
    return t ? *t : std::string();
  }
  void settle() { inside(app()).msgTasks.wait(); }
};

TEST(AccountLink, RoutesAreRegisteredInOrder) {
  accountRig r(false);
  EXPECT_EQ(r.order, (std::vector<std::string>{"/api/account/signin", "/api/account/reset",
                                               "/api/account/reset/confirm", "/api/account/signout"}));
}

TEST(AccountLink, SignInStoresTheTokenProtectedAndOnlyExactlyRegisterCreatesAnAccount) {
  accountRig r(false);
  // Anything but exactly "register" signs in.
  for (const char* mode : {"", "login", "Register", "register ", "REGISTER", "registe"}) {
    auto got = r.post("/api/account/signin", {{"mode", mode}, {"email", email}, {"password", password}});
    ASSERT_TRUE(got) << mode << ": " << got.error().msg;
    EXPECT_EQ(*got, "Signed in as " + email);
    EXPECT_EQ(r.svc.requests().back().path, "/v1/auth/login") << mode;
  }
  auto [token, who] = r.account();
  EXPECT_TRUE(r.svc.tokenValid(token));
  EXPECT_EQ(who, email);
  std::string file = r.configText();
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find("\"accountToken\""), std::string::npos);
  Config back;
  ASSERT_TRUE(decodeConfigOver(file, back));
  EXPECT_EQ(back.accountToken, token);
  EXPECT_EQ(back.accountEmail, email);
  // No Mac paired: no hand-off was asked for.
  r.settle();
  EXPECT_TRUE(r.svc.requestsTo("/v1/auth/handoff").empty());

  auto made = r.post("/api/account/signin", {{"mode", "register"}, {"email", "new@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(made) << made.error().msg;
  EXPECT_EQ(*made, "Signed in as new@example.com");
  EXPECT_EQ(r.svc.requests().back().path, "/v1/auth/register");
  EXPECT_EQ(r.svc.requests().back().value, (json{{"email", "new@example.com"}, {"password", "pw"}}));
  EXPECT_EQ(r.account().second, "new@example.com");
}

TEST(AccountLink, AFailedSignInShowsTheServiceTextAndKeepsTheSignIn) {
  accountRig r(false);
  ASSERT_TRUE(r.signIn());
  auto before = r.account();
  auto bad = r.post("/api/account/signin", {{"email", email}, {"password", "nope"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "Wrong e-mail address or password");
  auto dup = r.post("/api/account/signin", {{"mode", "register"}, {"email", email}, {"password", "x"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().msg, "An account with that address exists already");
  // Missing keys are sent as empty texts.
  auto empty = r.post("/api/account/signin", {{"mode", "register"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(r.svc.requests().back().value, (json{{"email", ""}, {"password", ""}}));
  // "ok" without a token is no sign-in.
  r.svc.answerRaw("/v1/auth/login", [](const httpRequest&) { return raw(200, R"({"ok":true,"user":{}})"); });
  auto hollow = r.signIn();
  ASSERT_FALSE(hollow);
  EXPECT_EQ(hollow.error().msg, accountTexts::unexpected);
  r.svc.clearRaw("/v1/auth/login");
  {
    testing::envGuard down{{"KELVARA_API", "http://127.0.0.1:" + std::to_string(closedPort())}};
    auto lost = r.signIn();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().msg, accountTexts::cantReach);
  }
  EXPECT_EQ(r.account(), before);
}

TEST(AccountLink, PasswordResetRequestAndConfirm) {
  accountRig r(false);
  auto asked = r.post("/api/account/reset", {{"email", email}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "If that address has an account, a code is on its way");
  EXPECT_EQ(r.svc.requests().back().value, (json{{"email", email}}));
  EXPECT_FALSE(r.svc.requests().back().headers.has("Authorization"));
  auto unknown = r.post("/api/account/reset", {{"email", "nobody@example.com"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, *asked);

  std::string code = r.svc.resetCode(email);
  ASSERT_FALSE(code.empty());
  auto wrong = r.post("/api/account/reset/confirm", {{"email", email}, {"code", "000000x"}, {"password", "new"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().msg, "That code is not right");
  EXPECT_TRUE(r.account().first.empty());
  auto done = r.post("/api/account/reset/confirm", {{"email", email}, {"code", code}, {"password", "new pw"}});
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(*done, "Signed in as " + email);
  EXPECT_EQ(r.svc.requests().back().value, (json{{"email", email}, {"code", code}, {"password", "new pw"}}));
  EXPECT_TRUE(r.svc.tokenValid(r.account().first));
}

TEST(AccountLink, SignOutClearsEvenWithTheServiceDownAndCallsNothingWhenSignedOut) {
  accountRig r(false);
  ASSERT_TRUE(r.signIn());
  std::string token = r.account().first;
  auto out = r.post("/api/account/signout");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Signed out");
  auto calls = r.svc.requestsTo("/v1/auth/logout");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer " + token);
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_FALSE(r.svc.tokenValid(token));
  EXPECT_EQ(r.account(), (std::pair<std::string, std::string>{}));

  // Signed out already: nothing to tell the service.
  size_t before = r.svc.requests().size();
  EXPECT_EQ(*r.post("/api/account/signout"), "Signed out");
  EXPECT_EQ(r.svc.requests().size(), before);

  ASSERT_TRUE(r.signIn());
  token = r.account().first;
  r.svc.stop();
  EXPECT_EQ(*r.post("/api/account/signout"), "Signed out");
  EXPECT_EQ(r.account(), (std::pair<std::string, std::string>{}));
  std::string file = r.configText();
  EXPECT_EQ(file.find("accountToken"), std::string::npos);
  EXPECT_EQ(file.find("accountEmail"), std::string::npos);
}

TEST(AccountHandoff, ASignInIsHandedToThePairedMacSealed) {
  accountRig r;
  r.online();
  ASSERT_TRUE(r.signIn());
  auto got = r.mac->waitReceived(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "accountHandoff");
  EXPECT_TRUE(got[0].valid);
  std::string sealed = got[0].values.value("code", "");
  auto code = r.mac->unseal(sealed);
  ASSERT_TRUE(code) << sealed;
  auto asked = r.svc.requestsTo("/v1/auth/handoff");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].headers.get("Authorization"), "Bearer " + r.account().first);
  EXPECT_EQ(asked[0].body, "");
  // The Mac can redeem it for a sign-in of the same account.
  std::string macToken = r.svc.redeem(*code);
  EXPECT_EQ(r.svc.emailOf(macToken), email);
}

TEST(AccountHandoff, WithoutADirectPathTheHandOffWaitsInTheOutbox) {
  accountRig r;  // paired, but offline: no address
  ASSERT_TRUE(r.signIn());
  r.settle();
  std::vector<peerMsg> box;
  {
    std::lock_guard lk(inside(r.app()).mu);
    box = inside(r.app()).outbox;
  }
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].kind, "accountHandoff");
  EXPECT_TRUE(r.mac->received().empty());
}

TEST(AccountHandoff, RefusedOrCodelessHandOffsAreDroppedQuietly) {
  accountRig r;
  r.online();
  r.svc.answerRaw("/v1/auth/handoff", [](const httpRequest&) { return raw(200, R"({"ok":true})"); });
  ASSERT_TRUE(r.signIn());
  r.settle();
  r.svc.answerRaw("/v1/auth/handoff", [](const httpRequest&) { return raw(403, R"({"ok":false})"); });
  r.link->shareSignIn(r.app());
  EXPECT_EQ(r.svc.requestsTo("/v1/auth/handoff").size(), 2u);
  EXPECT_TRUE(r.mac->received().empty());
}

TEST(AccountHandoff, FromTheMacTheCodeIsRedeemedUnlessSignedInAlready) {
  accountRig r;
  std::string macToken = r.svc.signInElsewhere(email);
  std::string code = r.svc.handoffCode(macToken);
  auto a = r.mac->msg(r.agent->port(), "accountHandoff", dumpJSON(json{{"code", r.mac->seal(code)}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(parseJSON(a->body).value_or(json()), (json{{"ok", true}}));
  r.settle();
  auto [token, who] = r.account();
  EXPECT_TRUE(r.svc.tokenValid(token));
  EXPECT_NE(token, macToken);
  EXPECT_EQ(who, email);
  auto redeemed = r.svc.requestsTo("/v1/auth/redeem");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].value, (json{{"code", code}}));
  EXPECT_FALSE(redeemed[0].headers.has("Authorization"));
  EXPECT_EQ(r.configText().find(token), std::string::npos);
  // Not handed on again.
  EXPECT_TRUE(r.svc.requestsTo("/v1/auth/handoff").empty());

  // Signed in now: another hand-off is answered and changes nothing.
  std::string other = r.svc.handoffCode(r.svc.signInElsewhere(email));
  auto again = r.mac->msg(r.agent->port(), "accountHandoff", dumpJSON(json{{"code", r.mac->seal(other)}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  r.settle();
  EXPECT_EQ(r.account().first, token);
  EXPECT_EQ(r.svc.requestsTo("/v1/auth/redeem").size(), 1u);
}

TEST(AccountHandoff, ACodeThatDoesNotOpenWithThePairKeyIsABadHandoff) {
  accountRig r;
  fakeMac stranger(fakeMac::with(r.clock, std::string(64, 'c')));
  std::string code = r.svc.handoffCode(r.svc.signInElsewhere(email));
  for (const std::string& sealed : {stranger.seal(code), code, std::string()}) {
    auto a = r.mac->msg(r.agent->port(), "accountHandoff", dumpJSON(json{{"code", sealed}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->body, "bad handoff\n");
  }
  r.settle();
  EXPECT_TRUE(r.account().first.empty());
  EXPECT_TRUE(r.svc.requestsTo("/v1/auth/redeem").empty());
}

TEST(AccountHandoff, AFailedRedeemIsLoggedAndSignsNobodyIn) {
  accountRig r;
  testing::tempDir dir("acct-log");
  auto log = dir.path() / "tesmora.log";
  ASSERT_TRUE(logOpenFile(log));
  auto a = r.mac->msg(r.agent->port(), "accountHandoff", dumpJSON(json{{"code", r.mac->seal("ho-unknown")}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  r.settle();
  logCloseFile();
  EXPECT_TRUE(r.account().first.empty());
  auto text = readFile(log, 16 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("account redeem: That code has expired or was used\n"), std::string::npos) << *text;
}

// ---- The heartbeat.

TEST(Heartbeat, PayloadKeysInOrderWithAppsAnEmptyList) {
  accountRig r;
  r.device->none = true;
  r.link->heartbeatOnce(r.app());  // signed out: nothing sent
  EXPECT_TRUE(r.svc.requestsTo("/v1/heartbeat").empty());

  ASSERT_TRUE(r.signIn());
  r.settle();
  std::string token = r.account().first;
  r.link->heartbeatOnce(r.app());  // paired, offline, nothing open
  r.device->none = false;
  r.online();
  {
    std::lock_guard lk(r.streams->mu);
    r.streams->now = streamCount{2, {"Desktop"}};
  }
  r.link->heartbeatOnce(r.app());
  r.device->cpu = 99.5;
  {
    std::lock_guard lk(inside(r.app()).mu);
    inside(r.app()).cfg.peer.reset();  // mode and address still say online
  }
  r.link->heartbeatOnce(r.app());
  auto hb = r.svc.requestsTo("/v1/heartbeat");
  ASSERT_EQ(hb.size(), 3u);
  EXPECT_EQ(hb[0].body, R"({"connected":false,"peer":"Studio","streaming":0,"apps":[],"cpu":0,"version":"1.4.89"})");
  EXPECT_EQ(hb[1].body,
            R"({"connected":true,"peer":"Studio","streaming":2,"apps":["Desktop"],"cpu":38,"version":"1.4.89"})");
  EXPECT_EQ(hb[2].body,
            R"({"connected":false,"peer":"","streaming":2,"apps":["Desktop"],"cpu":100,"version":"1.4.89"})");
  for (const auto& h : hb) EXPECT_EQ(h.headers.get("Authorization"), "Bearer " + token);
}

TEST(Heartbeat, ErrorLinesTravelTwentyAtATimeAndComeBackOnlyWhenNoReplyCame) {
  accountRig r(false);
  ASSERT_TRUE(r.signIn());
  for (int i = 0; i < 25; i++) r.tap.add("error", "mount failed: disk " + std::string(1, static_cast<char>('a' + i)));
  auto messages = [](const fakeAccount::request& q) {
    std::vector<std::string> out;
    for (const auto& e : q.value.value("errors", json::array())) out.push_back(e.value("message", ""));
    return out;
  };

  // The 20 oldest go first, the rest with the next report.
  r.link->heartbeatOnce(r.app());
  auto hb = r.svc.requestsTo("/v1/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  auto first = messages(hb[0]);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), "mount failed: disk a");
  EXPECT_EQ(first.back(), "mount failed: disk t");
  EXPECT_EQ(hb[0].value["errors"][0], (json{{"kind", "error"}, {"message", "mount failed: disk a"}, {"count", 1}}));
  EXPECT_EQ(r.tap.pendingCount(), 5u);

  // No answer: the lines come back for the next report.
  {
    testing::envGuard down{{"KELVARA_API", "http://127.0.0.1:" + std::to_string(closedPort())}};
    r.link->heartbeatOnce(r.app());
    EXPECT_EQ(r.tap.pendingCount(), 5u);
  }
  // An answer that is not JSON counts as none.
  r.svc.answerRaw("/v1/heartbeat",
                  [](const httpRequest&) { return raw(502, "<html>bad gateway</html>", "text/html"); });
  r.link->heartbeatOnce(r.app());
  EXPECT_EQ(r.tap.pendingCount(), 5u);
  r.svc.clearRaw("/v1/heartbeat");

  // A refusal keeps them taken.
  r.svc.setHeartbeatOK(false);
  r.link->heartbeatOnce(r.app());
  hb = r.svc.requestsTo("/v1/heartbeat");
  ASSERT_EQ(hb.size(), 3u);  // the HTML one was received too
  EXPECT_EQ(messages(hb[1]), messages(hb[2]));
  auto second = messages(hb[2]);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second.front(), "mount failed: disk u");
  EXPECT_EQ(second.back(), "mount failed: disk y");
  EXPECT_EQ(r.tap.pendingCount(), 0u);

  // Nothing left: the key is left out.
  r.svc.setHeartbeatOK(true);
  r.link->heartbeatOnce(r.app());
  EXPECT_FALSE(r.svc.requestsTo("/v1/heartbeat").back().value.contains("errors"));
}

TEST(Heartbeat, CommandsGoToSupportWithTheTokenAlsoFromARefusal) {
  accountRig r(false);
  ASSERT_TRUE(r.signIn());
  std::string token = r.account().first;
  r.link->heartbeatOnce(r.app());  // no commands: support is not called
  r.svc.setCommands(*parseJSON(R"([{"id":"c1","kind":"send_logs"},"junk",{"id":5},{"id":"c2"}])"));
  r.link->heartbeatOnce(r.app());
  r.svc.setHeartbeatOK(false);
  r.link->heartbeatOnce(r.app());
  std::lock_guard lk(r.support->mu);
  ASSERT_EQ(r.support->calls.size(), 2u);
  for (const auto& [t, cmds] : r.support->calls) {
    EXPECT_EQ(t, token);
    EXPECT_EQ(cmds, (std::vector<remoteCommand>{{"c1", "send_logs"}, {"c2", ""}}));
  }
}

TEST(Heartbeat, LoopReportsAtOnceThenEachTickAndOnEachStateChange) {
  accountRig r(false);
  ASSERT_TRUE(r.signIn());
  (void)stateChangeSignal().tryTake();  // a change left by an earlier test
  // When each report was made, on the test's clock; the second one is held
  // at the service until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<steadyTime> at;
  doneLatch release;
  r.svc.answerRaw("/v1/heartbeat", [&](const httpRequest&) {
    size_t n;
    {
      std::lock_guard lk(mu);
      at.push_back(r.clock.now());
      n = at.size();
    }
    cv.notify_all();
    if (n == 2) release.wait(10s);
    return raw(200, R"({"ok":true})");
  });
  const steadyTime t0 = r.clock.now();
  std::stop_source stop;
  std::thread loop([&] { r.link->heartbeatLoop(r.app(), stop.get_token()); });
  auto reports = [&](size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return at.size() >= n; });
    return at.size();
  };
  EXPECT_EQ(reports(1), 1u);
  r.clock.advance(15s);
  EXPECT_EQ(reports(2), 2u);
  // Two changes while a report is on its way make one more report.
  kickHeartbeat();
  kickHeartbeat();
  release.close();
  EXPECT_EQ(reports(3), 3u);
  r.clock.advance(15s);
  EXPECT_EQ(reports(4), 4u);
  // A change between ticks reports at once; the ticks keep their pace.
  r.clock.advance(5s);
  kickHeartbeat();
  EXPECT_EQ(reports(5), 5u);
  r.clock.advance(10s);
  EXPECT_EQ(reports(6), 6u);
  stop.request_stop();
  release.close();
  loop.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(at, (std::vector<steadyTime>{t0, t0 + 15s, t0 + 15s, t0 + 30s, t0 + 35s, t0 + 45s}));
}

TEST(AccountSecrets, TheTokenNeverReachesTheSettingsFileTheLogOrTheErrorReports) {
  accountRig r;
  testing::tempDir dir("acct-secret");
  auto log = dir.path() / "tesmora.log";
  ASSERT_TRUE(logOpenFile(log));
  test::logCapture caught({}, [&](std::string_view line) { r.tap.write(std::string(line) + "\n"); });
  r.online();
  // The Mac refuses the hand-off: a logged failure.
  r.mac->onMsg("accountHandoff",
               [](const std::string&, const json&) { return httpResponse::text(500, "handoff failed"); });
  ASSERT_TRUE(r.signIn());
  r.mac->waitReceived(1);
  r.settle();
  std::string token = r.account().first;
  ASSERT_FALSE(token.empty());
  // Calls that fail with the token in hand.
  r.svc.answerRaw("/v1/auth/handoff", [](const httpRequest&) { return raw(401, R"({"ok":false,"error":"Denied."})"); });
  r.link->shareSignIn(r.app());
  {
    testing::envGuard down{{"KELVARA_API", "http://127.0.0.1:" + std::to_string(closedPort())}};
    r.link->heartbeatOnce(r.app());
  }
  r.link->heartbeatOnce(r.app());
  caught.stop();
  logCloseFile();

  auto hb = r.svc.requestsTo("/v1/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  ASSERT_TRUE(hb[0].value.contains("errors"));
  EXPECT_NE(hb[0].value["errors"].dump().find("account handoff: handoff failed"), std::string::npos);
  auto text = readFile(log, 16 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("account handoff: handoff failed"), std::string::npos);
  for (const std::string& where : std::vector<std::string>{*text, r.configText(), hb[0].value["errors"].dump()})
    EXPECT_EQ(where.find(token), std::string::npos) << where;
}

}  // namespace
}  // namespace kv
