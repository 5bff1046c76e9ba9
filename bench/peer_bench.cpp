// Signed /v1/info requests per second against the agent's peer server on
// loopback: the Mac's poll, a fresh connection each time as its client
// makes it, read-only (GET) and with its own state pushed (POST); and under
// load, wrk's 64 keep-alive connections on 4 threads.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "bench/refserver.h"
#include "core/sign.h"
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

// The agent's own answer, for the reference to send one of the same size.
std::string agentAnswer(const test::fakeMac& mac) {
  test::runningAgent pc(systemClock(), &mac);
  auto r = mac.info(pc.port(), "GET", "");
  std::string answer = r ? r->body : "";
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// Context switches of every thread of a process so far, voluntary and not.
double contextSwitches(pid_t pid) {
  double n = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line))
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atof(line.c_str() + line.find(':') + 1);
  }
  return n;
}

// wrk's requests per second of signed GET /v1/info at port (one signature,
// good for the run); a failure or any answer other than 200 is an error.
// requests gets how many were answered.
double wrkInfo(const test::fakeMac& mac, std::uint16_t port, std::string& error, double& requests) {
  const std::string ts = std::to_string(systemClock().unixSeconds());
  const std::string sig = mac.sign(std::string(labels::info) + ts);
  std::string cmd = "wrk -t4 -c64 -d4s -H 'X-TQ-TS: " + ts + "' -H 'X-TQ-Sig: " + sig +
                    "' http://127.0.0.1:" + std::to_string(port) + "/v1/info 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    error = "could not start wrk (scripts/deps-debian.sh --bench installs it)";
    return 0;
  }
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  double rate = 0;
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) rate = std::atof(out.c_str() + at + 13);
  if (auto at = out.find(" requests in "); at != std::string::npos) {
    auto from = out.rfind('\n', at);
    requests = std::atof(out.c_str() + (from == std::string::npos ? 0 : from + 1));
  }
  if (rc != 0 || rate <= 0 || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos)
    error = "wrk: " + out;
  return rate;
}

void infoUnderLoad(benchmark::State& state, bool ours) {
  logToStderr(false);
  test::fakeMac mac;
  std::unique_ptr<test::runningAgent> pc;
  std::unique_ptr<bench::refServer> ref;
  std::uint16_t port;
  if (ours) {
    pc = std::make_unique<test::runningAgent>(systemClock(), &mac);
    port = pc->port();
  } else {
    ref = std::make_unique<bench::refServer>("inforef",
                                             std::vector<std::string>{"-key", mac.key(), "-answer", agentAnswer(mac)});
    if (!ref->error().empty()) return state.SkipWithError(ref->error().c_str());
    port = ref->port();
  }
  double rate = 0, switches = 0, requests = 0;
  // The server's own threads only: ours runs in this process, wrk in its own.
  pid_t server = ours ? getpid() : ref->pid();
  for (auto _ : state) {
    std::string err;
    double before = contextSwitches(server);
    rate = wrkInfo(mac, port, err, requests);
    switches = contextSwitches(server) - before;
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.counters["items_per_second"] = rate;
  if (requests > 0) state.counters["switches_per_request"] = switches / requests;
}

void BM_SignedInfoLoad(benchmark::State& state) { infoUnderLoad(state, true); }
void BM_SignedInfoLoadNetHttp(benchmark::State& state) { infoUnderLoad(state, false); }

BENCHMARK(BM_SignedInfoLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedInfoLoadNetHttp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedInfoGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedInfoGetNetHttp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedInfoPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv
