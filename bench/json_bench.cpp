// Decoding an object of many keys, as a hostile body within the peer
// server's 4 MiB limit may send one: the time grows linearly with the count.
// And one signed message of 200,000 keys (2.3 MB) from the paired Mac,
// whole: sent, checked and read by the agent, beside Go's net/http and
// encoding/json doing the same (bench/ref/inforef).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "bench/refserver.h"
#include "core/handlers.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

// texts: each value a string ("1") rather than a number, so that every key
// is kept by the reader of a message.
std::string manyKeys(int n, bool texts = false) {
  const std::string quote = texts ? "\"" : "";
  std::string text = "{";
  for (int i = 0; i < n; i++) text += "\"key" + std::to_string(i) + "\":" + quote + std::to_string(i) + quote + ",";
  text += "\"end\":0}";
  return text;
}

void BM_ParseManyKeys(benchmark::State& state) {
  const std::string text = manyKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = parseJSON(text);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_ParseManyKeys)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A device whose notices are an empty list, so the message is answered 200.
struct noNotices : deviceServiceNotBuilt {
  result<json> readNotices(long long, int) override { return json::array(); }
};

// The message the Mac would send: "since" among 200,000 other keys.
std::string manyKeyMessage(bool texts) {
  std::string text = manyKeys(200000, texts);
  text.insert(1, "\"since\":\"0\",");
  return text;
}

// Arg: 0 for number values (2.3 MB), 1 for text values (2.7 MB).
void signedMessages(benchmark::State& state, const test::fakeMac& mac, std::uint16_t port) {
  const std::string body = manyKeyMessage(state.range(0) != 0);
  for (auto _ : state) {
    auto r = mac.msg(port, "notices", body);
    if (!r || r->status != 200) {
      state.SkipWithError(r ? ("status " + std::to_string(r->status) + ": " + r->body).c_str() : "request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_SignedMsgManyKeys(benchmark::State& state) {
  logToStderr(false);
  test::fakeMac mac;
  peerServices s;
  s.device = std::make_shared<noNotices>();
  test::runningAgent pc(systemClock(), &mac, s);
  signedMessages(state, mac, pc.port());
}

void BM_SignedMsgManyKeysNetHttp(benchmark::State& state) {
  logToStderr(false);
  test::fakeMac mac;
  bench::refServer ref("inforef", {"-key", mac.key()});
  if (!ref.error().empty()) return state.SkipWithError(ref.error().c_str());
  signedMessages(state, mac, ref.port());
}

BENCHMARK(BM_SignedMsgManyKeys)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedMsgManyKeysNetHttp)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
