// The HTTP server's listening and accepting, and its life: a new connection
// is admitted against the bounds and handed to the loop (base/http_loop.cpp),
// which serves it a turn at a time (base/http_conn.cpp).
#include <algorithm>

#include "base/http_server_impl.h"
#include "base/listen_sys.h"
#include "base/log.h"

namespace kv {

httpServer::impl::impl() {
  auto general = connPoll::make(), preferred = connPoll::make();
  if (general && preferred) {
    size_t n = std::max<size_t>(connPoll::workers(), 2);
    pools[0] = std::make_unique<connPool>(std::move(general), n);
    pools[1] = std::make_unique<connPool>(std::move(preferred), n);
    connIoc = std::make_shared<asio::io_context>();
  } else {
    connIoc = ioc;
  }
}

const httpServer::impl::route* httpServer::impl::match(const std::string& path) const {
  const route* best = nullptr;
  for (auto& r : routes) {
    bool prefix = r.pattern.ends_with('/');
    bool ok = prefix ? path.starts_with(r.pattern) : path == r.pattern;
    if (ok && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

void httpServer::impl::stop() {
  if (stopping.exchange(true)) return;
  // serve() closes the acceptor once its loop has stopped.
  ioc->stop();
  std::lock_guard lk(mu);
  // Handed on but not yet taken: they are over too.
  for (auto* c : handed) {
    if (auto ps = perSource.find(c->source); ps != perSource.end() && --ps->second == 0) perSource.erase(ps);
    active--;
    conns.erase(c);  // closes it
  }
  handed.clear();
  for (auto& [k, c] : conns) shutdownSocket(c->native);
  for (auto& pool : pools)
    if (pool) pool->poll->wakeAll();
  work.notify_all();
}

bool httpServer::impl::mayOpen(const std::string& source, bool preferred) const {
  if (preferred) return true;
  if (active + opt.reservedConns >= opt.maxConns) return false;
  if (opt.maxConnsPerSource == 0) return true;
  auto it = perSource.find(source);
  return it == perSource.end() || it->second < opt.maxConnsPerSource;
}

std::vector<std::thread> httpServer::impl::takeFinished() {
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

namespace {

// Threads still busy when their server went away: a handler past the stop
// wait, or the thread whose handler destroyed its own server. Each keeps
// its server's state alive, and is joined once it has ended (never
// detached). Never destroyed: one may outlive main.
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

// The connection as the loop keeps it; its socket moves to the loop's own
// context where there is one.
std::unique_ptr<httpConn> connOf(httpServer::impl& self, tcp::socket& accepted, const tcp::endpoint& remote) {
  boost::system::error_code ec;
  std::unique_ptr<httpConn> c;
  if (self.connIoc != self.ioc) {
    auto proto = accepted.local_endpoint(ec).protocol();
    if (ec) return nullptr;
    auto fd = accepted.release(ec);
    if (ec) return nullptr;
    tcp::socket sock(*self.connIoc);
    sock.assign(proto, fd, ec);
    if (ec) return nullptr;
    c = std::make_unique<httpConn>(std::move(sock));
  } else {
    c = std::make_unique<httpConn>(std::move(accepted));
  }
  c->sock.non_blocking(true, ec);
  if (ec) return nullptr;
  c->remoteIP = addressText(remote.address());
  c->remotePort = remote.port();
  return c;
}

// Admits one accepted connection (mu held): counted and handed to the loop,
// or left for the caller to close.
void admit(const std::shared_ptr<httpServer::impl>& self, tcp::socket& sock, std::vector<std::thread>& done) {
  if (self->active >= self->opt.maxConns || self->stopping) return;
  boost::system::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) return;
  std::string ip = addressText(remote.address());
  httpAdmission::verdict v{unmapIPv4(ip), false};
  if (self->opt.admission) v = self->opt.admission->admit(ip, remote.port());
  if (!self->mayOpen(v.source, v.preferred)) return;
  auto c = connOf(*self, sock, remote);
  if (!c) return;
  c->source = v.source;
  c->preferred = v.preferred;
  c->id = ++self->lastConnID;
  c->deadline = steadyMs() + self->opt.headerTimeout.count();
  self->active++;
  self->perSource[c->source]++;
  std::string source = c->source;
  if (!startConn(self, std::move(c), done)) {
    if (auto ps = self->perSource.find(source); ps != self->perSource.end() && --ps->second == 0)
      self->perSource.erase(ps);
    self->active--;
  }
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
      admit(self, sock, done);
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
    if (!p->pooled()) {
      p->ioc->run_for(std::chrono::milliseconds(50));
      continue;
    }
    p->ioc->run_for(std::chrono::milliseconds(busy ? 10 : 50));
    busy = tickPools(p);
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
