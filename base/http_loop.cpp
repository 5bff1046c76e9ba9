// The kept-connection loop: connections parked between their turns and
// served by the pools' workers, or, where the system has no wait for many
// sockets, each by a thread of its own. Both serve a connection the same
// way (serveTurn).
#include <algorithm>

#include "base/http_server_impl.h"
#include "base/log.h"

namespace kv {
namespace {

// Tags the poll gives back besides connections: every waiter's stop (0),
// and the queue's wake-up.
constexpr uint64_t nudgeTag = connPoll::nudgeTag;

// Closes a connection the calling thread holds and forgets it; a taken-over
// one was forgotten by its poll when it was taken.
void closeConn(const std::shared_ptr<httpServer::impl>& self, httpConn& c, bool taken) {
  if (!taken && c.pool) c.pool->poll->forget(c.native);
  std::unique_ptr<httpConn> own;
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
    self->connDone.notify_all();
  }
  if (!taken) {
    boost::system::error_code ig;
    c.sock.shutdown(tcp::socket::shutdown_both, ig);
    c.sock.close(ig);
  }
}

// ---- Pools.

void loopWorker(std::shared_ptr<httpServer::impl> self, connPool* pool, std::shared_ptr<poolWorker> w);

// Starts one more worker when the pool is short (mu held); the threads
// that have ended are handed back for joining.
void growPool(const std::shared_ptr<httpServer::impl>& self, connPool& pool, std::vector<std::thread>& done) {
  auto more = self->takeFinished();
  for (auto& t : more) done.push_back(std::move(t));
  if (self->stopping || pool.size >= pool.target) return;
  auto w = std::make_shared<poolWorker>();
  try {
    self->threads.emplace_back(loopWorker, self, &pool, w);
  } catch (const std::system_error& e) {
    logf("http: no thread for a worker: %s", e.what());
    return;
  }
  pool.workers.push_back(w);
  pool.size++;
}

void growPool(const std::shared_ptr<httpServer::impl>& self, connPool& pool) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(self->mu);
    growPool(self, pool, done);
  }
  for (auto& t : done) t.join();
}

// Takes a connection the poll reported: false when another worker has it.
bool claim(httpConn* c) { return c->parked.exchange(false, std::memory_order_acquire); }

// The next connection whose turn is due, oldest first: nullptr after ms
// with nothing (timedOut set) or when the server stops.
httpConn* nextTurn(const std::shared_ptr<httpServer::impl>& self, connPool& pool, int ms, bool& timedOut) {
  timedOut = false;
  for (;;) {
    if (self->stopping) return nullptr;
    // Counted as waiting before the queue is looked at: a connection queued
    // after the look finds this worker counted, and nudges it.
    pool.waiting++;
    std::unique_lock lk(pool.readyMu);
    if (!pool.ready.empty()) {
      pool.waiting--;
      lk.unlock();
      // Those that became readable meanwhile queue behind the waiting ones.
      uint64_t tags[16];
      size_t n = pool.poll->wait(tags, 16, 0);
      lk.lock();
      for (size_t i = 0; i < n; i++) {
        if (tags[i] == 0) return nullptr;
        if (tags[i] == nudgeTag) continue;
        auto* c = reinterpret_cast<httpConn*>(static_cast<uintptr_t>(tags[i]));
        if (claim(c)) pool.ready.push_back(c);
      }
      // Another worker may have emptied the queue while it was unlocked.
      if (pool.ready.empty()) continue;
      httpConn* c = pool.ready.front();
      pool.ready.pop_front();
      bool more = !pool.ready.empty();
      lk.unlock();
      if (more && pool.waiting > 0) pool.poll->nudge();
      return c;
    }
    lk.unlock();
    uint64_t tag = 0;
    size_t n = pool.poll->wait(&tag, 1, ms);
    pool.waiting--;
    if (n == 0) {
      timedOut = true;
      return nullptr;
    }
    if (tag == 0) return nullptr;
    if (tag == nudgeTag) continue;  // the queue has something
    auto* c = reinterpret_cast<httpConn*>(static_cast<uintptr_t>(tag));
    if (claim(c)) return c;
  }
}

// Serves one turn of a connection the calling worker took, then parks it,
// queues it behind the others or closes it.
void serveOneTurn(const std::shared_ptr<httpServer::impl>& self, connPool& pool, httpConn& c, poolWorker& w,
                  uint64_t& seq) {
  const std::function<void()> forgetOnTake = [&] { pool.poll->forget(c.native); };
  auto r = serveTurn(self, c, &w.inRequest, seq, forgetOnTake);
  switch (r) {
    case turnEnd::idle:
      c.parked.store(true, std::memory_order_release);
      if (!pool.poll->rearm(c.native, reinterpret_cast<uintptr_t>(&c))) {
        c.parked.store(false, std::memory_order_relaxed);
        closeConn(self, c, false);
      }
      return;  // another worker may hold it already
    case turnEnd::more: {
      {
        std::lock_guard lk(pool.readyMu);
        pool.ready.push_back(&c);
      }
      if (pool.waiting > 0) pool.poll->nudge();
      return;
    }
    case turnEnd::closed:
      return closeConn(self, c, false);
    case turnEnd::taken:
      return closeConn(self, c, true);
  }
}

