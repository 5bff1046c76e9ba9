#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/https_client.h"
#include "base/protect.h"
#include "panel/devicecontrol.h"
#include "tests/core/testutil.h"
#include "tests/support/instant_clock.h"
#include "tests/support/test_cert.h"

using namespace kv;
using kv::test::makeTestCert;
using kv::test::testCert;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

struct seenRequest {
  std::string method, target, auth, body;
};

// A local HTTPS server playing Sunshine's admin interface: each request
// goes to the handler, which answers status and body.
class fakeSunshine {
 public:
  using handler = std::function<std::pair<int, std::string>(const seenRequest&)>;
  fakeSunshine(const testCert& cert, handler h)
      : ctx_(ssl::context::tls_server),
        acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        h_(std::move(h)) {
    ctx_.use_certificate_chain(asio::buffer(cert.certPem));
    ctx_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    thread_ = std::thread([this] { loop(); });
  }
  ~fakeSunshine() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with one last connection.
    tcp::socket s(ioc_);
    s.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  std::vector<seenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acc_.accept(sock, ec);
      if (ec || stop_) return;
      beast::ssl_stream<tcp::socket> s(std::move(sock), ctx_);
      s.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      if (ec) continue;
      seenRequest r{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[bhttp::field::authorization]), req.body()};
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
      }
      auto [status, body] = h_(r);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
      res.body() = body;
      res.set(bhttp::field::content_type, "application/json");
      res.prepare_payload();
      bhttp::write(s, res, ec);
      s.shutdown(ec);
    }
  }
  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acc_;
  handler h_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<seenRequest> seen_;
};

// The admin object with a fake clock that sleeping moves.
struct rig {
  kv::testing::tempDir dir{"sunshine"};
  testCert cert = makeTestCert();
  kv::testing::instantClock clock;
  int sleeps = 0;
  std::filesystem::path exe = dir.path() / "Sunshine" / "sunshine.exe";
  std::filesystem::path certFile = dir.path() / "Sunshine" / "config" / "credentials" / "cacert.pem";
  std::filesystem::path credFile = dir.path() / "sunshine-cred.bin";

  rig() {
    std::filesystem::create_directories(certFile.parent_path());
    EXPECT_TRUE(writeFileAtomic(exe, "MZ"));
    EXPECT_TRUE(writeFileAtomic(certFile, cert.certPem));
  }
  bool listenerOurs = false;
  sunshineAdmin admin(uint16_t port, sunshineTransport call = {}) {
    clock.onSleep = [this] { sleeps++; };
    return sunshineAdmin(
        exe, credFile,
        call ? call : sunshineHTTPS("127.0.0.1", port, sunshineCertPath(exe), [this] { return listenerOurs; }), clock,
        [] { return std::string("Kv7-00112233445566778899aabb"); });
  }
  std::string stored() {
    auto t = loadProtected(credFile);
    return t ? *t : "";
  }
};

std::string basic(const std::string& user, const std::string& pass) {
  return "Basic " + base64Encode(user + ":" + pass);
}

// A port nobody listens on.
uint16_t deadPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

TEST(Sunshine, NotInstalledAndNotRunning) {
  rig r;
  auto a = r.admin(deadPort());
  EXPECT_EQ(a.ensure().error().msg, "Sunshine isn’t running");
  // Nothing reached Sunshine: the password made for it is forgotten.
  EXPECT_FALSE(std::filesystem::exists(r.credFile));
  std::filesystem::remove(r.exe);
  EXPECT_EQ(a.ensure().error().msg, "Sunshine isn’t installed on this computer");
}

TEST(Sunshine, FirstEnsureStoresThePasswordBeforeSettingIt) {
  rig r;
  std::string storedWhenAsked;
  fakeSunshine s(r.cert, [&](const seenRequest&) {
    storedWhenAsked = r.stored();
    return std::pair{200, std::string(R"({"status":true})")};
  });
  auto a = r.admin(s.port());
  ASSERT_TRUE(a.ensure());
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/password");
  EXPECT_EQ(seen[0].auth, "");
  EXPECT_EQ(seen[0].body, R"({"newUsername":"tesmora","newPassword":"Kv7-00112233445566778899aabb",)"
                          R"("confirmNewPassword":"Kv7-00112233445566778899aabb"})");
  EXPECT_EQ(storedWhenAsked, "tesmora\nKv7-00112233445566778899aabb");
  EXPECT_EQ(a.creds(), (std::pair<std::string, std::string>{"tesmora", "Kv7-00112233445566778899aabb"}));
  EXPECT_EQ(r.sleeps, 1);
}

