#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <charconv>

#include "base/asio.h"
#include "base/http.h"
#include "base/http_exchange.h"
#include "base/http_reply.h"
#include "base/http_stream.h"
#include "base/sockwait.h"

namespace kv {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

struct parsedURL {
  std::string host;
  uint16_t port = 80;
  std::string target;
};

result<parsedURL> parseURL(std::string_view url) {
  parsedURL u;
  if (!url.starts_with("http://")) return fail("unsupported protocol scheme");
  url.remove_prefix(7);
  auto slash = url.find('/');
  std::string_view hostport = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (hostport.empty()) return fail("no host in request URL");
  bool bracket = hostport.front() == '[';
  auto close = bracket ? hostport.find(']') : std::string_view::npos;
  auto colon = bracket ? (close == std::string_view::npos ? close : hostport.find(':', close)) : hostport.rfind(':');
  if (bracket && close == std::string_view::npos) return fail("invalid host in request URL");
  if (colon != std::string_view::npos) {
    auto hp = splitHostPort(hostport);
    if (!hp) return fail(hp.error());
    u.host = hp->first;
    u.port = hp->second;
  } else {
    u.host = std::string(bracket ? hostport.substr(1, close - 1) : hostport);
  }
  return u;
}

// The head, then the body as bodySource gives it: as many bytes as
// bodyLength says, or in chunks when it is -1.
result<void> writeStreamed(deadlineStream& stream, const httpClientRequest& req, const std::string& target,
                           const std::string& host) {
  bhttp::request<bhttp::empty_body> out;
  fillRequestHead(out, req.method, target, host, req.headers);
  bool chunked = req.bodyLength < 0;
  if (chunked)
    out.set(bhttp::field::transfer_encoding, "chunked");
  else
    out.set(bhttp::field::content_length, std::to_string(req.bodyLength));
  boost::system::error_code ec;
  bhttp::request_serializer<bhttp::empty_body> sr(out);
  bhttp::write_header(stream, sr, ec);
  if (ec) return fail(ec.message());
  std::string buf(256 << 10, '\0');
  uint64_t left = chunked ? 0 : static_cast<uint64_t>(req.bodyLength);
  for (;;) {
    size_t want = chunked ? buf.size() : static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!chunked && want == 0) break;
    auto n = req.bodySource(buf.data(), want);
    if (!n) return fail("body read: " + n.error().msg);
    if (*n == 0) {
      if (!chunked) return fail("body shorter than its length");
      break;
    }
    if (chunked) {
      char head[24];
      auto end = std::to_chars(head, head + 16, *n, 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      asio::write(stream, asio::buffer(head, static_cast<size_t>(end - head)), ec);
      if (!ec) asio::write(stream, asio::buffer(buf.data(), *n), ec);
      if (!ec) asio::write(stream, asio::buffer("\r\n", 2), ec);
    } else {
      asio::write(stream, asio::buffer(buf.data(), *n), ec);
      left -= *n;
    }
    if (ec)
      return fail(ec == beast::error::timeout ? "context deadline exceeded (Client.Timeout exceeded)" : ec.message());
  }
  if (chunked) asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

result<httpClientResponse> httpDo(const httpClientRequest& req) {
  auto u = parseURL(req.url);
  if (!u) return fail(req.method + " " + req.url + ": " + u.error().msg);
  asio::io_context ioc;
  tcp::socket sock(ioc);
  auto deadline = std::chrono::steady_clock::now() + req.timeout;
  auto left = [&] {
    auto d = deadline - std::chrono::steady_clock::now();
    return d.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(d) : std::chrono::milliseconds(1);
  };
  auto errText = [&](boost::system::error_code ec) {
    std::string why =
        ec == beast::error::timeout ? "context deadline exceeded (Client.Timeout exceeded)" : ec.message();
    return req.method + " \"" + req.url + "\": " + why;
  };

  boost::system::error_code ec = connectBefore(ioc, sock, u->host, u->port, deadline);
  if (ec) return fail(errText(ec));
  deadlineStream stream(sock);

  stream.expiresAfter(left());
  if (req.bodySource) {
    if (auto w = writeStreamed(stream, req, u->target, joinHostPort(u->host, u->port)); !w) {
      if (w.error().msg.starts_with("body ")) return fail(w.error());
      return fail(req.method + " \"" + req.url + "\": " + w.error().msg);
    }
  } else {
    bhttp::request<bhttp::string_body> out;
    fillRequestHead(out, req.method, u->target, joinHostPort(u->host, u->port), req.headers);
    out.body() = req.body;
    out.prepare_payload();
    bhttp::write(stream, out, ec);
    if (ec) return fail(errText(ec));
  }

  beast::flat_buffer buf;
  buf.reserve(64 << 10);  // room for big reads: Beast reads only what fits
  if (req.replyTo.body) {
    stream.expiresAfter(left());
    auto got = readReplyInto(stream, buf, req.replyTo, [](const boost::system::error_code&) { return false; });
    boost::system::error_code ig;
    sock.shutdown(tcp::socket::shutdown_both, ig);
    sock.close(ig);
    if (got.own) return fail(*got.own);
    if (got.ec) return fail(errText(got.ec));
    return std::move(got.head);
  }
  bhttp::response_parser<bhttp::string_body> parser;
  limitReply(parser, req.maxReply);
  stream.expiresAfter(left());
  bhttp::read_header(stream, buf, parser, ec);
  if (!ec) {
    auto len = parser.content_length();
    if (len && *len > req.maxReply) return fail(req.method + " \"" + req.url + "\": reply too large");
    stream.expiresAfter(left());
    if (!parser.is_done()) bhttp::read(stream, buf, parser, ec);
  }
  if (ec == bhttp::error::body_limit) return fail(req.method + " \"" + req.url + "\": reply too large");
  if (ec) return fail(errText(ec));
  httpClientResponse r = clientResponseOf(parser.get());
  boost::system::error_code ig;
  sock.shutdown(tcp::socket::shutdown_both, ig);
  sock.close(ig);
  return r;
}

struct httpDuplex::impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::atomic<bool> stop{false};
  deadlineStream in{sock, &stop};
  deadlineStream out{sock, &stop};
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  httpClientResponse head;
  std::string what;  // method and URL, for error texts

  ~impl() {
    boost::system::error_code ig;
    sock.shutdown(tcp::socket::shutdown_both, ig);
    sock.close(ig);
  }
  Error err(boost::system::error_code ec) const {
    if (stop) return Error(what + ": operation canceled");
    std::string why =
        ec == beast::error::timeout ? "context deadline exceeded (Client.Timeout exceeded)" : ec.message();
    return Error(what + ": " + why);
  }
};

httpDuplex::httpDuplex(std::unique_ptr<impl> p) : p_(std::move(p)) {}
httpDuplex::~httpDuplex() = default;

const httpClientResponse& httpDuplex::head() const { return p_->head; }

result<std::unique_ptr<httpDuplex>> httpDuplex::open(const httpClientRequest& req, options o) {
  auto u = parseURL(req.url);
  if (!u) return fail(req.method + " " + req.url + ": " + u.error().msg);
  auto p = std::make_unique<impl>();
  p->what = req.method + " \"" + req.url + "\"";
  auto start = std::chrono::steady_clock::now();
  if (auto ec = connectBefore(p->ioc, p->sock, u->host, u->port, start + o.connectTimeout); ec) return fail(p->err(ec));
  p->out.expiresAt(std::chrono::steady_clock::now() + o.headTimeout);
  p->in.expiresAt(std::chrono::steady_clock::now() + o.headTimeout);
  bhttp::request<bhttp::empty_body> head;
  fillRequestHead(head, req.method, u->target, joinHostPort(u->host, u->port), req.headers);
  head.set(bhttp::field::transfer_encoding, "chunked");
  bhttp::request_serializer<bhttp::empty_body> sr(head);
  boost::system::error_code ec;
  bhttp::write_header(p->out, sr, ec);
  if (ec) return fail(p->err(ec));
  p->buf.reserve(256 << 10);
  p->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  p->parser.header_limit(httpHeaderLimit);
  bhttp::read_header(p->in, p->buf, p->parser, ec);
  if (ec) return fail(p->err(ec));
  auto& m = p->parser.get();
  p->head.status = static_cast<int>(m.result_int());
  p->head.reason = std::string(m.reason());
  for (auto& f : m) p->head.headers.add(std::string(f.name_string()), std::string(f.value()));
  // From here on the link lives as long as its owner wants it.
  p->in.expiresAt(std::chrono::steady_clock::time_point::max());
  p->out.expiresAt(std::chrono::steady_clock::time_point::max());
  return std::unique_ptr<httpDuplex>(new httpDuplex(std::move(p)));
}

result<size_t> httpDuplex::read(char* buf, size_t n) {
  auto& p = *p_;
  if (n == 0) return size_t(0);
  while (!p.parser.is_done()) {
    auto& body = p.parser.get().body();
    body.data = buf;
    body.size = n;
    boost::system::error_code ec;
    bhttp::read_some(p.in, p.buf, p.parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    if (got > 0) return got;
    if (ec) return fail(p.err(ec));
  }
  return size_t(0);
}

result<void> httpDuplex::write(std::string_view piece) {
  auto& p = *p_;
  if (p.stop) return fail(p.what + ": operation canceled");
  if (piece.empty()) return {};
  char head[24];
  auto end = std::to_chars(head, head + 16, piece.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  std::array<asio::const_buffer, 3> parts{asio::buffer(head, static_cast<size_t>(end - head)),
                                          asio::buffer(piece.data(), piece.size()), asio::buffer("\r\n", 2)};
  boost::system::error_code ec;
  asio::write(p.out, parts, ec);
  if (ec) return fail(p.err(ec));
  return {};
}

void httpDuplex::cancel() {
  p_->stop = true;
  shutdownSocket(static_cast<nativeSocket>(p_->sock.native_handle()));
}

}  // namespace kv
