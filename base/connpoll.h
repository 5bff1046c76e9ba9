// One wait over many sockets, for a server that parks its kept connections
// between requests and serves them from a few threads (private to
// base/http_loop.cpp). Each socket is watched for one readable event at a
// time: once reported it stays quiet until armed again, so exactly one of
// the threads waiting gets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/sockwait.h"

namespace kv {

class connPoll {
 public:
  // Nothing where the system has no such wait: the server then keeps a
  // thread for each connection.
  static std::unique_ptr<connPoll> make();
  // How many threads should serve the ready sockets: the cores this
  // process may run on.
  static size_t workers();

  virtual ~connPoll() = default;
  // Starts watching s; tag (never 0) comes back from wait when it is readable.
  virtual bool watch(nativeSocket s, uint64_t tag) = 0;
  // Watches s for its next readable event.
  virtual bool rearm(nativeSocket s, uint64_t tag) = 0;
  virtual void forget(nativeSocket s) = 0;
  // Never a socket's tag: what wait gives for a nudge.
  static constexpr uint64_t nudgeTag = 1;
  // Up to n tags of readable (or closed) sockets, or nudgeTag; 0 once
  // wakeAll was called, to every waiter from then on. How many were put
  // there: 0 when nothing came within ms (0: do not wait).
  virtual size_t wait(uint64_t* tags, size_t n, int ms) = 0;
  virtual void wakeAll() = 0;
  // Wakes one waiter with nudgeTag (or the next one to wait); nudges that
  // come together may merge.
  virtual void nudge() = 0;
};

}  // namespace kv
