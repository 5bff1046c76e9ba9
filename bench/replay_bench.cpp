// One check of the replay guard as the peer routes make it, with its own
// file and the sign-in host's file beside it as the agent has them: a copy
// from another place (refused), the Mac's identical request from its place
// (let through again, and written down), and a first use (written down).
// The reference beside them is the least any such check costs: one SHA-256
// of the key text and one look at the other process's file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/crypto.h"
#include "core/peeraddress.h"
#include "core/replayguard.h"

namespace kv {
namespace {

constexpr long long t0 = 1'700'000'000;
const std::string sig(64, 'c');

struct guardFiles {
  std::filesystem::path dir;
  guardFiles() {
    dir = std::filesystem::temp_directory_path() / ("kv-replay-bench-" + randHex(6));
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "other.bin");
    // The other process's file exists, as the sign-in host's does.
    replayGuard other(16, {dir / "other.bin", {}});
    (void)other.check("stream|", "x", replayPlace{}, t0, 600, t0);
  }
  ~guardFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  replayFiles files() const { return {dir / "replays.bin", {dir / "other.bin"}}; }
};

replayPlace placeOf(const char* ip) { return replayPlace::address(*addressBytes(ip)); }

void BM_ReplayCheckRefused(benchmark::State& state) {
  guardFiles f;
  replayGuard g(16384, f.files());
  (void)g.check("stream|", sig, placeOf("192.168.1.20"), t0, 600, t0);
  const replayPlace thief = placeOf("192.168.1.66");
  for (auto _ : state) benchmark::DoNotOptimize(g.check("stream|", sig, thief, t0, 600, t0));
  state.SetItemsProcessed(state.iterations());
}

void BM_ReplayCheckAgain(benchmark::State& state) {
  guardFiles f;
  replayGuard g(16384, f.files());
  const replayPlace mac = placeOf("192.168.1.20");
  long long n = 0;
  for (auto _ : state) {
    // A fresh signature whenever one has used up its repeats.
    const std::string s = sig + std::to_string(n++ / replayGuard::maxUses);
    benchmark::DoNotOptimize(g.check("drop|", s, mac, t0, 600, t0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReplayCheckFirst(benchmark::State& state) {
  guardFiles f;
  replayGuard g(16384, f.files());
  const replayPlace mac = placeOf("192.168.1.20");
  long long n = 0;
  for (auto _ : state) {
    const std::string s = sig + std::to_string(n);
    benchmark::DoNotOptimize(g.check("drop|", s, mac, t0 + n / 64, 600, t0));
    n++;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReplayCheckFloor(benchmark::State& state) {
  guardFiles f;
  const auto other = f.files().others.front();
  std::string text = "stream|";
  text += '\0';
  text += sig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256Raw(text));
    std::error_code ec;
    benchmark::DoNotOptimize(std::filesystem::file_size(other, ec));
    benchmark::DoNotOptimize(std::filesystem::last_write_time(other, ec));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReplayCheckRefused);
BENCHMARK(BM_ReplayCheckAgain);
BENCHMARK(BM_ReplayCheckFirst);
BENCHMARK(BM_ReplayCheckFloor);

}  // namespace
}  // namespace kv
