#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/asio.h"
#include "base/connpoll.h"
#include "base/http.h"
#include "base/http_limits.h"
#include "base/http_stream.h"
#include "base/listen_sys.h"
#include "base/log.h"
#include "base/socketconn.h"
#include "base/sockwait.h"

namespace kv {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {
using reqParser = bhttp::request_parser<bhttp::string_body>;

inline int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

struct httpServer::impl {
  struct route {
    std::string pattern;
    httpHandler h;
    httpRouteOptions ro;
  };

  options opt;
  std::vector<route> routes;
  // Shared with taken-over connections: their sockets were made on it.
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  tcp::acceptor acc{*ioc};
  std::atomic<uint16_t> boundPort{0};
  std::atomic<size_t> active{0};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> lastConnID{0};
  std::mutex mu;
  std::condition_variable connDone;
  std::set<nativeSocket> live;              // open connections, shut down on stop
  std::map<std::string, size_t> perSource;  // open connections by address
  // Connection threads, joined once they have finished (ids in `finished`)
  // and at the latest by the server's destructor.
  std::list<std::thread> threads;
  std::vector<std::thread::id> finished;
  // A connection thread that is done waits a while for the next accepted
  // connection instead of ending: the scheduler runs a woken thread at
  // once, while a new one waits its turn behind everything else (whole
  // milliseconds on a busy machine, on every request).
  struct accepted {
    tcp::socket sock;
    std::string source;
  };
  std::deque<accepted> handed;  // for the idle threads
  size_t idle = 0;              // threads waiting in nextConn
  std::condition_variable work;
  static constexpr size_t maxIdle = 4;
  static constexpr std::chrono::seconds idleFor{10};

  // Where the system has one wait for many sockets, a kept connection is
  // parked in it between requests instead of holding a thread, and a few
  // workers serve whichever connection has something to read. A request
  // whose handler blocks or streams keeps its worker: the server's own
  // thread sees a worker still on one request after a tick and starts
  // another in its place, so the others are never held up for long.
  std::unique_ptr<connPoll> poll = connPoll::make();
  // The connections' sockets belong here, a context nobody runs: the one
  // serve() runs would otherwise be woken by every one of them.
  std::shared_ptr<asio::io_context> connIoc = poll ? std::make_shared<asio::io_context>() : ioc;
  struct parkedConn {
    tcp::socket sock;
    nativeSocket native;
    std::string remoteIP, source;
    uint16_t remotePort = 0;
    uint64_t id = 0;
    beast::flat_buffer buf;
    std::optional<reqParser> parser;  // the request whose head is being read
    // When the next request's head must be in (ms, steady clock): an idle
    // connection or a slow client is closed then.
    std::atomic<int64_t> deadline{0};
    // Set (release) before the socket is armed, taken back (acquire) by the
    // worker the event reaches: what one worker wrote, the next one sees.
    std::atomic<bool> parked{false};
    explicit parkedConn(tcp::socket s) : sock(std::move(s)), native(static_cast<nativeSocket>(sock.native_handle())) {}
  };
  // By the connection, not its handle: a taken-over connection's handle
  // may be closed, and given to the next one, before its handler returns.
  std::map<const parkedConn*, std::unique_ptr<parkedConn>> conns;  // under mu
  struct worker {
    // Nonzero (a count of its own) while it serves a request.
    std::atomic<uint64_t> inRequest{0};
    uint64_t seen = 0;  // inRequest at the last tick (mu held)
    // Left the pool (its request took too long, or it is going): ends once
    // its request is done unless the pool is short of threads then.
    std::atomic<bool> detached{false};
  };
  std::list<std::shared_ptr<worker>> workers;  // under mu
  std::atomic<size_t> poolSize{0};             // workers not detached; changed under mu
  std::atomic<size_t> waiting{0};              // workers in poll->wait
  size_t poolTarget = std::max<size_t>(connPoll::workers(), 2);
  static constexpr int workerIdleMs = 10000;  // a worker past the first ends after this long without work

  const route* match(const std::string& path) const {
    const route* best = nullptr;
    for (auto& r : routes) {
      bool prefix = r.pattern.ends_with('/');
      bool ok = prefix ? path.starts_with(r.pattern) : path == r.pattern;
      if (ok && (!best || r.pattern.size() > best->pattern.size())) best = &r;
    }
    return best;
  }

