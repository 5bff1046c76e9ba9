// Signed /v1/info requests per second against the agent's peer server on
// loopback: the Mac's poll, a fresh connection each time as its client
// makes it, read-only (GET) and with its own state pushed (POST).
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/log.h"
#include "bench/refserver.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

void signedInfo(benchmark::State& state, const char* method) {
  logToStderr(false);
  test::fakeMac mac;
  test::runningAgent pc(systemClock(), &mac);
  std::string body = std::string(method) == "POST" ? dumpJSON(json(mac.self())) : "";
  for (auto _ : state) {
    auto r = mac.info(pc.port(), method, body);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SignedInfoGet(benchmark::State& state) { signedInfo(state, "GET"); }
void BM_SignedInfoPost(benchmark::State& state) { signedInfo(state, "POST"); }

// The same requests to Go's net/http server doing the same check
// (bench/ref/inforef), answering a body of the agent's size.
void BM_SignedInfoGetNetHttp(benchmark::State& state) {
  logToStderr(false);
  test::fakeMac mac;
  std::string answer;
  {
    test::runningAgent pc(systemClock(), &mac);
    auto r = mac.info(pc.port(), "GET", "");
    if (r) answer = r->body;
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  bench::refServer ref("inforef", {"-key", mac.key(), "-answer", answer});
  if (!ref.error().empty()) {
    state.SkipWithError(ref.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = mac.info(ref.port(), "GET", "");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SignedInfoGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedInfoGetNetHttp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedInfoPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv
