// The SYSTEM host on loopback: "desktop" exchanges against a bare connect,
// write and read on the same machine, and video bytes through the host's
// copy against a plain copy of the same child's output to a socket.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/process.h"
#include "base/tcplisten.h"
#include "systemhost/hostclient.h"
#include "systemhost/hostservice.h"
#include "tests/systemhost/hostfixture.h"

namespace kv {
namespace {

// The host's protocol served one connection at a time on the accepting
// thread, as the reference below serves its lines, so both sides measure
// the exchange and not the making of a thread for each one.
class inlineHost {
 public:
  inlineHost() : l_(std::move(*tcpListener::listen("127.0.0.1", 0))) {
    th_ = std::jthread([this](std::stop_token st) {
      while (auto c = l_->accept(st)) handleHostConn(std::move(*c), testing::goodToken, h_);
    });
  }
  ~inlineHost() { l_->close(); }
  uint16_t port() const { return l_->port(); }

 private:
  std::unique_ptr<tcpListener> l_;
  testing::fakeHandlers h_;
  std::jthread th_;
};

void BM_HostDesktopExchange(benchmark::State& state) {
  inlineHost host;
  testing::tempDir d("bench");
  hostClient client(testing::clientOptions(d, host.port()));
  for (auto _ : state) {
    if (!client.hostState().current) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostDesktopExchange)->UseRealTime();

// The same without the look at who listens: what that check costs.
void BM_HostDesktopExchangeUnchecked(benchmark::State& state) {
  inlineHost host;
  testing::tempDir d("bench");
  auto o = testing::clientOptions(d, host.port());
  o.listeners = std::make_shared<testing::trustingListeners>();
  hostClient client(o);
  for (auto _ : state) {
    if (!client.hostState().current) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostDesktopExchangeUnchecked)->UseRealTime();

// The reference: one line each way on a new connection, nothing checked.
void BM_BareLoopbackExchange(benchmark::State& state) {
  auto l = std::move(*tcpListener::listen("127.0.0.1", 0));
  std::jthread serve([&](std::stop_token st) {
    while (auto c = l->accept(st)) {
      char buf[256];
      (void)(*c)->read(buf, sizeof buf);
      (void)(*c)->writeAll("ok Default 9\n");
    }
  });
  for (auto _ : state) {
    auto c = dialTCP("127.0.0.1", l->port(), std::chrono::seconds(2));
    if (!c) {
      state.SkipWithError("dial");
      break;
    }
    (void)(*c)->writeAll(testing::goodToken + "\ndesktop\n");
    char buf[64];
    if (!(*c)->read(buf, sizeof buf)) state.SkipWithError("read");
  }
  state.SetItemsProcessed(state.iterations());
  l->close();
}
BENCHMARK(BM_BareLoopbackExchange)->UseRealTime();

constexpr long long videoBytes = 64ll << 20;

std::vector<std::string> zeroArgs() { return {"-c", std::to_string(videoBytes), "/dev/zero"}; }

std::pair<std::unique_ptr<netConn>, std::unique_ptr<netConn>> connPair() {
  auto l = std::move(*tcpListener::listen("127.0.0.1", 0));
  auto client = dialTCP("127.0.0.1", l->port(), std::chrono::seconds(2));
  auto server = l->accept();
  return {std::move(*client), std::move(*server)};
}

long long drainAll(netConn& c) {
  long long n = 0;
  std::string buf(1 << 16, '\0');
  while (auto r = c.read(buf.data(), buf.size())) n += static_cast<long long>(*r);
  return n;
}

class quietDesktop final : public hostDesktop {
 public:
  result<std::string> inputDesktopName() override { return std::string("Default"); }
  std::unique_ptr<desktopBinding> bindThread() override { return nullptr; }
  bool setWindowPos(int64_t, int64_t, int, int, int, int, unsigned) override { return false; }
  bool showWindow(int64_t, int) override { return false; }
  uint32_t consoleSession() override { return 1; }
  std::string sessionUserSid(uint32_t) override { return ""; }
  std::unique_ptr<killTarget> openForKill(uint32_t) override { return nullptr; }
};

// The encoder's arguments: a copy of zeros of the stream's size.
class zeroParts final : public hostStreamParts {
 public:
  result<std::pair<char, std::string>> readMessage(netConn&, size_t) override { return fail("no input"); }
  void applyInput(char, std::string_view) override {}
  void releaseAllKeys() override {}
  std::vector<std::string> desktopEncoderArgs(std::string_view, int, int, bool) override { return zeroArgs(); }
  void boostPID(int) override {}
};

void BM_HostVideoCopy(benchmark::State& state) {
  testing::tempDir d("video");
  hostService::deps deps;
  deps.desktop = std::make_shared<quietDesktop>();
  deps.ffmpeg = system32Path("head");
  deps.dataDir = d.path();
  deps.parts = std::make_shared<zeroParts>();
  hostService svc(std::move(deps), systemClock());
  long long total = 0;
  for (auto _ : state) {
    auto [client, server] = connPair();
    std::jthread host([&svc, s = std::shared_ptr<netConn>(std::move(server))]() mutable {
      struct fwd final : netConn {
        std::shared_ptr<netConn> c;
        result<size_t> read(void* b, size_t n) override { return c->read(b, n); }
        using netConn::writeAll;
        result<void> writeAll(const void* b, size_t n) override { return c->writeAll(b, n); }
        void setReadTimeout(std::chrono::milliseconds t) override { c->setReadTimeout(t); }
        void setWriteTimeout(std::chrono::milliseconds t) override { c->setWriteTimeout(t); }
        void close() override { c->close(); }
        std::string remoteAddr() const override { return ""; }
        std::string localAddr() const override { return ""; }
      };
      auto f = std::make_unique<fwd>();
      f->c = s;
      bufferedConn bc(std::move(f));
      svc.hostVideo(bc, "qsv", 60, 8000);
    });
    total += drainAll(*client);
    client->close();
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_HostVideoCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same child's output copied to a socket as it comes.
void BM_PlainPipeToSocket(benchmark::State& state) {
  long long total = 0;
  for (auto _ : state) {
    auto [client, server] = connPair();
    std::jthread copy([s = std::shared_ptr<netConn>(std::move(server))] {
      processSpec spec;
      spec.exe = system32Path("head");
      spec.args = zeroArgs();
      auto p = startProcess(spec);
      if (!p) return;
      std::string buf;
      auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
      while (p->readStdoutSome(buf, 1 << 16, far)) {
        if (!s->writeAll(buf)) break;
        buf.clear();
      }
      s->close();
    });
    total += drainAll(*client);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PlainPipeToSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