  void stop() {
    if (stopping.exchange(true)) return;
    // serve() closes the acceptor once its loop has stopped.
    ioc->stop();
    std::lock_guard lk(mu);
    for (auto s : live) shutdownSocket(s);
    for (auto& [k, c] : conns) shutdownSocket(c->native);
    if (poll) poll->wakeAll();
    // Handed on but not yet taken: they are over too.
    for (auto& h : handed) {
      boost::system::error_code ig;
      h.sock.close(ig);
      if (auto it = perSource.find(h.source); it != perSource.end() && --it->second == 0) perSource.erase(it);
      active--;
    }
    handed.clear();
    work.notify_all();
  }

  // Waits (mu held) for a connection handed to an idle thread; false when
  // the server stops, the idle threads are enough or none comes in time.
  bool nextConn(std::unique_lock<std::mutex>& lk, tcp::socket& sock, std::string& source) {
    if (stopping || idle >= maxIdle) return false;
    idle++;
    work.wait_for(lk, idleFor, [&] { return stopping.load() || !handed.empty(); });
    idle--;
    if (stopping || handed.empty()) return false;
    sock = std::move(handed.front().sock);
    source = std::move(handed.front().source);
    handed.pop_front();
    return true;
  }

  // Whether one more connection from source fits (mu held, and a slot of
  // maxConns is known to be free).
  bool mayOpen(const std::string& source) const {
    if (opt.preferred && opt.preferred(source)) return true;
    if (active + opt.reservedConns >= opt.maxConns) return false;
    if (opt.maxConnsPerSource == 0) return true;
    auto it = perSource.find(source);
    return it == perSource.end() || it->second < opt.maxConnsPerSource;
  }

  // Takes the threads that have finished out of the list (mu held).
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> out;
    for (auto id : finished) {
      auto it = std::find_if(threads.begin(), threads.end(), [&](auto& t) { return t.get_id() == id; });
      if (it == threads.end()) continue;
      out.push_back(std::move(*it));
      threads.erase(it);
    }
    finished.clear();
    return out;
  }
};

namespace {

// The server a connection thread works for, so a destructor called from one
// of its own handlers does not wait for itself.
thread_local const httpServer::impl* connOwner = nullptr;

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

// Errors after which the client gets no 400: it went away, went quiet or we
// are stopping.
bool quietEnd(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::operation_aborted || ec == asio::error::shut_down || ec == asio::error::broken_pipe;
}

enum class served { keep, close, taken };

// Answers one request whose head the parser holds: routes it, reads its
// body, runs its handler and writes the answer.
served serveParsed(const std::shared_ptr<httpServer::impl>& self, const std::shared_ptr<asio::io_context>& ioc,
                   tcp::socket& sock, deadlineStream& stream, beast::flat_buffer& buf, reqParser& parser,
                   const std::string& remoteIP, uint16_t remotePort, uint64_t connID,
                   const std::function<void()>& beforeTake = {}) {
  auto& msg = parser.get();
  if (!plainFraming(msg)) {
    // Whatever the client meant, we would read its body differently and
    // take the rest for a request of its own.
    httpResponse bad = httpResponse::text(400, "400 Bad Request: unsupported transfer encoding");
    writeResponse(stream, self->opt.responseHeaders, bad, false, 11);
    return served::close;
  }
  httpRequest req;
  fillRequest(req, msg, remoteIP, remotePort);
  req.connID = connID;
  unsigned version = msg.version();
  bool keepAlive = msg.keep_alive();

  exchange ex(ioc, self->opt, sock, stream, buf, parser, beforeTake);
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

// Serves requests until the client or the server ends the connection; true
// when a handler took the connection over.
bool serveConn(const std::shared_ptr<httpServer::impl>& self, tcp::socket& sock) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  tcp::endpoint remote = sock.remote_endpoint(ec);
  const std::string remoteIP = addressText(remote.address());  // once, not per request
  deadlineStream stream(sock, &self->stopping);
  const uint64_t connID = ++self->lastConnID;
  beast::flat_buffer buf;
  std::optional<reqParser> parser;
  for (;;) {
    if (self->stopping) break;
    newParser(parser);
    boost::system::error_code rec;
    stream.expiresAfter(self->opt.headerTimeout);
    bhttp::read_header(stream, buf, *parser, rec);
    if (rec) {
      if (!quietEnd(rec)) {
        httpResponse bad = httpResponse::text(400, "400 Bad Request");
        writeResponse(stream, self->opt.responseHeaders, bad, false, 11);
      }
      break;
    }
    auto r = serveParsed(self, self->ioc, sock, stream, buf, *parser, remoteIP, remote.port(), connID);
    if (r == served::taken) return true;
    if (r == served::close) break;
    // A client sends its next request only once it has this answer.
    if (buf.size() == 0) stream.waitBeforeNextRead();
  }
  return false;
}

// --- Parked connections and the workers that serve them.

using parkedConn = httpServer::impl::parkedConn;
using poolWorker = httpServer::impl::worker;

void loopWorker(std::shared_ptr<httpServer::impl> self, std::shared_ptr<poolWorker> w);

// Starts one more worker when the pool is short (mu held); the threads
// that have ended are handed back for joining.
void growPool(const std::shared_ptr<httpServer::impl>& self, std::vector<std::thread>& done) {
  auto more = self->takeFinished();
  for (auto& t : more) done.push_back(std::move(t));
  if (self->stopping || self->poolSize >= self->poolTarget) return;
  auto w = std::make_shared<poolWorker>();
  try {
    self->threads.emplace_back(loopWorker, self, w);
  } catch (const std::system_error& e) {
    logf("http: no thread for a worker: %s", e.what());
    return;
  }
  self->workers.push_back(w);
  self->poolSize++;
}

void growPool(const std::shared_ptr<httpServer::impl>& self) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(self->mu);
    growPool(self, done);
  }
  for (auto& t : done) t.join();
}

