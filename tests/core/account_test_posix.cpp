#include <gtest/gtest.h>

#include "base/files.h"
#include "core/account.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_account.h"

namespace kv {
namespace {

// The system bundle can be pointed elsewhere (SSL_CERT_FILE), so a service
// with a certificate of the test's own can be trusted the ordinary way.
TEST(AccountCallTLS, AServiceTheTrustStoreVouchesForIsUsedOverHttps) {
  test::fakeAccount svc(test::fakeAccount::options{true});
  svc.addUser("anna@example.com", "pw");
  testing::tempDir dir("acct-ca");
  auto ca = dir.path() / "ca.pem";
  ASSERT_TRUE(writeFileAtomic(ca, svc.certPem()));
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    testing::envGuard g{{"SSL_CERT_FILE", ca.string()},
                        {"KELVARA_API", "https://" + host + ":" + std::to_string(svc.port())}};
    auto r = accountCall("POST", "/v1/auth/login", "", json{{"email", "anna@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(r) << host << ": " << r.err->msg;
    EXPECT_TRUE(svc.tokenValid(r.reply->token)) << host;
    EXPECT_EQ(r.reply->user.email, "anna@example.com");
    EXPECT_EQ(svc.requests().back().headers.get("X-Kelvara-Client"), "1.4.89/windows");
  }
}

}  // namespace
}  // namespace kv
