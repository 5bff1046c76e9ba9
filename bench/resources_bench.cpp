// One full resource sample: the rate engine over ~300 processes from a fake
// source (the cache is passed by moving the clock), and the system's own
// source as the real cost of a sample.
#include <benchmark/benchmark.h>

#include "panel/resources.h"

using namespace kv;

namespace {

class manyProcesses final : public metricsSource {
 public:
  explicit manyProcesses(int n) {
    for (int i = 0; i < n; i++) {
      procInfo p;
      p.pid = 1000 + i * 4;
      p.name = "process-" + std::to_string(i) + ".exe";
      p.createMs = 1700000000000LL + i;
      p.rss = static_cast<uint64_t>((i * 7919) % 4096) << 20;
      procs_.push_back(p);
    }
    for (int d = 0; d < 4; d++) disks_[std::string(1, static_cast<char>('C' + d)) + ":"] = {};
  }
  result<std::vector<double>> cpuPercent(bool perCore) override {
    return perCore ? std::vector<double>(16, 20.0) : std::vector<double>{20.0};
  }
  result<memInfo> memory() override { return memInfo{50, 8ull << 30, 16ull << 30, 8ull << 30, 1ull << 30}; }
  result<swapInfo> swap() override { return swapInfo{0, 4ull << 30}; }
  std::optional<hostInfo> host() override { return hostInfo{"Microsoft Windows 11 Pro", "10.0.22631", "BENCH"}; }
  std::optional<uint64_t> uptime() override { return 1000; }
  result<int> physicalCores() override { return 8; }
  int logicalCount() override { return 16; }
  result<std::optional<cpuInfo>> cpu() override { return cpuInfo{"Bench CPU", 3000}; }
  result<diskSpace> usage(const std::string&) override { return diskSpace{40, 1ull << 40, 1ull << 39}; }
  result<netCounters> network() override {
    tick_ += 1000;
    return netCounters{tick_, tick_ * 2};
  }
  std::optional<std::map<std::string, diskCounters>> diskIO() override {
    for (auto& [k, v] : disks_) {
      v.read += 4096;
      v.written += 8192;
    }
    return disks_;
  }
  result<std::vector<procInfo>> processes() override {
    for (auto& p : procs_) {
      p.userSec += 0.01;
      p.readBytes += 512;
    }
    return procs_;
  }
  result<int> totalThreads() override { return 3000; }
  std::optional<batteryState> battery() override { return std::nullopt; }
  std::string systemDrivePath() override { return "C:\\"; }

 private:
  std::vector<procInfo> procs_;
  std::map<std::string, diskCounters> disks_;
  uint64_t tick_ = 0;
};

void BM_SampleFakeSource(benchmark::State& state) {
  manyProcesses m(static_cast<int>(state.range(0)));
  fakeClock clock;
  std::set<int32_t> closable;
  for (int i = 0; i < 40; i++) closable.insert(1000 + i * 4);
  struct sources final : sampleSources {
    std::set<int32_t>& closable;
    explicit sources(std::set<int32_t>& c) : closable(c) {}
    std::optional<gpuStat> gpu() override { return std::nullopt; }
    std::optional<std::map<int32_t, double>> gpuByProcess() override { return std::nullopt; }
    std::set<int32_t> closableApps() override { return closable; }
    result<deviceAudio> audio() override { return deviceAudio{50, false}; }
  } src(closable);
  resourceSampler s(m, src, clock);
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(2));
    auto r = s.sample();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SampleFakeSource)->Arg(300);

void BM_SampleAsJSON(benchmark::State& state) {
  manyProcesses m(300);
  fakeClock clock;
  sampleSourcesNotBuilt none;
  resourceSampler s(m, none, clock);
  s.sample();
  clock.advance(std::chrono::seconds(2));
  auto r = s.sample();
  for (auto _ : state) {
    auto text = dumpJSON(json(r));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SampleAsJSON);

void BM_SampleSystemSource(benchmark::State& state) {
  auto m = systemMetrics();
  fakeClock clock;
  sampleSourcesNotBuilt none;
  resourceSampler s(*m, none, clock);
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(2));
    auto r = s.sample();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SampleSystemSource)->Unit(benchmark::kMillisecond);

}  // namespace