TEST(Sunshine, RefusedPasswordChangeForgetsTheNewPassword) {
  rig r;
  fakeSunshine s(r.cert, [](const seenRequest&) { return std::pair{401, std::string(R"({"status":false})")}; });
  auto a = r.admin(s.port());
  EXPECT_EQ(a.ensure().error().msg, "Sunshine already has a different admin password, so Kelvara can’t manage it");
  EXPECT_FALSE(std::filesystem::exists(r.credFile));
}

TEST(Sunshine, StoredCredentialsAreCheckedWithConfig) {
  rig r;
  ASSERT_TRUE(saveProtected(r.credFile, "tesmora\nsecret-1"));
  int status = 200;
  fakeSunshine s(r.cert, [&](const seenRequest&) { return std::pair{status, std::string("{}")}; });
  auto a = r.admin(s.port());
  ASSERT_TRUE(a.ensure());
  EXPECT_EQ(s.seen().at(0).target, "/api/config");
  EXPECT_EQ(s.seen().at(0).auth, basic("tesmora", "secret-1"));
  status = 401;
  EXPECT_EQ(a.ensure().error().msg, "Sunshine’s admin password has changed, so Kelvara can’t manage it");
  EXPECT_EQ(r.stored(), "tesmora\nsecret-1");  // never replaced here
}

TEST(Sunshine, AServerWithAnotherCertificateNeverSeesCredentials) {
  rig r;
  ASSERT_TRUE(saveProtected(r.credFile, "tesmora\nsecret-1"));
  testCert other = makeTestCert();
  fakeSunshine s(other, [](const seenRequest&) { return std::pair{200, std::string(R"({"status":true})")}; });
  auto a = r.admin(s.port());
  EXPECT_EQ(a.ensure().error().msg, "The program answering on Sunshine’s port isn’t this computer’s Sunshine");
  EXPECT_EQ(a.pin("1234", "").error().msg, "The program answering on Sunshine’s port isn’t this computer’s Sunshine");
  std::filesystem::remove(r.credFile);
  EXPECT_EQ(a.ensure().error().msg, "The program answering on Sunshine’s port isn’t this computer’s Sunshine");
  EXPECT_TRUE(s.seen().empty());
  EXPECT_FALSE(std::filesystem::exists(r.credFile));
  // Without Sunshine's certificate file nothing can be proven either.
  std::filesystem::remove(r.certFile);
  fakeSunshine own(r.cert, [](const seenRequest&) { return std::pair{200, std::string(R"({"status":true})")}; });
  EXPECT_FALSE(r.admin(own.port()).ensure());
  EXPECT_TRUE(own.seen().empty());
  // Then only a listener that is Sunshine's own program is trusted.
  r.listenerOurs = true;
  EXPECT_TRUE(r.admin(own.port()).ensure());
  EXPECT_EQ(own.seen().size(), 1u);
}

TEST(Sunshine, CertificatePathFollowsSunshineSettings) {
  rig r;
  auto conf = r.exe.parent_path() / "config" / "sunshine.conf";
  EXPECT_EQ(sunshineCertPath(r.exe), r.certFile);
  ASSERT_TRUE(writeFileAtomic(conf, "port = 47989\n cert = mine/web.pem \r\npkey = mine/web.key\n"));
  EXPECT_EQ(sunshineCertPath(r.exe), r.exe.parent_path() / "config" / "mine/web.pem");
}

TEST(Sunshine, PinWaitsForOnePendingPairing) {
  rig r;
  ASSERT_TRUE(saveProtected(r.credFile, "tesmora\nsecret-1"));
  int polls = 0;
  fakeSunshine s(r.cert, [&](const seenRequest& q) {
    if (q.method == "GET") {
      polls++;
      if (polls < 3) return std::pair{200, std::string(R"({"pairings":[]})")};
      return std::pair{200, std::string(R"({"pairings":[{"id":17,"name":"Moonlight"}]})")};
    }
    return std::pair{200, std::string(R"({"status":true})")};
  });
  auto a = r.admin(s.port());
  ASSERT_TRUE(a.pin("4821", ""));
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, R"({"pairing_id":17,"pin":"4821","name":"Kelvara"})");
  EXPECT_EQ(seen[3].auth, basic("tesmora", "secret-1"));
  EXPECT_EQ(r.sleeps, 2);
}

