// A big file through the agent's /v1/file on loopback, streamed from a
// source as the Mac streams it, beside a plain socket copy of the same bytes
// into a file in the same run; with the process's peak memory, which should
// not grow with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/log.h"
#include "bridge/filenames.h"
#include "bridge/files.h"
#include "bridge/service.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr size_t chunk = 256 << 10;

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Fills buf with a running pattern until total bytes were given.
struct patternSource {
  uint64_t total, given = 0;
  result<size_t> operator()(char* buf, size_t n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, total - given));
    for (size_t i = 0; i < k; i += 4096) buf[i] = static_cast<char>((given + i) >> 12);
    given += k;
    return k;
  }
};

void BM_FileReceive(benchmark::State& state) {
  logToStderr(false);
  uint64_t size = uint64_t(state.range(0)) << 20;
  fs::path dir = fs::temp_directory_path() / ("kv-bench-files-" + randHex(6));
  auto files = std::make_shared<fileBridge>(
      fileBridge::options{.clock = systemClock(), .receiveDir = dir, .system = systemFileBridge(), .unzipLimit = 0});
  test::fakeMac mac;
  peerServices h;
  h.bridge = std::make_shared<bridgeHandlers>(bridgeParts{.files = files});
  test::runningAgent pc(systemClock(), &mac, h);
  long before = peakKiB();
  for (auto _ : state) {
    std::string ts = std::to_string(systemClock().unixSeconds()), nonce = randHex(16), name = "big.bin";
    httpClientRequest rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(pc.port()) + "/v1/file";
    rq.timeout = std::chrono::minutes(30);
    rq.headers.set("X-TQ-TS", ts);
    rq.headers.set("X-TQ-Nonce", nonce);
    rq.headers.set("X-TQ-Name", name);
    rq.headers.set("X-TQ-Sig", mac.sign("file|" + ts + "|" + nonce + "|" + name));
    rq.bodySource = patternSource{size};
    rq.bodyLength = static_cast<long long>(size);
    auto r = httpDo(rq);
    if (!r || r->status != 200) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.counters["peak_growth_MiB"] = double(peakKiB() - before) / 1024;
  fs::remove_all(dir);
}

// The same bytes over one plain loopback connection into a file.
void BM_FileReceivePlainSocket(benchmark::State& state) {
  uint64_t size = uint64_t(state.range(0)) << 20;
  fs::path file = fs::temp_directory_path() / ("kv-bench-plain-" + randHex(6));
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  for (auto _ : state) {
    std::thread reader([&] {
      tcp::socket s = acc.accept();
      std::ofstream out(file, std::ios::binary);
      std::string buf(chunk, '\0');
      boost::system::error_code ec;
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (n) out.write(buf.data(), std::streamsize(n));
        if (ec) break;
      }
    });
    tcp::socket c(ioc);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    patternSource src{size};
    std::string buf(chunk, '\0');
    for (;;) {
      size_t n = *src(buf.data(), buf.size());
      if (n == 0) break;
      asio::write(c, asio::buffer(buf.data(), n));
    }
    c.close();
    reader.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  fs::remove(file);
}

BENCHMARK(BM_FileReceive)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FileReceivePlainSocket)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kv
