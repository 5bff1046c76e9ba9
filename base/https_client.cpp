#include "base/https_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/asio.h"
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
  try {
    asio::io_context ioc;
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
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    if (!pinned) stream.set_verify_callback(ssl::host_name_verification(req.host));
    boost::system::error_code addrEc;
    asio::ip::make_address(req.host, addrEc);
    if (addrEc && !SSL_set_tlsext_host_name(stream.native_handle(), req.host.c_str()))
      return failWith("server name");

    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    auto left = [&] {
      auto d = deadline - std::chrono::steady_clock::now();
      return d.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(d) : std::chrono::milliseconds(1);
    };
    auto step = [&](auto start) {
      boost::system::error_code result = asio::error::would_block;
      beast::get_lowest_layer(stream).expires_after(left());
      start([&](boost::system::error_code ec, auto&&...) { result = ec; });
      ioc.restart();
      ioc.run();
      return result;
    };
    auto why = [](boost::system::error_code ec) {
      return ec == beast::error::timeout ? std::string("context deadline exceeded") : ec.message();
    };

    std::vector<tcp::endpoint> eps;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(req.host, ec);
    if (!ec) {
      eps.emplace_back(addr, req.port);
    } else {
      tcp::resolver res(ioc);
      auto found = res.resolve(req.host, std::to_string(req.port), ec);
      if (ec) return failWith(why(ec));
      for (auto& e : found) eps.push_back(e.endpoint());
    }
    ec = step([&](auto cb) { beast::get_lowest_layer(stream).async_connect(eps, cb); });
    if (ec) return failWith(why(ec));
    ec = step([&](auto cb) { stream.async_handshake(ssl::stream_base::client, cb); });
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

    bhttp::request<bhttp::string_body> out{bhttp::string_to_verb(req.method), req.target, 11};
    if (out.method() == bhttp::verb::unknown) out.method_string(req.method);
    // The default port stays out of Host, as every browser sends it.
    std::string hostField = joinHostPort(req.host, req.port);
    if (req.port == 443) hostField.resize(hostField.rfind(':'));
    out.set(bhttp::field::host, hostField);
    out.set(bhttp::field::user_agent, "Kelvara");
    for (auto& [k, v] : req.headers.all()) out.set(k, v);
    out.body() = req.body;
    out.keep_alive(false);
    out.prepare_payload();
    o.sent = true;
    ec = step([&](auto cb) { bhttp::async_write(stream, out, cb); });
    if (ec) return failWith(why(ec));

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(req.maxReply);
    parser.header_limit(64 << 10);
    ec = step([&](auto cb) { bhttp::async_read(stream, buf, parser, cb); });
    // A server that closes without close_notify still gave its whole answer.
    if (ec == ssl::error::stream_truncated && parser.is_done()) ec = {};
    if (ec == bhttp::error::body_limit) return failWith("reply too large");
    if (ec) return failWith(why(ec));
    auto& m = parser.get();
    httpClientResponse r;
    r.status = static_cast<int>(m.result_int());
    for (auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(m.body());
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    o.reply = std::move(r);
    return o;
  } catch (const std::exception& e) {
    return failWith(e.what());
  }
}

}  // namespace kv
