#include "upkeep/memory.h"

#include <atomic>
#include <cstdio>
#include <sstream>

#include "base/log.h"

namespace kv {

namespace {

// The streamer asks every few seconds: a failing measure is logged once.
std::optional<int64_t> commitLoggedOnce() {
  static std::atomic<bool> logged{false};
  auto m = measureCommitFreeMB();
  if (m) return *m;
  if (!logged.exchange(true)) logf("memory: %s", m.error().msg.c_str());
  return std::nullopt;
}

}  // namespace

int64_t commitFreeMB() { return commitLoggedOnce().value_or(commitUnknownMB); }

bool pagingFilesFixed(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    std::istringstream in(e);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.empty()) continue;
    // "?:\pagefile.sys": Windows places and sizes it, whatever follows.
    if (f[0].starts_with("?:")) return false;
    if (f.size() >= 3) {
      const std::string& initial = f[f.size() - 2];
      const std::string& largest = f[f.size() - 1];
      if (!(initial == "0" && largest == "0")) return true;
    }
  }
  return false;
}

bool pagefileFixed() {
  auto entries = readPagingFiles();
  if (!entries) {
    logf("memory: page file: %s", entries.error().msg.c_str());
    return false;
  }
  return *entries && pagingFilesFixed(**entries);
}

memoryVerdict memoryVerdictFor(std::optional<int64_t> freeMB, bool fixedPagefile) {
  // Not knowing is no good news: the row says so instead of passing.
  if (!freeMB) return {false, memoryTexts::unmeasured, ""};
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.1f GB", static_cast<double>(*freeMB) / 1024.0);
  if (fixedPagefile && *freeMB < fixedPagefileMinMB)
    return {false,
            std::string("Only ") + amount +
                " of memory left for video. Windows’ virtual memory is set to a fixed size; let Windows manage it so "
                "the picture stays sharp while big programs run (restart the PC afterwards).",
            "memory"};
  if (!fixedPagefile && *freeMB < managedPagefileMinMB)
    return {false,
            std::string("Only ") + amount +
                " of memory left for video. Close programs you don’t need for a sharper, smoother picture.",
            ""};
  return {true, std::string(amount) + " of memory free for video", ""};
}

memoryVerdict memoryHealth() { return memoryVerdictFor(commitLoggedOnce(), pagefileFixed()); }

json memoryReportJSON(const memoryVerdict& v) {
  json j = json::object();
  j["ok"] = v.ok;
  j["detail"] = v.detail;
  if (!v.fix.empty()) j["fix"] = v.fix;
  return j;
}

result<void> memoryFixer::fixVirtualMemory() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return fail(memoryFixTexts::alreadyAsking);
  struct release {
    std::atomic<bool>& b;
    ~release() { b.store(false); }
  } r{busy_};
  if (!runner_) return fail("not available on this system");
  return runner_->runElevatedNow(virtualMemoryFixBody);
}

upkeepPeerService::upkeepPeerService(std::shared_ptr<elevation> runner, std::shared_ptr<memoryFixer> fixer,
                                     std::function<memoryVerdict()> health)
    : runner_(std::move(runner)), fixer_(std::move(fixer)), health_(std::move(health)) {}

result<json> upkeepPeerService::memoryHealth() { return memoryReportJSON(health_ ? health_() : kv::memoryHealth()); }

result<void> upkeepPeerService::runElevatedNow(const std::string& body) {
  if (!runner_) return fail("not available on this system");
  return runner_->runElevatedNow(body);
}

}  // namespace kv
