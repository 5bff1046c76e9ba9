// A 96 MiB update package through beginUpdate (downloaded from a stand-in
// account service on loopback, hashed and laid out in a plan folder) and
// through the peer route that serves the published package to the Mac, each
// beside a plain loopback socket copy of the same bytes with SHA-256 at the
// reading end in the same run; with the memory each one takes above idle.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/log.h"
#include "base/net.h"
#include "core/accountapi.h"
#include "core/app.h"
#include "tests/support/fake_mac.h"
#include "tests/support/test_release.h"
#include "tests/upkeep/update_rig.h"
#include "upkeep/updater.h"
#include "upkeep/updates.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr size_t chunk = 256 << 10;
constexpr uint64_t packageSize = maxPackage;  // 96 MiB, the most beginUpdate takes

// A KiB figure of /proc/self/status ("VmRSS", "VmHWM").
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// The process's memory now, with its high-water mark brought down to it.
long idleKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS");
}

double aboveIdleMiB(long idle) { return double(statusKiB("VmHWM") - idle) / 1024; }

// The package: an x64 PE header over a repeating 1 MiB pattern, made as it
// is read (cheaply, so every sender here costs the same).
constexpr size_t patternSize = 1 << 20;

const std::string& packageHead() {
  static const std::string h = test::peBytes(machineX64);
  return h;
}

const std::string& patternBlock() {
  static const std::string b = [] {
    std::string s(patternSize, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((i * 2654435761u) >> 24);
    s.replace(0, packageHead().size(), packageHead());
    return s;
  }();
  return b;
}

struct packageSource {
  uint64_t given = 0;
  size_t operator()(char* buf, size_t n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, packageSize - given)), done = 0;
    while (done < k) {
      size_t at = static_cast<size_t>((given + done) % patternSize);
      size_t m = std::min(k - done, patternSize - at);
      std::memcpy(buf + done, patternBlock().data() + at, m);
      done += m;
    }
    given += k;
    return k;
  }
};

const std::string& packageSha() {
  static const std::string sha = [] {
    sha256Stream h;
    packageSource src;
    std::string buf(chunk, '\0');
    while (size_t n = src(buf.data(), buf.size())) h.add({buf.data(), n});
    return h.hex();
  }();
  return sha;
}

// The account service as the updater meets it: the signed manifest, and the
// package streamed from its source straight onto the connection.
struct standInService {
  test::testSigner key;
  httpServer srv{httpServer::options{}};
  std::jthread serving;

  standInService() {
    std::string rel = test::releaseText("99.0.0", "Kelvara.exe", packageSha());
    std::string body = json{{"manifest", rel}, {"sig", base64Encode(key.sign(rel))}}.dump();
    srv.handle(accountPaths::updatesStable,
               [body](httpRequest&, httpExchange&) { return httpResponse::jsonText(200, body); });
    srv.handle(std::string(accountPaths::download) + "Kelvara.exe", [](httpRequest&, httpExchange& ex) {
      auto c = ex.takeOver();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(packageSize) + "\r\nConnection: close\r\n\r\n";
      if (c->writeAll(head)) {
        packageSource src;
        std::string buf(chunk, '\0');
        while (size_t n = src(buf.data(), buf.size()))
          if (!c->writeAll(buf.data(), n)) break;
      }
      c->close();
      return httpResponse{};
    });
    (void)srv.listen();
    serving = std::jthread([this](std::stop_token st) { (void)srv.serve(st); });
  }
  ~standInService() { srv.stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv.port()); }
};

void BM_UpdateBegin(benchmark::State& state) {
  logToStderr(false);
  (void)packageSha();
  standInService svc;
  test::tempFolder settings, program;
  fs::path exe = program.path / "Kelvara.exe";
  test::writeBytes(exe, "the running program");
  test::fakeUpdaterHost agent;
  auto src = std::make_shared<updates>(
      test::envOf(settings.path, program.path, {.base = svc.base(), .publicKey = svc.key.publicKey()}));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sys = std::make_shared<test::fakeUpdaterSystem>(exe);
    sys->free = uint64_t(1) << 40;
    auto up = std::make_unique<updater>(src, sys, systemClock(), std::chrono::milliseconds(0));
    long idle = idleKiB();
    state.ResumeTiming();
    auto v = up->beginUpdate(agent);
    state.PauseTiming();
    peak = std::max(peak, aboveIdleMiB(idle));
    if (!v || *v != "99.0.0") {
      state.SkipWithError(v ? "nothing newer was found" : v.error().msg.c_str());
      break;
    }
    up->answered();
    up.reset();
    for (auto& d : fs::directory_iterator(program.path))
      if (pathUtf8(d.path().filename()).starts_with(planPrefix)) fs::remove_all(d.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packageSize));
  state.counters["peak_above_idle_MiB"] = peak;
}

