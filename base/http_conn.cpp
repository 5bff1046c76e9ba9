// One connection's exchange: its requests read, routed and answered, a
// turn at a time.
#include <algorithm>
#include <limits>

#include "base/http_limits.h"
#include "base/http_server_impl.h"
#include "base/http_stream.h"
#include "base/log.h"
#include "base/socketconn.h"

namespace kv {

thread_local const httpServer::impl* connOwner = nullptr;

// An address as text, IPv4 (plain or mapped) without inet_ntop's printf,
// which would otherwise be a good part of a short request's cost.
std::string addressText(const asio::ip::address& a) {
  auto dotted = [](const asio::ip::address_v4& v4, std::string out) {
    for (auto b : v4.to_bytes()) {
      if (out.size() && out.back() != ':') out += '.';
      out += std::to_string(b);
    }
    return out;
  };
  if (a.is_v4()) return dotted(a.to_v4(), {});
  if (a.to_v6().is_v4_mapped()) return dotted(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), "::ffff:");
  return a.to_string();
}

namespace {

class exchange final : public httpExchange {
 public:
  // beforeTake (may be empty) runs before the socket is handed over.
  exchange(std::shared_ptr<asio::io_context> ioc, const httpServer::options& opt, tcp::socket& sock,
           deadlineStream& stream, beast::flat_buffer& buf, reqParser& parser, const std::function<void()>& beforeTake)
      : ioc_(std::move(ioc)),
        opt_(opt),
        sock_(sock),
        stream_(stream),
        buf_(buf),
        parser_(parser),
        beforeTake_(beforeTake) {}

