// Decoding an object of many keys, as a hostile body within the peer
// server's 4 MiB limit may send one: the time grows linearly with the count.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace kv {
namespace {

void BM_ParseManyKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string text = "{";
  for (int i = 0; i < n; i++) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"end\":0}";
  for (auto _ : state) {
    auto doc = parseJSON(text);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_ParseManyKeys)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
