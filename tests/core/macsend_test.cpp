#include <gtest/gtest.h>

#include <vector>

#include "core/macsend.h"
#include "core/sign.h"
#include "tests/core/app_rig.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

constexpr long long sendT0 = 1'700'000'000;

// Each request the PC signs for the Mac, at a fixed key and time, against
// the headers the hand-built requests sent before there was one builder
// (HMAC-SHA-256 worked out apart from the program).
TEST(MacSend, SignsEachRequestAsTheMacChecksIt) {
  const macSend to{rig::pairKey, "192.168.1.20", 47800, sendT0};
  const std::string infoBody = "{\"id\":\"pc\"}";
  struct sent {
    const char* what;
    httpClientRequest req;
    const char* method;
    const char* url;
    const char* sig;
  };
  const std::vector<sent> cases{
      {"info POST", to.route("POST", "/v1/info", labels::info, {sha(infoBody)}), "POST",
       "http://192.168.1.20:47800/v1/info", "8a09c6babbae87f2f4b867303fc2a1cfdc4818e7bb704d89ce7f8f381bcadd74"},
      {"info GET", to.route("GET", "/v1/info", labels::info, {}), "GET", "http://192.168.1.20:47800/v1/info",
       "b1fd78e7314885e84cff8fc041bdea379b65fcc257825bcf437cd0ecc107cf61"},
      {"file", to.route("POST", "/v1/file", labels::file, {"00112233445566778899aabbccddeeff", "Report 1.pdf"}),
       "POST", "http://192.168.1.20:47800/v1/file", "31bcf99c20d99caa5310fc608ec1bc1a5c63d5871f2ebfe252e0256dc72113fc"},
      {"message", to.message("POST", "/v1/msg/power", "power", "{\"action\":\"sleep\"}"), "POST",
       "http://192.168.1.20:47800/v1/msg/power", "645780b56c7e47df949ef0bd453ccd3cea2b912a6f889233aa8dc9423b886c4f"},
      {"clipboard picture", to.message("POST", "/v1/clipimg", labels::clipImage, std::string("sealed\0bytes", 12)),
       "POST", "http://192.168.1.20:47800/v1/clipimg",
       "49026a3c0ab9abd5614f11a1542260eb4ef717ec2f17e1e1694454168bf9a476"},
      {"update package", to.message("GET", "/v1/update/windows-amd64", labels::updateArtifact, "windows-amd64|1.4.90"),
       "GET", "http://192.168.1.20:47800/v1/update/windows-amd64",
       "db0270760202b62fa4e3e54021562984773460d215156d2e109d6039fe8c06bd"},
      {"Mac window stream", to.message("POST", "/v1/stream", labels::macWindowStream, "42"), "POST",
       "http://192.168.1.20:47800/v1/stream", "361cb8e9d5e675837e3f38a905e2d698cf1ebd550daf0d0260602ad9070c9c57"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.req.method, c.method);
    EXPECT_EQ(c.req.url, c.url);
    ASSERT_EQ(c.req.headers.all().size(), 2u);
    EXPECT_EQ(c.req.headers.all()[0], (std::pair<std::string, std::string>{"X-TQ-TS", "1700000000"}));
    EXPECT_EQ(c.req.headers.all()[1], (std::pair<std::string, std::string>{"X-TQ-Sig", c.sig}));
    EXPECT_TRUE(c.req.body.empty());
  }
  // An IPv6 address in brackets, as the hand-built URLs had it.
  EXPECT_EQ((macSend{rig::pairKey, "fd7a:115c::5", 47800, sendT0}.url("/v1/info")), "http://[fd7a:115c::5]:47800/v1/info");
}

// The App copies key, address and port together and takes its own clock's
// time; a snapshot gives the same.
TEST(MacSend, TheAppHandsOutItsKeyAddressPortAndTime) {
  rig::appRig unpaired;
  EXPECT_FALSE(unpaired.app->toMac());
  EXPECT_FALSE(macSendOf(unpaired.app->snapshot(), sendT0));

  rig::appRig r(rig::macPeer({"192.168.1.20"}));
  r.clock.setUnixNanos(sendT0 * 1'000'000'000LL);
  auto offline = r.app->toMac();
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->host, "");  // no address in use: a message can only be queued
  {
    std::lock_guard lk(inside(*r.app).mu);
    inside(*r.app).addr = "192.168.1.20";
  }
  r.clock.advance(std::chrono::seconds(5));
  auto to = r.app->toMac();
  ASSERT_TRUE(to);
  EXPECT_EQ(to->key, rig::pairKey);
  EXPECT_EQ(to->host, "192.168.1.20");
  EXPECT_EQ(to->port, 47800);
  EXPECT_EQ(to->ts, sendT0 + 5);
  auto fromSnap = macSendOf(r.app->snapshot(), sendT0 + 5);
  ASSERT_TRUE(fromSnap);
  EXPECT_EQ(fromSnap->key, to->key);
  EXPECT_EQ(fromSnap->host, to->host);
  EXPECT_EQ(fromSnap->port, to->port);
  EXPECT_EQ(fromSnap->ts, to->ts);
}

}  // namespace
}  // namespace kv
