// The HTTP server's insides, shared by its three parts (private to
// base/http_server.cpp, base/http_loop.cpp and base/http_conn.cpp):
//   http_server.cpp  listening, accepting and the server's life;
//   http_loop.cpp    the kept-connection loop: the worker pools that serve
//                    parked connections, or a thread for each connection
//                    where the system has no wait for many sockets;
//   http_conn.cpp    one connection's exchange: a turn of its requests.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/connpoll.h"
#include "base/http.h"
#include "base/sockwait.h"

namespace kv {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using reqParser = bhttp::request_parser<bhttp::string_body>;

inline int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A turn: what one connection is served before the others get theirs. A
// client that pipelines requests back to back would otherwise keep its
// worker for as long as it likes.
inline constexpr int turnRequests = 8;
inline constexpr int64_t turnMs = 2;

struct connPool;

// One accepted connection, from its accept to its close.
struct httpConn {
  tcp::socket sock;
  nativeSocket native;
  std::string remoteIP, source;
  uint16_t remotePort = 0;
  uint64_t id = 0;
  bool preferred = false;
  connPool* pool = nullptr;  // the pool that serves it; none in thread mode
  beast::flat_buffer buf;
  std::optional<reqParser> parser;  // the request whose head is being read
  // When the next request's head must be in (ms, steady clock): an idle
  // connection or a slow client is closed then.
  std::atomic<int64_t> deadline{0};
  // Set (release) before the socket is armed, taken back (acquire) by the
  // worker the event reaches: what one worker wrote, the next one sees.
  std::atomic<bool> parked{false};
  explicit httpConn(tcp::socket s) : sock(std::move(s)), native(static_cast<nativeSocket>(sock.native_handle())) {}
};

struct poolWorker {
  // Nonzero (a count of its own) while it serves a request.
  std::atomic<uint64_t> inRequest{0};
  uint64_t seen = 0;  // inRequest at the last tick (server's mu held)
  // Left the pool (its request took too long, or it is going): ends once
  // its request is done unless the pool is short of threads then.
  std::atomic<bool> detached{false};
};

// Workers that serve the parked connections of one kind: whichever has its
// turn due. Connections with something to read come from the poll, those
// whose turn ran out with requests still in their buffer from the queue;
// both are served oldest first.
struct connPool {
  explicit connPool(std::unique_ptr<connPoll> p, size_t t) : poll(std::move(p)), target(t) {}
  std::unique_ptr<connPoll> poll;
  size_t target;
  std::list<std::shared_ptr<poolWorker>> workers;  // under the server's mu
  std::atomic<size_t> size{0};                     // workers not detached; changed under the server's mu
  std::atomic<size_t> waiting{0};                  // workers in poll->wait
  std::mutex readyMu;
  std::deque<httpConn*> ready;  // under readyMu
};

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
  std::map<std::string, size_t> perSource;  // open connections by source
  // Every thread of the server (workers and connection threads), joined once
  // it has finished (ids in `finished`) and at the latest by the destructor.
  std::list<std::thread> threads;
  std::vector<std::thread::id> finished;

  // Where the system has one wait for many sockets, a kept connection is
  // parked in it between requests instead of holding a thread, and a few
  // workers serve whichever connection has its turn. The preferred
  // connections (the paired computer's, the panel's own user) have a pool
  // of their own, which others can never keep busy. A request whose
  // handler blocks or streams keeps its worker: the server's own thread
  // sees a worker still on one request after a tick and starts another in
  // its place, so the others are never held up for long.
  std::unique_ptr<connPool> pools[2];  // [preferred]; both or neither
  bool pooled() const { return pools[0] != nullptr; }
  // The connections' sockets belong here, a context nobody runs: the one
  // serve() runs would otherwise be woken by every one of them.
  std::shared_ptr<asio::io_context> connIoc;
  // By the connection, not its handle: a taken-over connection's handle
  // may be closed, and given to the next one, before its handler returns.
  // After connIoc: its sockets go before their context.
  std::map<const httpConn*, std::unique_ptr<httpConn>> conns;  // under mu
  static constexpr int workerIdleMs = 10000;  // a worker past the first ends after this long without work

  // Without such a wait each connection has a thread. One that is done
  // waits a while for the next accepted connection instead of ending: the
  // scheduler runs a woken thread at once, while a new one waits its turn
  // behind everything else (whole milliseconds on a busy machine).
  std::deque<httpConn*> handed;  // accepted, for the idle threads (under mu)
  size_t idle = 0;               // threads waiting in nextConn
  std::condition_variable work;
  static constexpr size_t maxIdle = 4;
  static constexpr std::chrono::seconds idleFor{10};

  impl();
  const route* match(const std::string& path) const;
  void stop();
  // Whether one more connection fits (mu held, and a slot of maxConns is
  // known to be free).
  bool mayOpen(const std::string& source, bool preferred) const;
  // Takes the threads that have finished out of the list (mu held).
  std::vector<std::thread> takeFinished();
};

// The server a thread works for, so a destructor called from one of its own
// handlers does not wait for itself.
extern thread_local const httpServer::impl* connOwner;

// ---- http_conn.cpp

std::string addressText(const asio::ip::address& a);

enum class turnEnd {
  idle,    // nothing more to read for now: wait for the socket
  more,    // the turn is over with requests still in the buffer
  closed,  // the connection is to be closed
  taken,   // a handler took it over
};

// Serves the requests c has ready, a turn's worth at most. inRequest (may
// be null) carries a fresh number while a handler runs; beforeTake (may be
// empty) runs before a handler takes the socket over.
turnEnd serveTurn(const std::shared_ptr<httpServer::impl>& self, httpConn& c, std::atomic<uint64_t>* inRequest,
                  uint64_t& seq, const std::function<void()>& beforeTake);

// ---- http_loop.cpp

// Hands a newly accepted connection (already counted) to its pool or to a
// thread (mu held); threads that have ended are handed back for joining.
// False when nothing could take it: the caller forgets it.
bool startConn(const std::shared_ptr<httpServer::impl>& self, std::unique_ptr<httpConn> c,
               std::vector<std::thread>& done);
// The server thread's look at the pools: stuck workers replaced, parked
// connections past their deadline shut down. True while a worker serves a
// request (ticks come quicker then).
bool tickPools(const std::shared_ptr<httpServer::impl>& self);

}  // namespace kv
