#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "base/asio.h"
#include "base/http.h"
#include "base/log.h"
#include "base/socketconn.h"
#include "base/sockwait.h"

namespace kv {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct httpServer::impl {
  struct route {
    std::string pattern;
    httpHandler h;
    httpRouteOptions ro;
  };

  options opt;
  std::vector<route> routes;
  asio::io_context ioc;
  tcp::acceptor acc{ioc};
  std::atomic<size_t> active{0};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::set<nativeSocket> live;  // open connections, shut down on stop

  const route* match(const std::string& path) const {
    const route* best = nullptr;
    for (auto& r : routes) {
      bool prefix = r.pattern.ends_with('/');
      bool ok = prefix ? path.starts_with(r.pattern) : path == r.pattern;
      if (ok && (!best || r.pattern.size() > best->pattern.size())) best = &r;
    }
    return best;
  }
};

namespace {

using reqParser = bhttp::request_parser<bhttp::string_body>;

// Runs one asynchronous step on the connection's own io_context with a time-out.
template <class Start>
boost::system::error_code runStep(asio::io_context& ioc, beast::tcp_stream& stream, std::chrono::milliseconds limit,
                                  Start start) {
  boost::system::error_code result = asio::error::would_block;
  stream.expires_after(limit);
  start([&](boost::system::error_code ec, size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

class exchange final : public httpExchange {
 public:
  exchange(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream& stream, beast::flat_buffer& buf, reqParser& parser)
      : ioc_(ioc), stream_(stream), buf_(buf), parser_(parser) {}

  std::unique_ptr<netConn> takeOver() override {
    if (taken_) return nullptr;
    taken_ = true;
    stream_.expires_never();
    auto data = buf_.data();
    std::string pending(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    tcp::socket sock = stream_.release_socket();
    return std::make_unique<socketConn>(ioc_, std::move(sock), std::move(pending));
  }

  result<std::string> readBody(size_t maxBytes) override {
    if (taken_) return fail("connection taken over");
    if (bodyRead_) return body_;
    bodyRead_ = true;
    auto len = parser_.content_length();
    if (len && *len > maxBytes) {
      tooLarge_ = true;
      return fail("http: request body too large");
    }
    parser_.body_limit(maxBytes);
    auto ec = runStep(*ioc_, stream_, std::chrono::minutes(10),
                      [&](auto cb) { bhttp::async_read(stream_, buf_, parser_, cb); });
    if (ec == bhttp::error::body_limit) {
      tooLarge_ = true;
      return fail("http: request body too large");
    }
    if (ec) return fail("read body: " + ec.message());
    body_ = parser_.get().body();
    return body_;
  }

  bool taken() const { return taken_; }
  bool bodyRead() const { return bodyRead_; }
  void markBodyRead(std::string b) {
    bodyRead_ = true;
    body_ = std::move(b);
  }

 private:
  std::shared_ptr<asio::io_context> ioc_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  reqParser& parser_;
  bool taken_ = false, bodyRead_ = false, tooLarge_ = false;
  std::string body_;
};

void fillRequest(httpRequest& r, const bhttp::request_parser<bhttp::string_body>::value_type& m,
                 const tcp::endpoint& remote) {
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
  r.remoteIP = remote.address().to_string();
  r.remotePort = remote.port();
}

void writeResponse(asio::io_context& ioc, beast::tcp_stream& stream, httpResponse& res, bool keepAlive,
                   unsigned version, bool& ok) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (auto& [k, v] : res.headers.all()) out.insert(k, v);
  if (!res.body.empty() && !res.headers.has("Content-Type")) out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  auto ec = runStep(ioc, stream, std::chrono::minutes(5), [&](auto cb) { bhttp::async_write(stream, out, cb); });
  ok = !ec;
}

void serveConn(std::shared_ptr<httpServer::impl> self, std::shared_ptr<asio::io_context> ioc, tcp::socket sock) {
  boost::system::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  nativeSocket native = static_cast<nativeSocket>(sock.native_handle());
  {
    std::lock_guard lk(self->mu);
    self->live.insert(native);
  }
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  bool taken = false;
  for (;;) {
    if (self->stopping) break;
    reqParser parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto rec = runStep(*ioc, stream, self->opt.headerTimeout,
                       [&](auto cb) { bhttp::async_read_header(stream, buf, parser, cb); });
    if (rec) {
      if (rec != bhttp::error::end_of_stream && rec != beast::error::timeout && rec != asio::error::eof &&
          rec != asio::error::connection_reset && rec != asio::error::operation_aborted) {
        httpResponse bad = httpResponse::text(400, "400 Bad Request");
        bool ok;
        writeResponse(*ioc, stream, bad, false, 11, ok);
      }
      break;
    }
    auto& msg = parser.get();
    httpRequest req;
    fillRequest(req, msg, remote);
    unsigned version = msg.version();
    bool keepAlive = msg.keep_alive();

    exchange ex(ioc, stream, buf, parser);
    std::optional<httpResponse> res;
    if (self->opt.filter) res = self->opt.filter(req);
    const httpServer::impl::route* rt = res ? nullptr : self->match(req.path);
    if (!res && !rt) res = httpResponse::text(404, "404 page not found");
    if (!res && !rt->ro.deferBody) {
      auto body = ex.readBody(rt->ro.maxBody);
      if (!body) {
        res = httpResponse::text(413, "request body too large");
        if (body.error().msg.find("too large") == std::string::npos) break;  // transport failure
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
      if (ex.taken()) {
        taken = true;
        break;
      }
    }
    if (!parser.is_done()) keepAlive = false;  // an unread body: don't try to find the next request in it
    bool ok = false;
    writeResponse(*ioc, stream, *res, keepAlive, version, ok);
    if (!ok || !keepAlive) break;
  }
  {
    std::lock_guard lk(self->mu);
    self->live.erase(native);
  }
  if (!taken) {
    boost::system::error_code ig;
    stream.socket().shutdown(tcp::socket::shutdown_both, ig);
    stream.socket().close(ig);
  }
  self->active--;
}

void acceptNext(std::shared_ptr<httpServer::impl> self) {
  auto connIoc = std::make_shared<asio::io_context>();
  auto& ctx = *connIoc;
  self->acc.async_accept(ctx, [self, connIoc](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (!self->stopping && ec != asio::error::operation_aborted) {
        // A transient accept failure (out of handles): breathe and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        acceptNext(self);
      }
      return;
    }
    if (self->active >= self->opt.maxConns) {
      boost::system::error_code ig;
      sock.close(ig);
    } else {
      self->active++;
      std::thread(serveConn, self, connIoc, std::move(sock)).detach();
    }
    acceptNext(self);
  });
}

}  // namespace

httpServer::httpServer(options o) : p_(std::make_shared<impl>()) { p_->opt = std::move(o); }

httpServer::~httpServer() { stop(); }

void httpServer::handle(std::string pattern, httpHandler h, httpRouteOptions ro) {
  p_->routes.push_back({std::move(pattern), std::move(h), ro});
}

result<void> httpServer::listen() {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(p_->opt.bindAddr, ec);
  if (ec) return fail("listen: bad address " + p_->opt.bindAddr);
  tcp::endpoint ep(addr, p_->opt.port);
  auto& acc = p_->acc;
  acc.open(ep.protocol(), ec);
  if (ec) return fail("listen tcp " + joinHostPort(p_->opt.bindAddr, p_->opt.port) + ": " + ec.message());
  if (addr.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ig;
    acc.close(ig);
    return fail("listen tcp " + joinHostPort(p_->opt.bindAddr, p_->opt.port) + ": " + ec.message());
  }
  return {};
}

uint16_t httpServer::port() const {
  boost::system::error_code ec;
  auto ep = p_->acc.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

result<void> httpServer::serve(std::stop_token stop) {
  if (!p_->acc.is_open()) {
    if (auto r = listen(); !r) return r;
  }
  std::stop_callback onStop(stop, [this] { this->stop(); });
  if (p_->stopping) return {};
  acceptNext(p_);
  auto work = asio::make_work_guard(p_->ioc);
  p_->ioc.run();
  boost::system::error_code ig;
  p_->acc.close(ig);
  // Let the cancelled accept finish so it drops its hold on the server.
  p_->ioc.restart();
  p_->ioc.poll();
  return {};
}

void httpServer::stop() {
  if (p_->stopping.exchange(true)) return;
  // serve() closes the acceptor once its loop has stopped.
  p_->ioc.stop();
  std::lock_guard lk(p_->mu);
  for (auto s : p_->live) shutdownSocket(s);
}

size_t httpServer::activeConnections() const { return p_->active; }

}  // namespace kv
