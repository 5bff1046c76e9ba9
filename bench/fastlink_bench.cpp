// The fast link on loopback: goodput of a download through the bridge and
// the round trip of a small message, with and without loss. The Mac's end is
// the separate test client, or kcp-go (bench/ref/kcpclient) as the Mac's
// kind of client; the local leg is a plain TCP server or the agent's own
// peer server.
#include <benchmark/benchmark.h>

#include "base/asio.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/refserver.h"
#include "core/fastlink.h"
#include "tests/support/fake_mac.h"
#include "tests/support/fast_peer.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// On 127.0.0.1: each connection gets `blob` bytes and is closed, or (blob 0)
// has everything echoed.
class tcpPeer {
 public:
  explicit tcpPeer(std::size_t blob)
      : blob_(blob, 'x'), acc_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~tcpPeer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(ioc_);
      acc_.accept(*s, ec);
      if (stop_ || ec) return;
      s->set_option(tcp::no_delay(true), ec);
      conns_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    if (!blob_.empty()) {
      asio::write(s, asio::buffer(blob_), ec);
      // Only our half: closing the read side would answer the client's
      // bytes with a reset that throws away the download.
      s.shutdown(tcp::socket::shutdown_send, ec);
      char c[256];
      while (!ec) s.read_some(asio::buffer(c), ec);  // until the bridge lets go
      return;
    }
    char buf[16384];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec || !asio::write(s, asio::buffer(buf, n), ec) || ec) return;
    }
  }

  const std::vector<char> blob_;  // made once: what the server sends is not what is timed
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// serveFast on a loopback socket of its own, bridged to port.
class fastServer {
 public:
  explicit fastServer(std::uint16_t port) {
    sock_ = std::move(*udpPort::open("127.0.0.1", 0));
    sock_->setBuffers(4 << 20, 1 << 20);
    fastLinkSettings s{.clock = systemClock()};
    s.bridgePort = port;
    thread_ = std::jthread([this, s](std::stop_token st) {
      // The test client stands for the paired Mac, whose address the agent
      // prefers (no per-address bound on its conversations).
      peerServerEnds ends(s.bridgePort, s.dialTimeout, [](const std::string& ip) { return ip == "127.0.0.1"; });
      fastPacketConn pc(*sock_, {});
      (void)serveFast(pc, s, ends, st);
    });
  }
  std::uint16_t port() const { return sock_->port(); }

 private:
  std::unique_ptr<udpPort> sock_;
  std::jthread thread_;
};

test::fastPeer::options faults(double loss, std::uint32_t interval) {
  test::fastPeer::options o;
  o.faults = {.loss = loss, .duplicate = 0, .minDelay = 0, .maxDelay = 0};
  o.kcp.interval = interval;
  return o;
}

// One download of blob bytes per iteration from the fast-link server at
// port, asked for with a request head as the Mac's client sends one.
void downloads(benchmark::State& state, std::uint16_t port, std::size_t blob) {
  test::fastPeer peer(port, faults(double(state.range(0)) / 1000, 10));
  const std::string ask = "GET /blob HTTP/1.1\r\nHost: pc\r\n\r\n";
  std::uint32_t conv = 1;
  for (auto _ : state) {
    peer.writeData(conv, test::byteString(ask.begin(), ask.end()));
    if (!test::fastPeer::waitFor([&] { return peer.closedByServer(conv); }, 60s) || peer.dataReceived(conv) != blob) {
      state.SkipWithError("download did not complete");
      break;
    }
    peer.forget(conv++);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(blob));
}

constexpr std::size_t blobSize = 4 << 20;

