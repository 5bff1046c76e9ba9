// The HTTPS client against a local TLS server that misbehaves on purpose:
// it stalls before the handshake, mid-body or trickles, or answers and then
// keeps the connection open. The exchange's one time-out must end every
// stall, and a whole answer must not wait for the server to close.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

#include "base/asio.h"
#include "base/https_client.h"
#include "tests/support/test_cert.h"

using namespace kv;
using kv::test::makeTestCert;
using kv::test::testCert;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;

namespace {

enum class script {
  silent,         // accepts the connection, never answers the handshake
  halfBody,       // answers half a body, then nothing
  trickle,        // the body a byte every 50 ms, far slower than the time-out
  answerAndHold,  // the whole answer, then neither reads nor closes
};

// Serves one connection on its own thread by the script, then holds the
// socket open until the end of the test.
class scriptedServer {
 public:
  scriptedServer(const testCert& cert, script s) {
    ctx_.use_certificate_chain(asio::buffer(cert.certPem));
    ctx_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    th_ = std::thread([this, s] { serve(s); });
  }
  ~scriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acc_.local_endpoint(), ec);  // in case accept still waits
    th_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  void serve(script s) {
    tcp::socket sock(ioc_);
    boost::system::error_code ec;
    acc_.accept(sock, ec);
    if (ec || stop_) return;
    auto hold = [&] {
      while (!stop_) std::this_thread::sleep_for(10ms);
    };
    if (s == script::silent) return hold();
    ssl::stream<tcp::socket&> tls(sock, ctx_);
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return hold();
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(tls, buf, req, ec);
    if (ec) return hold();
    std::string body(1000, 'b');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    switch (s) {
      case script::halfBody:
        asio::write(tls, asio::buffer(head + body.substr(0, 500)), ec);
        break;
      case script::trickle:
        asio::write(tls, asio::buffer(head), ec);
        for (size_t i = 0; !ec && !stop_ && i < body.size(); i++) {
          std::this_thread::sleep_for(50ms);
          asio::write(tls, asio::buffer(body.data() + i, 1), ec);
        }
        break;
      default:
        asio::write(tls, asio::buffer(head + body), ec);
    }
    hold();
  }

  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acc_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

httpsRequest pinnedTo(const scriptedServer& s, std::chrono::milliseconds timeout, std::string* seenDer = nullptr) {
  httpsRequest q;
  q.host = "127.0.0.1";
  q.port = s.port();
  q.timeout = timeout;
  q.acceptCert = [seenDer](std::string_view der) {
    if (seenDer) *seenDer = der;
    return true;
  };
  return q;
}

}  // namespace

TEST(HTTPSClient, EveryStallEndsAtTheExchangesTimeout) {
  // The bound on the wall time is far above the time-out and far below the
  // stream's own fallback deadline: a step that misses the exchange's
  // deadline shows up here as a wait of half a minute.
  struct row {
    const char* name;
    script s;
    bool sent;
  } rows[] = {
      {"no handshake", script::silent, false},
      {"half a body", script::halfBody, true},
      {"a trickled body", script::trickle, true},
  };
  testCert cert = makeTestCert();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedServer srv(cert, r.s);
    auto start = std::chrono::steady_clock::now();
    auto o = httpsDo(pinnedTo(srv, 600ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(o.reply);
    EXPECT_NE(o.reply.error().msg.find("context deadline exceeded"), std::string::npos) << o.reply.error().msg;
    EXPECT_EQ(o.sent, r.sent);
    EXPECT_FALSE(o.refused);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(HTTPSClient, AWholeAnswerDoesNotWaitForTheServerToClose) {
  testCert cert = makeTestCert();
  scriptedServer srv(cert, script::answerAndHold);
  std::string der;
  auto start = std::chrono::steady_clock::now();
  auto o = httpsDo(pinnedTo(srv, 30s, &der));
  ASSERT_TRUE(o.reply) << o.reply.error().msg;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(o.reply->status, 200);
  EXPECT_EQ(o.reply->body, std::string(1000, 'b'));
  EXPECT_TRUE(o.sent);
  EXPECT_EQ(der, pemCertificates(cert.certPem).at(0));
}
