// The account routes as the page reaches them: through the real control-panel
// server, registered the way the agent wires its one account link, against
// the fake account service and a fake Mac.
#include <gtest/gtest.h>

#include <memory>

#include "base/files.h"
#include "core/account.h"
#include "core/config.h"
#include "tests/core/testutil.h"
#include "tests/panel/panel_rig.h"
#include "tests/support/fake_account.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using panelrig::failMsg;
using panelrig::okMsg;
using test::fakeAccount;
using test::fakeMac;

const std::string email = "anna@example.com";
const std::string password = "correct horse";

// The account link's sign-in routes on the panel.
struct accountRoutes final : panelRoutes {
  std::shared_ptr<accountLink> link;
  App& app;
  accountRoutes(std::shared_ptr<accountLink> l, App& a) : link(std::move(l)), app(a) {}
  void registerRoutes(const postActionFn& post) override { link->registerAccountUI(app, post); }
};

struct accountPanel {
  fakeAccount svc;
  testing::envGuard env{{"KELVARA_API", svc.base() + "/"}};
  fakeClock macClock;  // set to the panel's clock below, so its signatures are in time
  fakeMac mac{fakeMac::with(macClock)};
  std::shared_ptr<accountLink> link = std::make_shared<accountLink>();
  panelrig::rig r{mac.asPeer(), peerServices{.account = link}};

  accountPanel() {
    svc.addUser(email, password);
    macClock.setUnixNanos(r.clock.unixNanos());
    App& app = *r.app;
    {
      std::lock_guard lk(inside(app).mu);
      inside(app).cfg.pairKey = mac.key();
    }
    r.nb.account = std::make_shared<accountRoutes>(link, app);
    r.start();
  }
  ~accountPanel() { inside(*r.app).msgTasks.wait(); }

  void online() {
    std::lock_guard lk(inside(*r.app).mu);
    inside(*r.app).mode = "lan";
    inside(*r.app).addr = "127.0.0.1";
  }
  std::string token() {
    std::lock_guard lk(inside(*r.app).mu);
    return inside(*r.app).cfg.accountToken;
  }
  std::string settingsFile() {
    auto t = readFile(configPath(), 1 << 20);
    return t ? *t : std::string();
  }
};

TEST(AccountUI, SignInRegisterResetAndSignOutThroughThePanel) {
  accountPanel p;
  auto& r = p.r;

  // The hand-off to the Mac after a sign-in is its own request and may
  // reach the service before or after the next one: skip it.
  auto lastAuth = [&p] {
    auto all = p.svc.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->path.find("handoff") == std::string::npos) return *it;
    return decltype(all)::value_type{};
  };
  // The action rules hold for these routes as for the panel's own.
  EXPECT_EQ(r.call("POST", "/api/account/signin", "{}").status, 403);
  httpHeaders marked;
  marked.set("X-Tesmora", "1");
  EXPECT_EQ(r.call("GET", "/api/account/signout", "", marked).status, 403);

  EXPECT_EQ(r.act("/api/account/signin", {{"email", email}, {"password", "nope"}}),
            failMsg("Wrong e-mail address or password"));
  EXPECT_TRUE(p.token().empty());
  EXPECT_EQ(r.act("/api/account/signin", {{"mode", "register"}, {"email", email}, {"password", "x"}}),
            failMsg("An account with that address exists already"));
  // A value that is not a text is sent as an empty one.
  EXPECT_EQ(r.act("/api/account/signin", {{"mode", "register"}, {"email", 5}, {"password", "x"}}),
            failMsg("Enter an e-mail address and a password"));
  EXPECT_EQ(lastAuth().value, (json{{"email", ""}, {"password", "x"}}));

  EXPECT_EQ(r.act("/api/account/signin", {{"mode", "Register"}, {"email", email}, {"password", password}}),
            okMsg("Signed in as " + email));
  EXPECT_EQ(lastAuth().path, "/v1/auth/login");
  std::string token = p.token();
  EXPECT_TRUE(p.svc.tokenValid(token));
  std::string file = p.settingsFile();
  EXPECT_NE(file.find("\"accountEmail\": \"" + email + "\""), std::string::npos) << file;
  EXPECT_EQ(file.find(token), std::string::npos) << file;

  EXPECT_EQ(r.act("/api/account/signin", {{"mode", "register"}, {"email", "ben@example.com"}, {"password", "pw"}}),
            okMsg("Signed in as ben@example.com"));
  EXPECT_EQ(lastAuth().path, "/v1/auth/register");

  EXPECT_EQ(r.act("/api/account/reset", {{"email", email}}),
            okMsg("If that address has an account, a code is on its way"));
  EXPECT_EQ(r.act("/api/account/reset/confirm", {{"email", email}, {"code", "x"}, {"password", "new"}}),
            failMsg("That code is not right"));
  EXPECT_EQ(
      r.act("/api/account/reset/confirm", {{"email", email}, {"code", p.svc.resetCode(email)}, {"password", "new pw"}}),
      okMsg("Signed in as " + email));
  token = p.token();
  EXPECT_TRUE(p.svc.tokenValid(token));

  // The service gone: the sign-in still ends here, and the next attempt
  // tells the user why it cannot work.
  p.svc.stop();
  EXPECT_EQ(r.act("/api/account/signout"), okMsg("Signed out"));
  EXPECT_TRUE(p.token().empty());
  file = p.settingsFile();
  EXPECT_EQ(file.find("accountToken"), std::string::npos) << file;
  EXPECT_EQ(file.find("accountEmail"), std::string::npos) << file;
  EXPECT_EQ(r.act("/api/account/signin", {{"email", email}, {"password", "new pw"}}), failMsg(accountTexts::cantReach));
  EXPECT_EQ(r.act("/api/account/signout"), okMsg("Signed out"));
}

TEST(AccountUI, ASignInFromThePanelReachesTheMac) {
  accountPanel p;
  p.online();
  EXPECT_EQ(p.r.act("/api/account/signin", {{"email", email}, {"password", password}}), okMsg("Signed in as " + email));
  auto got = p.mac.waitReceived(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "accountHandoff");
  EXPECT_TRUE(got[0].valid);
  auto code = p.mac.unseal(got[0].values.value("code", ""));
  ASSERT_TRUE(code);
  // Redeemed on the Mac's side, the code signs the Mac into the same account.
  EXPECT_EQ(p.svc.emailOf(p.svc.redeem(*code)), email);
}

}  // namespace
}  // namespace kv