TEST(Sunshine, PinOutcomes) {
  struct row {
    const char* pending;
    int postStatus;
    const char* postBody;
    const char* want;  // "" for success
  } rows[] = {
      {R"({"pairings":[{"id":"a1"}]})", 200, R"({"status":true})", ""},
      {R"({"pairings":[{"id":"a1"}]})", 200, R"({"status":false})", "Sunshine didn’t accept the PIN (HTTP 200)"},
      {R"({"pairings":[{"id":"a1"}]})", 400, "{}", "Sunshine didn’t accept the PIN (HTTP 400)"},
      {R"({"pairings":[{"id":"a1"},{"id":"b2"}]})", 200, R"({"status":true})",
       "More than one device is waiting to pair with Sunshine, so Kelvara can’t tell which is the Mac"},
      {R"({"pairings":[]})", 200, "{}", "The pairing request didn’t reach Sunshine"},
      {"not json", 200, "{}", "The pairing request didn’t reach Sunshine"},
  };
  for (auto& row : rows) {
    rig r;
    fakeSunshine s(r.cert, [&](const seenRequest& q) {
      if (q.method == "GET") return std::pair{200, std::string(row.pending)};
      return std::pair{row.postStatus, std::string(row.postBody)};
    });
    auto a = r.admin(s.port());
    auto res = a.pin("1111", "MacBook");
    if (*row.want == 0) {
      EXPECT_TRUE(res) << row.pending;
    } else {
      ASSERT_FALSE(res) << row.pending;
      EXPECT_EQ(res.error().msg, row.want) << row.pending;
    }
  }
}

TEST(Sunshine, PinGivesUpAfterAMinuteWithoutSunshine) {
  rig r;
  auto a = r.admin(deadPort());
  EXPECT_EQ(a.pin("1111", "").error().msg, "The pairing request didn’t reach Sunshine");
  EXPECT_EQ(r.sleeps, 60);
}

TEST(Sunshine, AnswerWithoutTheRequestBeingSeenKeepsThePassword) {
  // The request left but no answer came back: Sunshine may have taken the
  // password, so it stays stored.
  rig r;
  sunshineTransport lost = [](const std::string&, const std::string&, const std::optional<json>&, const std::string&,
                              const std::string&) {
    sunshineReply rep;
    rep.sent = true;
    rep.err = Error("read: connection reset");
    return rep;
  };
  EXPECT_EQ(r.admin(0, lost).ensure().error().msg, "Sunshine isn’t running");
  EXPECT_EQ(r.stored(), "tesmora\nKv7-00112233445566778899aabb");
}

TEST(Sunshine, GeneratedPasswordForm) {
  std::string p = sunshinePassword();
  ASSERT_EQ(p.size(), 28u);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(p[0])));
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(p[1])));
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(p[2])));
  EXPECT_EQ(p[3], '-');
  EXPECT_EQ(p.substr(4).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(p, sunshinePassword());
}

TEST(VirtualDisplay, ReadyOnlyWithTheTallMode) {
  kv::testing::tempDir d("vdd");
  auto f = d.path() / "vdd_settings.xml";
  EXPECT_FALSE(virtualDisplayReady(f));
  ASSERT_TRUE(writeFileAtomic(f, "<vdd><resolution><width>2560</width><height>1440</height></resolution></vdd>"));
  EXPECT_FALSE(virtualDisplayReady(f));
  ASSERT_TRUE(writeFileAtomic(f, "<vdd><resolution><width>2560</width><height>1600</height></resolution></vdd>"));
  EXPECT_TRUE(virtualDisplayReady(f));
}

TEST(HTTPSClient, VerifiedModeRefusesASelfMadeCertificate) {
  rig r;
  fakeSunshine s(r.cert, [](const seenRequest&) { return std::pair{200, std::string("{}")}; });
  httpsRequest q;
  q.host = "127.0.0.1";
  q.port = s.port();
  q.timeout = 5s;
  auto o = httpsDo(q);
  EXPECT_FALSE(o.reply);
  EXPECT_FALSE(o.sent);
  EXPECT_TRUE(s.seen().empty());
  auto pins = pemCertificates(r.cert.certPem + makeTestCert().certPem);
  EXPECT_EQ(pins.size(), 2u);
}