// The peer route serving the published package, read by the Mac's end and
// hashed there as the Mac checks it.
class routeOnly final : public upkeepServiceNotBuilt {
 public:
  explicit routeOnly(std::shared_ptr<updates> u) : u_(std::move(u)) {}
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override {
    appUpdatePeer p(app);
    return u_->hUpdateArtifact(p, req, ex);
  }

 private:
  std::shared_ptr<updates> u_;
};

void BM_UpdateArtifactRoute(benchmark::State& state) {
  logToStderr(false);
  test::tempFolder settings, program;
  {
    fs::create_directories(program.path / "updates");
    std::ofstream out(program.path / "updates" / "Kelvara.exe", std::ios::binary);
    packageSource src;
    std::string buf(chunk, '\0');
    while (size_t n = src(buf.data(), buf.size())) out.write(buf.data(), std::streamsize(n));
  }
  test::writeBytes(program.path / "updates" / "release.json", test::releaseText("1.0.0", "Kelvara.exe", packageSha()));
  auto u = std::make_shared<updates>(test::envOf(settings.path, program.path));
  test::fakeMac mac;
  peerServices h;
  h.upkeep = std::make_shared<routeOnly>(u);
  test::runningAgent pc(systemClock(), &mac, h);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long idle = idleKiB();
    state.ResumeTiming();
    std::string ts = std::to_string(systemClock().unixSeconds());
    httpClientRequest rq;
    rq.url = "http://127.0.0.1:" + std::to_string(pc.port()) + "/v1/update/" + ownPlatform;
    rq.timeout = std::chrono::minutes(5);
    rq.headers.set("X-TQ-TS", ts);
    rq.headers.set("X-TQ-Version", "1.0.0");
    rq.headers.set("X-TQ-Sig", mac.msgSig("updateArtifact", ts, std::string(ownPlatform) + "|1.0.0"));
    sha256Stream hash;
    uint64_t got = 0;
    rq.replyTo.body = [&](std::string_view piece) -> result<void> {
      hash.add(piece);
      got += piece.size();
      return {};
    };
    auto r = httpDo(rq);
    bool whole = r && r->status == 200 && got == packageSize && hash.hex() == packageSha();
    state.PauseTiming();
    peak = std::max(peak, aboveIdleMiB(idle));
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError(r ? ("status " + std::to_string(r->status)).c_str() : r.error().msg.c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packageSize));
  state.counters["peak_above_idle_MiB"] = peak;
}

// The same bytes over one plain loopback connection, hashed as they arrive.
void BM_UpdatePlainSocketSha256(benchmark::State& state) {
  (void)packageSha();
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long idle = idleKiB();
    state.ResumeTiming();
    std::string digest;
    std::thread reader([&] {
      tcp::socket s = acc.accept();
      sha256Stream hash;
      std::string buf(chunk, '\0');
      boost::system::error_code ec;
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (n) hash.add({buf.data(), n});
        if (ec) break;
      }
      digest = hash.hex();
    });
    tcp::socket c(ioc);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    packageSource src;
    std::string buf(chunk, '\0');
    while (size_t n = src(buf.data(), buf.size())) asio::write(c, asio::buffer(buf.data(), n));
    c.close();
    reader.join();
    state.PauseTiming();
    peak = std::max(peak, aboveIdleMiB(idle));
    state.ResumeTiming();
    if (digest != packageSha()) {
      state.SkipWithError("the bytes changed on the way");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packageSize));
  state.counters["peak_above_idle_MiB"] = peak;
}

BENCHMARK(BM_UpdateBegin)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpdateArtifactRoute)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpdatePlainSocketSha256)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kv
