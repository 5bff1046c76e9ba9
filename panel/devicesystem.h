// The device status's system parts as a PC without them answers: no
// readings, no windows, no speaker, no startup entries, no services. agent/
// hands in the system's own; a test hands in fakes or these.
#pragma once

#include "panel/resources.h"
#include "panel/startup_entries.h"

namespace kv {

class metricsNotBuilt final : public metricsSource {
 public:
  result<std::vector<double>> cpuPercent(bool) override { return std::vector<double>{}; }
  result<memInfo> memory() override { return fail(notBuilt()); }
  result<swapInfo> swap() override { return fail(notBuilt()); }
  std::optional<hostInfo> host() override { return std::nullopt; }
  std::optional<uint64_t> uptime() override { return std::nullopt; }
  result<int> physicalCores() override { return 0; }
  int logicalCount() override { return 0; }
  result<std::optional<cpuInfo>> cpu() override { return std::nullopt; }
  result<diskSpace> usage(const std::string&) override { return fail(notBuilt()); }
  result<netCounters> network() override { return fail(notBuilt()); }
  std::optional<std::map<std::string, diskCounters>> diskIO() override { return std::nullopt; }
  result<std::vector<procInfo>> processes() override { return std::vector<procInfo>{}; }
  result<int> totalThreads() override { return 0; }
  std::optional<batteryState> battery() override { return std::nullopt; }
  std::string systemDrivePath() override { return ""; }

 private:
  static Error notBuilt() { return Error("not built on this system"); }
};

class gpuCountersNotBuilt final : public gpuCounterSource {
 public:
  result<std::optional<std::vector<gpuCounterValue>>> collect() override {
    return std::optional<std::vector<gpuCounterValue>>{};
  }
};

class appCloserNotBuilt final : public appCloser {
 public:
  bool processExists(int32_t) override { return false; }
  std::optional<int64_t> creationMs(int32_t) override { return std::nullopt; }
  std::vector<appWindowFacts> windows() override { return {}; }
  std::optional<int32_t> windowPid(uint64_t) override { return std::nullopt; }
  result<void> postClose(uint64_t) override { return fail("not built on this system"); }
  int32_t selfPid() override { return 0; }
};

inline result<std::unique_ptr<speakerEndpoint>> speakerNotBuilt() { return fail("Default speaker not found"); }

// No Run keys, Startup folders or service control manager: the lists are
// empty and the switches refused, as on a PC where none opens.
class startupNotBuilt final : public startupSystem {
 public:
  result<std::optional<std::vector<runValue>>> runValues(regRoot) override { return std::nullopt; }
  result<std::optional<std::string>> binaryValue(regRoot, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  result<void> writeBinary(const std::string&, const std::string&, const std::string&) override {
    return fail("The system registry is not available on this system");
  }
  std::string folderPath(bool) override { return ""; }
  result<std::optional<std::vector<std::string>>> folderFiles(bool) override { return std::nullopt; }
  std::string runningDescription(const std::string&) override { return ""; }
  uint64_t fileTimeNow() override { return 0; }
};

class servicesNotBuilt final : public serviceSystem {
 public:
  result<std::vector<serviceEntry>> services() override { return fail("OpenSCManager: not available on this system"); }
  result<void> openConsole() override { return fail("mmc.exe: not available on this system"); }
};

}  // namespace kv