// Closes a connection the calling worker holds and forgets it.
// A taken-over one was forgotten by the poll when it was taken.
void closeParked(const std::shared_ptr<httpServer::impl>& self, parkedConn& c, bool taken) {
  if (!taken) self->poll->forget(c.native);
  std::unique_ptr<parkedConn> own;
  {
    // Out of the map before the handle is closed and can be reused.
    std::lock_guard lk(self->mu);
    auto it = self->conns.find(&c);
    if (it != self->conns.end()) {
      own = std::move(it->second);
      self->conns.erase(it);
    }
    if (auto ps = self->perSource.find(c.source); ps != self->perSource.end() && --ps->second == 0)
      self->perSource.erase(ps);
    self->active--;
  }
  if (!taken) {
    boost::system::error_code ig;
    c.sock.shutdown(tcp::socket::shutdown_both, ig);
    c.sock.close(ig);
  }
}

enum class headState { more, ready, gone, bad };

// Reads what the socket has without waiting and parses the head from it.
headState readHead(parkedConn& c) {
  if (!c.parser) newParser(c.parser);
  for (;;) {
    boost::system::error_code ec;
    if (c.buf.size() > 0) {
      size_t used = c.parser->put(c.buf.data(), ec);
      c.buf.consume(used);
      if (ec && ec != bhttp::error::need_more) return headState::bad;
      if (c.parser->is_header_done()) return headState::ready;
    }
    if (steadyMs() >= c.deadline.load(std::memory_order_relaxed)) return headState::gone;
    size_t n = c.sock.read_some(c.buf.prepare(beast::read_size(c.buf, 64 << 10)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return headState::more;
    // Shut down by the tick at its deadline, or the client went: a half
    // head from a client still there is a bad request.
    if (ec == asio::error::eof && steadyMs() >= c.deadline.load(std::memory_order_relaxed)) return headState::gone;
    if (ec == asio::error::eof) return c.buf.size() == 0 && !c.parser->got_some() ? headState::gone : headState::bad;
    if (ec) return headState::gone;
    c.buf.commit(n);
  }
}

// Serves the requests a connection the calling worker took has ready, then
// parks it again (or closes it).
void serveReady(const std::shared_ptr<httpServer::impl>& self, parkedConn& c, poolWorker& w, uint64_t& seq) {
  const uint64_t tag = reinterpret_cast<uintptr_t>(&c);
  const std::function<void()> forgetOnTake = [&] { self->poll->forget(c.native); };
  for (;;) {
    if (self->stopping) return closeParked(self, c, false);
    auto h = readHead(c);
    if (h == headState::more) {
      c.parked.store(true, std::memory_order_release);
      if (!self->poll->rearm(c.native, tag)) {
        c.parked.store(false, std::memory_order_relaxed);
        closeParked(self, c, false);
      }
      return;  // another worker may hold it already
    }
    deadlineStream stream(c.sock, &self->stopping);
    if (h == headState::bad) {
      httpResponse bad = httpResponse::text(400, "400 Bad Request");
      writeResponse(stream, self->opt.responseHeaders, bad, false, 11);
    }
    if (h != headState::ready) return closeParked(self, c, false);
    w.inRequest.store(++seq, std::memory_order_relaxed);
    auto r = serveParsed(self, self->connIoc, c.sock, stream, c.buf, *c.parser, c.remoteIP, c.remotePort, c.id,
                         forgetOnTake);
    w.inRequest.store(0, std::memory_order_relaxed);
    if (r != served::keep) return closeParked(self, c, r == served::taken);
    c.parser.reset();
    c.deadline.store(steadyMs() + self->opt.headerTimeout.count(), std::memory_order_relaxed);
  }
}

void loopWorker(std::shared_ptr<httpServer::impl> self, std::shared_ptr<poolWorker> w) {
  connOwner = self.get();
  uint64_t seq = 0;
  for (;;) {
    if (self->stopping) break;
    self->waiting++;
    auto got = self->poll->wait(httpServer::impl::workerIdleMs);
    self->waiting--;
    if (!got) {
      // Quiet for a while: all but one go.
      std::lock_guard lk(self->mu);
      if (w->detached) break;
      if (self->poolSize > 1) {
        w->detached = true;
        self->poolSize--;
        break;
      }
      continue;
    }
    if (*got == 0) continue;  // woken to stop
    // One worker always waits, so a request that blocks here holds up no other.
    if (self->waiting == 0 && self->poolSize < self->poolTarget) growPool(self);
    auto* c = reinterpret_cast<parkedConn*>(static_cast<uintptr_t>(*got));
    if (!c->parked.exchange(false, std::memory_order_acquire)) continue;
    serveReady(self, *c, *w, seq);
    if (w->detached) {
      std::lock_guard lk(self->mu);
      if (self->stopping || self->poolSize >= self->poolTarget) break;
      w->detached = false;  // the pool is short: back in it
      self->poolSize++;
    }
  }
  std::lock_guard lk(self->mu);
  if (!w->detached) self->poolSize--;
  self->workers.remove(w);
  self->finished.push_back(std::this_thread::get_id());
  self->connDone.notify_all();
}

// A newly accepted connection, parked until it has something to read (mu held).
void parkNew(const std::shared_ptr<httpServer::impl>& self, tcp::socket& accepted, const std::string& source,
             std::vector<std::thread>& done) {
  boost::system::error_code ec;
  auto proto = accepted.local_endpoint(ec).protocol();
  if (ec) return;
  auto fd = accepted.release(ec);
  if (ec) return;
  tcp::socket sock(*self->connIoc);
  sock.assign(proto, fd, ec);
  if (!ec) sock.non_blocking(true, ec);
  tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) return;
  auto c = std::make_unique<parkedConn>(std::move(sock));
  c->remoteIP = addressText(remote.address());
  c->remotePort = remote.port();
  c->source = source;
  c->id = ++self->lastConnID;
  c->deadline = steadyMs() + self->opt.headerTimeout.count();
  c->parked.store(true, std::memory_order_release);
  auto* raw = c.get();
  nativeSocket native = raw->native;
  self->conns[raw] = std::move(c);
  self->active++;
  self->perSource[source]++;
  if (!self->poll->watch(native, reinterpret_cast<uintptr_t>(raw))) {
    self->conns.erase(raw);  // closes it
    if (auto ps = self->perSource.find(source); ps != self->perSource.end() && --ps->second == 0)
      self->perSource.erase(ps);
    self->active--;
    return;
  }
  if (self->waiting == 0) growPool(self, done);
}

// The server thread's look at the workers and the parked connections:
// a worker still on the request it had at the last tick leaves the pool
// and another takes its place; a parked connection past its deadline is
// shut down, which the worker its event reaches then closes. True while a
// worker serves a request (ticks come quicker then).
bool tickPool(const std::shared_ptr<httpServer::impl>& self) {
  std::vector<std::thread> done;
  bool busy = false;
  {
    std::lock_guard lk(self->mu);
    size_t stuck = 0;
    for (auto& w : self->workers) {
      if (w->detached) continue;
      uint64_t v = w->inRequest.load(std::memory_order_relaxed);
      if (v != 0) busy = true;
      if (v != 0 && v == w->seen) {
        w->detached = true;
        self->poolSize--;
        stuck++;
      }
      w->seen = v;
    }
    for (size_t i = 0; i < stuck; i++) growPool(self, done);
    int64_t now = steadyMs();
    for (auto& [k, c] : self->conns)
      if (c->parked.load(std::memory_order_relaxed) && c->deadline.load(std::memory_order_relaxed) <= now)
        shutdownSocket(c->native);
  }
  for (auto& t : done) t.join();
  return busy;
}

// A connection's thread: serves it, then reports itself finished.
void serveOne(const std::shared_ptr<httpServer::impl>& self, tcp::socket& sock, const std::string& source) {
  nativeSocket native = static_cast<nativeSocket>(sock.native_handle());
  {
    std::lock_guard lk(self->mu);
    self->live.insert(native);
  }
  // A stop that came before the insert has not seen this socket.
  if (self->stopping) shutdownSocket(native);
  bool taken = serveConn(self, sock);
  {
    // Out of the set before the handle is closed and can be reused.
    std::lock_guard lk(self->mu);
    self->live.erase(native);
  }
  if (!taken) {
    boost::system::error_code ig;
    sock.shutdown(tcp::socket::shutdown_both, ig);
    sock.close(ig);
  }
  std::lock_guard lk(self->mu);
  if (auto it = self->perSource.find(source); it != self->perSource.end() && --it->second == 0)
    self->perSource.erase(it);
  self->active--;
}

void connThread(std::shared_ptr<httpServer::impl> self, tcp::socket sock, std::string source) {
  connOwner = self.get();
  for (;;) {
    serveOne(self, sock, source);
    std::unique_lock lk(self->mu);
    if (!self->nextConn(lk, sock, source)) break;
  }
  std::lock_guard lk(self->mu);
  self->finished.push_back(std::this_thread::get_id());
  self->connDone.notify_all();
}

// Connection threads still busy when their server went away: a handler
// past the stop wait, or the thread whose handler destroyed its own server.
// Each keeps its server's state alive, and is joined once it has ended
// (never detached). Never destroyed: one may outlive main.
struct leftoverThread {
  std::shared_ptr<httpServer::impl> owner;
  std::thread th;
};

struct leftoverThreads {
  std::mutex mu;
  std::list<leftoverThread> busy;
};

leftoverThreads& leftovers() {
  static auto* l = new leftoverThreads;
  return *l;
}

// Joins the leftover threads that have ended (no server's lock held);
// returns how many still run.
size_t joinEndedLeftovers() {
  std::list<leftoverThread> ended;
  size_t left = 0;
  {
    auto& l = leftovers();
    std::lock_guard lk(l.mu);
    for (auto it = l.busy.begin(); it != l.busy.end();) {
      auto next = std::next(it);
      bool done = false;
      if (it->th.get_id() != std::this_thread::get_id()) {
        std::lock_guard pl(it->owner->mu);
        auto& f = it->owner->finished;
        done = std::find(f.begin(), f.end(), it->th.get_id()) != f.end();
      }
      if (done) ended.splice(ended.end(), l.busy, it);
      it = next;
    }
    left = l.busy.size();
  }
  for (auto& t : ended) t.th.join();
  return left;
}

void acceptNext(std::shared_ptr<httpServer::impl> self) {
  self->acc.async_accept([self](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (!self->stopping && ec != asio::error::operation_aborted) {
        // A transient accept failure (out of handles): breathe and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        acceptNext(self);
      }
      return;
    }
    std::vector<std::thread> done;
    {
      // Under the lock: once the destructor has taken the threads, no new
      // one may start.
      std::lock_guard lk(self->mu);
      done = self->takeFinished();
      if (self->active < self->opt.maxConns && !self->stopping) {
        boost::system::error_code rec;
        std::string source = unmapIPv4(addressText(sock.remote_endpoint(rec).address()));
        if (!rec && self->mayOpen(source)) {
          if (self->poll) {
            parkNew(self, sock, source, done);
          } else if (self->idle > self->handed.size()) {
            self->handed.push_back({std::move(sock), source});
            self->work.notify_one();
            self->active++;
            self->perSource[source]++;
          } else {
            try {
              self->threads.emplace_back(connThread, self, std::move(sock), source);
              self->active++;
              self->perSource[source]++;
            } catch (const std::system_error& e) {
              logf("http: no thread for a connection: %s", e.what());
            }
          }
        }
      }
    }
    if (sock.is_open()) {
      boost::system::error_code ig;
      sock.close(ig);
    }
    for (auto& t : done) t.join();
    joinEndedLeftovers();
    acceptNext(self);
  });
}

}  // namespace