  std::unique_ptr<netConn> takeOver() override {
    if (taken_) return nullptr;
    taken_ = true;
    if (beforeTake_) beforeTake_();
    auto data = buf_.data();
    std::string pending(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    return std::make_unique<socketConn>(ioc_, std::move(sock_), std::move(pending));
  }

  result<std::string> readBody(size_t maxBytes) override { return readBodyWithin(maxBytes, {}); }

  result<std::string> readBodyWithin(size_t maxBytes, std::chrono::milliseconds allowance) override {
    if (taken_) return fail("connection taken over");
    if (bodyRead_) return body_;
    bodyRead_ = true;
    auto len = parser_.content_length();
    if (len && *len > maxBytes) {
      tooLarge_ = true;
      return fail("http: request body too large");
    }
    parser_.body_limit(maxBytes);
    boost::system::error_code ec;
    stream_.expiresAfter(allowance.count() > 0 ? allowance : bodyAllowance(len.value_or(maxBytes)));
    if (!parser_.is_done()) {
      // Beast reads as much as the buffer has room for: left at the size the
      // headers needed, a body of some MiB would come 512 bytes a call.
      buf_.reserve(static_cast<size_t>(std::min<uint64_t>(len.value_or(maxBytes), 64 << 10)));
      bhttp::read(stream_, buf_, parser_, ec);
    }
    if (ec == bhttp::error::body_limit) {
      tooLarge_ = true;
      return fail("http: request body too large");
    }
    if (ec) return fail("read body: " + ec.message());
    body_ = parser_.get().body();
    return body_;
  }

  result<size_t> readBodySome(char* out, size_t n) override {
    if (taken_) return fail("connection taken over");
    if (!streaming_) {
      if (bodyRead_) return httpExchange::readBodySome(out, n);
      bodyRead_ = true;
      // A parser of its own that writes into the caller's buffer, so the body
      // is never gathered (and no room for its whole length is reserved).
      streaming_.emplace(std::move(parser_));
      streaming_->body_limit(std::numeric_limits<std::uint64_t>::max());
      // Beast reads as much as the buffer has room for; left at the size the
      // headers needed, a big body would come 512 bytes a call.
      buf_.reserve(64 << 10);
      stream_.expiresAfter(bodyAllowance(streaming_->content_length().value_or(uint64_t(1) << 40)));
    }
    auto& p = *streaming_;
    while (!p.is_done()) {
      p.get().body().data = out;
      p.get().body().size = n;
      boost::system::error_code ec;
      bhttp::read(stream_, buf_, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail("read body: " + ec.message());
      if (size_t got = n - p.get().body().size; got > 0) return got;
    }
    return size_t(0);
  }

  bool taken() const { return taken_; }

 private:
  std::chrono::milliseconds bodyAllowance(uint64_t bytes) const {
    uint64_t rate = std::max<uint64_t>(opt_.minBodyRate, 1);
    uint64_t extraMs = std::min<uint64_t>(bytes, uint64_t(1) << 40) * 1000 / rate;
    return opt_.bodyTimeout + std::chrono::milliseconds(extraMs);
  }

  std::shared_ptr<asio::io_context> ioc_;
  const httpServer::options& opt_;
  tcp::socket& sock_;
  deadlineStream& stream_;
  beast::flat_buffer& buf_;
  reqParser& parser_;
  const std::function<void()>& beforeTake_;
  bool taken_ = false, bodyRead_ = false, tooLarge_ = false;
  std::string body_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> streaming_;
};

void fillRequest(httpRequest& r, const bhttp::request_parser<bhttp::string_body>::value_type& m,
                 const std::string& remoteIP, uint16_t remotePort) {
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {  // absolute form
    auto slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  r.path = urlDecode(t.substr(0, q), false);
  r.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  for (auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.remoteIP = remoteIP;
  r.remotePort = remotePort;
}

bool writeResponse(deadlineStream& stream, const httpHeaders& always, httpResponse& res, bool keepAlive,
                   unsigned version) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (auto& [k, v] : res.headers.all()) out.insert(k, v);
  for (auto& [k, v] : always.all())
    if (!res.headers.has(k)) out.insert(k, v);
  if (!res.body.empty() && !res.headers.has("Content-Type"))
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  boost::system::error_code ec;
  stream.expiresAfter(std::chrono::minutes(5));
  bhttp::write(stream, out, ec);
  return !ec;
}

// No Transfer-Encoding, or exactly one that says "chunked".
bool plainFraming(const reqParser::value_type& m) {
  size_t n = 0;
  bool chunked = false;
  for (auto& f : m) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    n++;
    chunked = beast::iequals(f.value(), "chunked");
  }
  return n == 0 || (n == 1 && chunked);
}

enum class served { keep, close, taken };

// Answers one request whose head the parser holds: routes it, reads its
// body, runs its handler and writes the answer.
served serveParsed(const std::shared_ptr<httpServer::impl>& self, httpConn& c, deadlineStream& stream,
                   const std::function<void()>& beforeTake) {
  reqParser& parser = *c.parser;
  auto& msg = parser.get();
  if (!plainFraming(msg)) {
    // Whatever the client meant, we would read its body differently and
    // take the rest for a request of its own.
    httpResponse bad = httpResponse::text(400, "400 Bad Request: unsupported transfer encoding");
    writeResponse(stream, self->opt.responseHeaders, bad, false, 11);
    return served::close;
  }
  httpRequest req;
  fillRequest(req, msg, c.remoteIP, c.remotePort);
  req.connID = c.id;
  req.preferred = c.preferred;
  unsigned version = msg.version();
  bool keepAlive = msg.keep_alive();

  exchange ex(self->connIoc, self->opt, c.sock, stream, c.buf, parser, beforeTake);
  std::optional<httpResponse> res;
  if (self->opt.filter) res = self->opt.filter(req);
  const httpServer::impl::route* rt = res ? nullptr : self->match(req.path);
  if (!res && !rt) res = httpResponse::text(404, "404 page not found");
  if (!res && !rt->ro.deferBody) {
    auto body = ex.readBody(rt->ro.maxBody);
    if (!body) {
      res = httpResponse::text(413, "request body too large");
      if (body.error().msg.find("too large") == std::string::npos) return served::close;  // transport failure
      keepAlive = false;
    } else {
      req.body = *body;
    }
  }
  if (!res) {
    try {
      res = rt->h(req, ex);
    } catch (const std::exception& e) {
      logf("http: handler %s: %s", req.path.c_str(), e.what());
      res = httpResponse::text(500, "internal error");
    }
    if (ex.taken()) return served::taken;
  }
  if (!parser.is_done()) keepAlive = false;  // an unread body: don't try to find the next request in it
  bool written = writeResponse(stream, self->opt.responseHeaders, *res, keepAlive, version);
  if (auto after = ex.takeAfterAnswer()) after();
  return written && keepAlive ? served::keep : served::close;
}

void newParser(std::optional<reqParser>& p) {
  p.emplace();
  p->header_limit(httpHeaderLimit);
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
}


enum class headState { more, ready, gone, bad };

// Reads what the socket has without waiting and parses the head from it. A
// head that is in, in our buffer or the socket's, is served however late
// its turn came; only a head still missing when the socket has nothing
// more counts against the deadline.
headState readHead(httpConn& c) {
  if (!c.parser) newParser(c.parser);
  for (;;) {
    boost::system::error_code ec;
    if (c.buf.size() > 0) {
      size_t used = c.parser->put(c.buf.data(), ec);
      c.buf.consume(used);
      if (ec && ec != bhttp::error::need_more) return headState::bad;
      if (c.parser->is_header_done()) return headState::ready;
    }
    const bool late = steadyMs() >= c.deadline.load(std::memory_order_relaxed);
    size_t n = c.sock.read_some(c.buf.prepare(beast::read_size(c.buf, 64 << 10)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return late ? headState::gone : headState::more;
    // Shut down by the tick at its deadline, or the client went: a half
    // head from a client still there is a bad request.
    if (ec == asio::error::eof && late) return headState::gone;
    if (ec == asio::error::eof) return c.buf.size() == 0 && !c.parser->got_some() ? headState::gone : headState::bad;
    if (ec) return headState::gone;
    c.buf.commit(n);
  }
}

}  // namespace

turnEnd serveTurn(const std::shared_ptr<httpServer::impl>& self, httpConn& c, std::atomic<uint64_t>* inRequest,
                  uint64_t& seq, const std::function<void()>& beforeTake) {
  const int64_t until = steadyMs() + turnMs;
  for (int n = 0;; n++) {
    if (self->stopping) return turnEnd::closed;
    if (n == turnRequests || (n > 0 && steadyMs() >= until)) {
      // Requests already read wait in the queue; any still in the socket
      // come back through the poll, behind those before them.
      return c.buf.size() > 0 ? turnEnd::more : turnEnd::idle;
    }
    auto h = readHead(c);
    if (h == headState::more) return turnEnd::idle;
    deadlineStream stream(c.sock, &self->stopping);
    if (h == headState::bad) {
      httpResponse bad = httpResponse::text(400, "400 Bad Request");
      writeResponse(stream, self->opt.responseHeaders, bad, false, 11);
    }
    if (h != headState::ready) return turnEnd::closed;
    if (inRequest) inRequest->store(++seq, std::memory_order_relaxed);
    auto r = serveParsed(self, c, stream, beforeTake);
    if (inRequest) inRequest->store(0, std::memory_order_relaxed);
    if (r == served::taken) return turnEnd::taken;
    if (r == served::close) return turnEnd::closed;
    c.parser.reset();
    c.deadline.store(steadyMs() + self->opt.headerTimeout.count(), std::memory_order_relaxed);
  }
}

}  // namespace kv
