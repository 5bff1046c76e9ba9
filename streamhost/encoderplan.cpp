#include "streamhost/encoderplan.h"

#include <algorithm>
#include <optional>

#include "streamhost/encoderargs.h"

namespace kv {

gpuAdapterCache::gpuAdapterCache(std::function<std::vector<gpuAdapter>()> enumerate, Clock& clock)
    : enumerate_(std::move(enumerate)), clock_(clock) {}

std::vector<gpuAdapter> gpuAdapterCache::gpuAdapters() {
  std::lock_guard lk(mu_);
  steadyTime now = clock_.now();
  if (!have_ || now - at_ >= std::chrono::seconds(3)) {
    list_ = enumerate_();
    at_ = now;
    have_ = true;
  }
  return list_;
}

std::vector<encoderChoice> planWindowEncoders(const std::vector<gpuAdapter>& adapters, uint64_t monitor, bool game,
                                              bool dialog) {
  const gpuAdapter *N = nullptr, *I = nullptr, *M = nullptr;
  for (const auto& a : adapters) {
    if (!N && a.Vendor == vendorNVIDIA) N = &a;
    if (!I && a.Vendor == vendorIntel) I = &a;
    if (!M && monitor != 0 && std::ranges::find(a.Monitors, monitor) != a.Monitors.end()) M = &a;
  }
  std::vector<encoderChoice> out;
  if (M && !game && M->Vendor == vendorNVIDIA) {
    out.push_back({"nvenc", M->Index});
    if (I) out.insert(out.end(), {{"qsv-ll", I->Index}, {"qsv", I->Index}});
    out.push_back({"x264", M->Index});
  } else if (M && !game && M->Vendor == vendorIntel) {
    out.insert(out.end(), {{"qsv-ll", M->Index}, {"qsv", M->Index}});
    if (N) out.insert(out.end(), {{"nvenc", N->Index}, {"nvenc-copy", M->Index}});
    out.push_back({"x264", M->Index});
  } else if (game) {
    out = {{"nvenc", -1}, {"nvenc-copy", -1}, {"qsv", -1}, {"x264", -1}};
  } else {
    out = {{"nvenc", -1}, {"qsv", -1}, {"nvenc-copy", -1}, {"x264", -1}};
  }
  if (dialog) std::rotate(out.begin(), out.end() - 1, out.end());
  return out;
}

std::vector<encoderChoice> preferEncoder(std::vector<encoderChoice> plan, const std::optional<encoderChoice>& lastGood,
                                         bool dialog, int64_t commitFreeMB) {
  if (!lastGood || dialog || commitFreeMB >= 2500) return plan;
  auto it = std::ranges::find(plan, *lastGood);
  if (it != plan.end()) std::rotate(plan.begin(), it, it + 1);
  return plan;
}

bool hardwareEncoder(const encoderChoice& c) { return c.Kind != "x264"; }

int nextHardwareEncoder(const std::vector<encoderChoice>& list, int i) {
  const int n = static_cast<int>(list.size());
  for (int j = 1; j <= n; j++) {
    int p = ((i + j) % n + n) % n;
    if (hardwareEncoder(list[p])) return p;
  }
  return -1;
}

int preferredHardwareIndex(const std::vector<encoderChoice>& order, const std::vector<encoderChoice>& plan) {
  auto hw = std::ranges::find_if(plan, hardwareEncoder);
  if (hw == plan.end()) return -1;
  auto at = std::ranges::find(order, *hw);
  return at == order.end() ? -1 : static_cast<int>(at - order.begin());
}

void softwareThreads(std::vector<std::string>& args, int threads) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-threads") args[i + 1] = std::to_string(threads);
  }
}

void pinCapture(std::vector<std::string>& args, int adapter) {
  if (adapter < 0) return;
  auto at = std::ranges::find(args, "-filter_complex");
  if (at == args.end()) return;
  args.insert(at, {"-init_hw_device", "d3d11va=dx:" + std::to_string(adapter), "-filter_hw_device", "dx"});
}

void linkBufsize(std::vector<std::string>& args, int budget) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-bufsize") args[i + 1] = std::to_string(std::max(budget / 2, 200)) + "k";
  }
}

std::vector<std::string> windowEncoderArgs(std::string_view kind, int adapter, std::string_view filter, int budget,
                                           int rate, bool fullChroma, int kbps, int threads) {
  auto a = encoderArgsFor(kind, filter, budget, rate, true, fullChroma, kbps);
  if (kind == "x264") softwareThreads(a, threads);
  pinCapture(a, adapter);
  return a;
}

}  // namespace kv