httpServer::httpServer(options o) : p_(std::make_shared<impl>()) { p_->opt = std::move(o); }

httpServer::~httpServer() {
  p_->stop();
  // Handlers may use their owner's state: wait for them before it goes.
  // Their sockets are shut down, so they end soon; one that does not is
  // joined later, once it ends (it keeps the server's state alive).
  std::vector<std::thread> done;
  std::list<std::thread> stuck;
  bool self = connOwner == p_.get();
  {
    std::unique_lock lk(p_->mu);
    auto othersLeft = [&] {
      size_t mine = self ? 1 : 0;
      return p_->threads.size() - std::min(p_->threads.size(), p_->finished.size()) <= mine;
    };
    // Short slices: a lost wake-up costs a moment, never the whole wait.
    auto until = std::chrono::steady_clock::now() + p_->opt.stopWait;
    while (!othersLeft() && std::chrono::steady_clock::now() < until)
      p_->connDone.wait_for(lk, std::min<std::chrono::steady_clock::duration>(
                                    std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    done = p_->takeFinished();
    stuck.swap(p_->threads);
  }
  for (auto& t : done) t.join();
  if (stuck.size() > (self ? 1u : 0u))
    logf("http: %d connections still busy after stop", static_cast<int>(stuck.size() - (self ? 1 : 0)));
  if (!stuck.empty()) {
    auto& l = leftovers();
    std::lock_guard lk(l.mu);
    for (auto& t : stuck) l.busy.push_back({p_, std::move(t)});
  }
  joinEndedLeftovers();
}

size_t httpServer::busyAfterStop() { return joinEndedLeftovers(); }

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
  reuseListenAddress(acc, ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ig;
    acc.close(ig);
    return fail("listen tcp " + joinHostPort(p_->opt.bindAddr, p_->opt.port) + ": " + ec.message());
  }
  auto local = acc.local_endpoint(ec);
  p_->boundPort = ec ? 0 : local.port();
  return {};
}

uint16_t httpServer::port() const { return p_->boundPort; }

result<void> httpServer::serve(std::stop_token stop) {
  // Works on its own hold of the state: nothing below touches *this.
  std::shared_ptr<impl> p = p_;
  if (!p->acc.is_open()) {
    if (auto r = listen(); !r) return r;
  }
  if (p->stopping) return {};
  acceptNext(p);
  auto work = asio::make_work_guard(*p->ioc);
  // The token is looked at between short runs rather than through a
  // stop_callback: with the mingw g++ 12 runtime, a stop_callback whose
  // callback runs on another thread while it is destroyed can hang for good.
  bool busy = false;
  while (!p->stopping) {
    if (stop.stop_requested()) {
      p->stop();
      break;
    }
    if (!p->poll) {
      p->ioc->run_for(std::chrono::milliseconds(50));
      continue;
    }
    p->ioc->run_for(std::chrono::milliseconds(busy ? 10 : 50));
    busy = tickPool(p);
  }
  work.reset();
  boost::system::error_code ig;
  p->acc.close(ig);
  // Let the cancelled accept finish so it drops its hold on the server
  // (run, not poll: on Windows the cancellation arrives a moment later).
  p->ioc->restart();
  p->ioc->run();
  return {};
}

void httpServer::stop() { p_->stop(); }

size_t httpServer::activeConnections() const { return p_->active; }

}  // namespace kv