// Arg: loss in tenths of a percent.
void BM_FastLinkGoodput(benchmark::State& state) {
  tcpPeer source(blobSize);
  fastServer server(source.port());
  downloads(state, server.port(), blobSize);
}
BENCHMARK(BM_FastLinkGoodput)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same downloads from kcp-go's own server (bench/ref/kcpref), with the
// same KCP settings, datagrams and frames.
void BM_FastLinkGoodputKcpGo(benchmark::State& state) {
  bench::refServer ref("kcpref", {"-blob", std::to_string(blobSize)});
  if (!ref.error().empty()) {
    state.SkipWithError(ref.error().c_str());
    return;
  }
  downloads(state, ref.port(), blobSize);
}
BENCHMARK(BM_FastLinkGoodputKcpGo)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- kcp-go as the client, the agent's peer server behind the link: the
// Mac package (/mac/arm64, served from beside this program) downloaded by
// bench/ref/kcpclient through our link, and through kcp-go's own server
// bridging to the same peer server (bench/ref/kcpref -bridge).

constexpr std::size_t packageSize = 64 << 20;
constexpr int packageDownloads = 3;

// The package beside the program for as long as it lives.
class macPackage {
 public:
  macPackage() : path_(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Tesmora-mac-arm64.zip") {
    std::string data(packageSize, '\0');
    for (std::size_t i = 0; i < data.size(); i++) data[i] = char((i * 2654435761u) >> 13);
    std::ofstream(path_, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  ~macPackage() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// Runs the kcp-go client against port; empty, or what went wrong.
std::string kcpGoDownloads(std::uint16_t port) {
  const char* dir = std::getenv("KELVARA_BENCH_REF");
  if (!dir) return "KELVARA_BENCH_REF is not set: run `make bench`";
  std::string cmd = std::string(dir) + "/kcpclient -addr 127.0.0.1:" + std::to_string(port) +
                    " -path /mac/arm64 -size " + std::to_string(packageSize) + " -n " +
                    std::to_string(packageDownloads) + " -stall 30s 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "could not start the kcp-go client";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return pclose(p) == 0 ? std::string() : "kcp-go client: " + out;
}

void kcpGoGoodput(benchmark::State& state, bool ours) {
  logToStderr(false);
  macPackage package;
  test::fakeMac mac;
  test::runningAgent pc(systemClock(), &mac);
  std::unique_ptr<fastServer> link;
  std::unique_ptr<bench::refServer> ref;
  std::uint16_t port;
  if (ours) {
    link = std::make_unique<fastServer>(pc.port());
    port = link->port();
  } else {
    ref = std::make_unique<bench::refServer>(
        "kcpref", std::vector<std::string>{"-bridge", "127.0.0.1:" + std::to_string(pc.port())});
    if (!ref->error().empty()) return state.SkipWithError(ref->error().c_str());
    port = ref->port();
  }
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (auto err = kcpGoDownloads(port); !err.empty()) return state.SkipWithError(err.c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * packageDownloads * std::int64_t(packageSize));
}

void BM_FastLinkKcpGoClient(benchmark::State& state) { kcpGoGoodput(state, true); }
void BM_FastLinkKcpGoClientKcpGoServer(benchmark::State& state) { kcpGoGoodput(state, false); }
BENCHMARK(BM_FastLinkKcpGoClient)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastLinkKcpGoClientKcpGoServer)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 64-byte message to an echo and back on one open stream. The client
// ticks every millisecond, as a client that flushes its writes at once.
void BM_FastLinkRoundTrip(benchmark::State& state) {
  tcpPeer echo(0);
  fastServer server(echo.port());
  test::fastPeer peer(server.port(), faults(double(state.range(0)) / 1000, 1));
  // A conversation is bridged once a whole request head is in: open it with
  // one, echoed like the rest.
  const std::string head = "GET /echo HTTP/1.1\r\nHost: pc\r\n\r\n";
  peer.writeData(1, test::byteString(head.begin(), head.end()));
  std::size_t want = head.size();
  if (!test::fastPeer::waitFor([&] { return peer.dataReceived(1) >= want; }, 10s)) {
    state.SkipWithError("no echo of the request head");
    return;
  }
  const test::byteString msg(64, 'p');
  for (auto _ : state) {
    peer.writeData(1, msg);
    want += msg.size();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (peer.dataReceived(1) < want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (peer.dataReceived(1) < want) {
      state.SkipWithError("no echo");
      break;
    }
  }
}
BENCHMARK(BM_FastLinkRoundTrip)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kv
