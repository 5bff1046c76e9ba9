// Two ends of one loopback TCP connection: the PC's, taken over from the
// HTTP server as a stream or a shell link is, and the Mac's.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/http.h"
#include "base/net.h"
#include "base/tasks.h"

namespace kv::bench {

struct loopbackPair {
  httpServer srv{httpServer::options{}};
  std::jthread serving;
  std::unique_ptr<netConn> pc, mac;

  // pcTuning: the PC end's socket settings.
  explicit loopbackPair(tcpTuning pcTuning = tcpTuning{.noDelay = true}) {
    valueSlot<std::unique_ptr<netConn>> taken;
    srv.handle("/sink", [&taken](httpRequest&, httpExchange& ex) {
      taken.put(ex.takeOver());
      return httpResponse{};
    });
    (void)srv.listen();
    serving = std::jthread([this](std::stop_token st) { (void)srv.serve(st); });
    auto c = dialTCP("127.0.0.1", srv.port(), std::chrono::seconds(5));
    if (!c) return;
    mac = std::move(*c);
    (void)mac->writeAll("GET /sink HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto got = taken.take({}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!got) return;
    pc = std::move(*got);
    pc->tune(pcTuning);
  }
  ~loopbackPair() {
    if (pc) pc->close();
    if (mac) mac->close();
    srv.stop();
  }
};

// Reads and drops n bytes from c; false when the connection ends first.
inline bool drain(netConn& c, size_t n) {
  static thread_local std::string buf(1 << 16, '\0');
  while (n > 0) {
    auto r = c.read(buf.data(), std::min(n, buf.size()));
    if (!r) return false;
    n -= *r;
  }
  return true;
}

}  // namespace kv::bench