void loopWorker(std::shared_ptr<httpServer::impl> self, connPool* pool, std::shared_ptr<poolWorker> w) {
  connOwner = self.get();
  uint64_t seq = 0;
  for (;;) {
    bool timedOut = false;
    httpConn* c = nextTurn(self, *pool, httpServer::impl::workerIdleMs, timedOut);
    if (!c) {
      if (!timedOut) break;  // stopping
      // Quiet for a while: all but one go.
      std::lock_guard lk(self->mu);
      if (w->detached) break;
      if (pool->size > 1) {
        w->detached = true;
        pool->size--;
        break;
      }
      continue;
    }
    // One worker always waits, so a request that blocks here holds up no other.
    if (pool->waiting == 0 && pool->size < pool->target) growPool(self, *pool);
    serveOneTurn(self, *pool, *c, *w, seq);
    if (w->detached) {
      std::lock_guard lk(self->mu);
      if (self->stopping || pool->size >= pool->target) break;
      w->detached = false;  // the pool is short: back in it
      pool->size++;
    }
  }
  std::lock_guard lk(self->mu);
  if (!w->detached) pool->size--;
  pool->workers.remove(w);
  self->finished.push_back(std::this_thread::get_id());
  self->connDone.notify_all();
}

// ---- A thread for each connection.

void serveThreaded(const std::shared_ptr<httpServer::impl>& self, httpConn& c) {
  // A stop that came before the connection was in the map has not seen it.
  if (self->stopping) shutdownSocket(c.native);
  uint64_t seq = 0;
  for (;;) {
    auto r = serveTurn(self, c, nullptr, seq, {});
    if (r == turnEnd::more) {
      std::this_thread::yield();
      continue;
    }
    if (r != turnEnd::idle) return closeConn(self, c, r == turnEnd::taken);
    // Until the socket has something or the deadline comes (a stop shuts
    // the socket down, which wakes the wait too).
    int64_t left = c.deadline.load(std::memory_order_relaxed) - steadyMs();
    if (left > 0 && !self->stopping)
      waitSocket(c.native, false, static_cast<int>(std::min<int64_t>(left, 200)));
  }
}

// Waits (mu held) for a connection handed to an idle thread; nullptr when
// the server stops, the idle threads are enough or none comes in time.
httpConn* nextConn(const std::shared_ptr<httpServer::impl>& self, std::unique_lock<std::mutex>& lk) {
  if (self->stopping || self->idle >= httpServer::impl::maxIdle) return nullptr;
  self->idle++;
  self->work.wait_for(lk, httpServer::impl::idleFor, [&] { return self->stopping.load() || !self->handed.empty(); });
  self->idle--;
  if (self->stopping || self->handed.empty()) return nullptr;
  httpConn* c = self->handed.front();
  self->handed.pop_front();
  return c;
}

void connThread(std::shared_ptr<httpServer::impl> self, httpConn* c) {
  connOwner = self.get();
  for (;;) {
    serveThreaded(self, *c);
    std::unique_lock lk(self->mu);
    c = nextConn(self, lk);
    if (!c) break;
  }
  std::lock_guard lk(self->mu);
  self->finished.push_back(std::this_thread::get_id());
  self->connDone.notify_all();
}

}  // namespace

bool startConn(const std::shared_ptr<httpServer::impl>& self, std::unique_ptr<httpConn> c,
               std::vector<std::thread>& done) {
  httpConn* raw = c.get();
  self->conns[raw] = std::move(c);
  if (self->pooled()) {
    connPool& pool = *self->pools[raw->preferred ? 1 : 0];
    raw->pool = &pool;
    raw->parked.store(true, std::memory_order_release);
    if (!pool.poll->watch(raw->native, reinterpret_cast<uintptr_t>(raw))) {
      self->conns.erase(raw);  // closes it
      return false;
    }
    if (pool.waiting == 0) growPool(self, pool, done);
    return true;
  }
  if (self->idle > self->handed.size()) {
    self->handed.push_back(raw);
    self->work.notify_one();
    return true;
  }
  try {
    self->threads.emplace_back(connThread, self, raw);
  } catch (const std::system_error& e) {
    logf("http: no thread for a connection: %s", e.what());
    self->conns.erase(raw);
    return false;
  }
  return true;
}

bool tickPools(const std::shared_ptr<httpServer::impl>& self) {
  std::vector<std::thread> done;
  bool busy = false;
  {
    std::lock_guard lk(self->mu);
    for (auto& pool : self->pools) {
      size_t stuck = 0;
      for (auto& w : pool->workers) {
        if (w->detached) continue;
        uint64_t v = w->inRequest.load(std::memory_order_relaxed);
        if (v != 0) busy = true;
        if (v != 0 && v == w->seen) {
          w->detached = true;
          pool->size--;
          stuck++;
        }
        w->seen = v;
      }
      for (size_t i = 0; i < stuck; i++) growPool(self, *pool, done);
    }
    // A parked connection past its deadline is shut down, which the worker
    // its event reaches then closes; one whose bytes are waiting for a
    // worker is not the client's delay and keeps its place.
    int64_t now = steadyMs();
    for (auto& [k, c] : self->conns)
      if (c->parked.load(std::memory_order_relaxed) && c->deadline.load(std::memory_order_relaxed) <= now &&
          !socketHasData(c->native))
        shutdownSocket(c->native);
  }
  for (auto& t : done) t.join();
  return busy;
}

}  // namespace kv
