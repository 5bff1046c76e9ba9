// The shell link: sealing records against `openssl speed` of the same
// cipher in the same run, records through a loopback connection, and the
// time from a keystroke on the Mac to its echo through a real /bin/sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/http.h"
#include "base/net.h"
#include "base/tasks.h"
#include "bench/loopback.h"
#include "bridge/shell.h"
#include "bridge/shell_link.h"
#include "tests/bridge/shell_rig.h"
#include "tests/support/fake_shell.h"

namespace kv {
namespace {

using bench::loopbackPair;

const std::string pairKey(64, 'a');
const std::string nonce(32, 'n');

// A connection that drops what is written.
class sinkConn final : public netConn {
 public:
  result<size_t> read(void*, size_t) override { return fail("EOF"); }
  result<void> writeAll(const void*, size_t n) override {
    bytes += n;
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  std::string localAddr() const override { return "127.0.0.1:2"; }
  size_t bytes = 0;
};

void BM_ShellSeal(benchmark::State& state) {
  sinkConn sink;
  auto link = newShellConn(sink, pairKey, nonce, true);
  std::string payload(static_cast<size_t>(state.range(0)) - 1, 'x');
  for (auto _ : state) {
    if (!(*link)->send(shellOutput, payload)) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShellSeal)->Arg(16384)->Arg(1024);

// The reference: the same cipher over the same buffer size as OpenSSL's own
// tool measures it on this machine.
void BM_OpensslAesGcm(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) {
    std::string cmd =
        "openssl speed -evp aes-256-gcm -seconds 1 -mr -bytes " + std::to_string(state.range(0)) + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("openssl did not start");
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      if (!l.starts_with("+F:")) continue;
      auto at = l.rfind(':');
      rate = std::stod(l.substr(at + 1));
    }
    ::pclose(p);
  }
  if (rate <= 0) state.SkipWithError("no rate from openssl speed");
  state.counters["bytes_per_second"] = rate;
}
BENCHMARK(BM_OpensslAesGcm)->Arg(16384)->Arg(1024)->Iterations(1);

// Bulk output: full 32 KiB records from the PC, opened on the Mac's side.
void BM_ShellBulkOutput(benchmark::State& state) {
  loopbackPair lp;
  if (!lp.pc || !lp.mac) {
    state.SkipWithError("no loopback connection");
    return;
  }
  auto pc = newShellConn(*lp.pc, pairKey, nonce, true);
  auto mac = newShellConn(*lp.mac, pairKey, nonce, false);
  std::string piece(shellReadPiece, 'o');
  const int perRound = 64;
  for (auto _ : state) {
    std::jthread writer([&] {
      for (int i = 0; i < perRound; i++) (void)(*pc)->send(shellOutput, piece);
    });
    for (int i = 0; i < perRound; i++) {
      if (!(*mac)->recv()) {
        state.SkipWithError("recv failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * perRound * static_cast<int64_t>(piece.size()));
}
BENCHMARK(BM_ShellBulkOutput)->UseRealTime();

// One key typed on the Mac until its echo comes back through the shell.
void BM_ShellKeystrokeEcho(benchmark::State& state) {
  test::shellRig rig(systemPty());
  auto s = rig.open();
  if (!s || (*s)->status() != 200) {
    state.SkipWithError("no link");
    return;
  }
  auto& mac = **s;
  // Keys are read by `cat`, which writes each back at once (no line wait).
  (void)mac.send('i', "stty -echo raw; cat\r");
  (void)mac.readUntil("cat");
  for (auto _ : state) {
    if (!mac.send('i', "k")) state.SkipWithError("send failed");
    bool echoed = false;
    while (!echoed) {
      auto r = mac.recv();
      if (!r) {
        state.SkipWithError("recv failed");
        return;
      }
      echoed = r->payload.find('k') != std::string::npos;
    }
  }
  (void)mac.send('i', std::string(1, '\x04'));
  mac.close();
}
BENCHMARK(BM_ShellKeystrokeEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv
