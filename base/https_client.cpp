#include "base/https_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/asio.h"
#include "base/http_exchange.h"
#include "base/http_reply.h"
#include "base/http_stream.h"
#include "base/trust.h"

namespace kv {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

std::vector<std::string> pemCertificates(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.push_back(derOf(c));
    X509_free(c);
  }
  BIO_free(bio);
  return out;
}

httpsOutcome httpsDo(const httpsRequest& req) {
  httpsOutcome o;
  std::string where = req.method + " \"https://" + joinHostPort(req.host, req.port) + req.target + "\"";
  auto failWith = [&](std::string why) {
    o.reply = fail(where + ": " + why);
    return o;
  };
  auto why = [](boost::system::error_code ec) {
    return ec == beast::error::timeout ? std::string("context deadline exceeded") : ec.message();
  };
  try {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    const bool pinned = static_cast<bool>(req.acceptCert);
    if (pinned) {
      // The pin decides after the handshake; the chain of a self-made
      // certificate would never verify.
      ctx.set_verify_mode(ssl::verify_none);
    } else {
      if (auto t = useSystemTrust(ctx.native_handle()); !t) return failWith(t.error().msg);
      ctx.set_verify_mode(ssl::verify_peer);
    }

    // The io_context only carries the connect; after it every read and write
    // is a plain non-blocking call on this thread (see base/http_stream.h).
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    asio::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec = connectBefore(ioc, sock, req.host, req.port, deadline);
    if (ec) return failWith(why(ec));
    deadlineStream raw(sock);
    raw.expiresAt(deadline);
    ssl::stream<deadlineStream&> stream(raw, ctx);
    if (!pinned) stream.set_verify_callback(ssl::host_name_verification(req.host));
    boost::system::error_code addrEc;
    asio::ip::make_address(req.host, addrEc);
    if (addrEc && !SSL_set_tlsext_host_name(stream.native_handle(), req.host.c_str())) return failWith("server name");

    stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
      o.refused = !pinned && ec.category() == asio::error::get_ssl_category();
      return failWith(why(ec));
    }
    if (pinned) {
      X509* cert = SSL_get1_peer_certificate(stream.native_handle());
      std::string der = cert ? derOf(cert) : std::string();
      if (cert) X509_free(cert);
      if (der.empty() || !req.acceptCert(der)) {
        o.refused = true;
        return failWith("the server's certificate is not the expected one");
      }
    }

    // The default port stays out of Host, as every browser sends it.
    std::string hostField = joinHostPort(req.host, req.port);
    if (req.port == 443) hostField.resize(hostField.rfind(':'));
    bhttp::request<bhttp::string_body> out;
    fillRequestHead(out, req.method, req.target, hostField, req.headers);
    out.body() = req.body;
    out.prepare_payload();
    o.sent = true;
    bhttp::write(stream, out, ec);
    if (ec) return failWith(why(ec));

    beast::flat_buffer buf;
    buf.reserve(64 << 10);  // room for big reads: Beast reads only what fits
    if (req.replyTo.body) {
      auto got = readReplyInto(stream, buf, req.replyTo,
                               [](const boost::system::error_code& e) { return e == ssl::error::stream_truncated; });
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      if (got.own) {
        o.reply = fail(*got.own);
        return o;
      }
      if (got.ec) return failWith(why(got.ec));
      o.reply = std::move(got.head);
      return o;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    limitReply(parser, req.maxReply);
    bhttp::read(stream, buf, parser, ec);
    // A server that closes without close_notify still gave its whole answer.
    if (ec == ssl::error::stream_truncated && parser.is_done()) ec = {};
    if (ec == bhttp::error::body_limit) return failWith("reply too large");
    if (ec) return failWith(why(ec));
    o.reply = clientResponseOf(parser.get());

    // Our close_notify goes out (bounded by the deadline like every write);
    // the server's is not waited for: the answer is whole and the
    // connection ends here either way.
    SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    stream.shutdown(ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    return o;
  } catch (const std::exception& e) {
    return failWith(e.what());
  }
}

}  // namespace kv
