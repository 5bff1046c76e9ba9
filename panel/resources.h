// The PC's resources as the Mac's panel shows them: one sample of processor,
// memory, disks, network, GPU, battery, sound and processes, made at most
// every 2 s, with rates from the counters kept between samples. The system
// is reached through metricsSource and the small seams below, so the rate
// engine runs in tests on a fake source and a fake clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/tasks.h"
#include "base/logonce.h"

namespace kv {

// ---- Records, in the field order they travel in.

struct deviceAudio {
  int Volume = 0;
  bool Muted = false;
  bool operator==(const deviceAudio&) const = default;
};

struct diskStat {
  std::string Name;
  uint64_t Read = 0, Write = 0;  // bytes per second
  double Used = 0;               // percent of its space
  uint64_t Total = 0, Free = 0;
  bool operator==(const diskStat&) const = default;
};

struct gpuStat {
  std::string Name;
  double Util = 0;
  uint64_t MemUsed = 0, MemTotal = 0;
  double Temp = 0, Power = 0, Encoder = 0;
  bool operator==(const gpuStat&) const = default;
};

struct batteryState {
  int Percent = 0;
  bool Charging = false;
  bool operator==(const batteryState&) const = default;
};

struct deviceProcess {
  int32_t PID = 0;
  std::string Name;
  int64_t Birth = 0;  // creation, ms since the Unix epoch
  double CPU = 0;     // percent of the whole machine
  uint64_t Memory = 0;
  uint64_t DiskRate = 0;
  double GPU = 0;
  bool CanClose = false;
  bool operator==(const deviceProcess&) const = default;
};

struct deviceResources {
  std::optional<double> CPU, Memory, Disk;
  std::optional<uint64_t> NetRate;
  std::optional<deviceAudio> Audio;
  std::vector<deviceProcess> Processes;
  uint64_t MemUsed = 0, MemTotal = 0, DiskIO = 0;
  int Cores = 0;
  std::string CPUName;
  uint64_t Uptime = 0;
  uint64_t NetUp = 0, NetDown = 0;
  std::vector<diskStat> Disks;
  std::optional<gpuStat> GPU;
  uint64_t MemAvail = 0, MemCache = 0, SwapUsed = 0, SwapTotal = 0;
  int ProcCount = 0, Threads = 0;
  double CPUMHz = 0;
  int Logical = 0;
  std::vector<double> CPUCores;
  std::optional<batteryState> Battery;
  std::string OS, Host;
};

void to_json(json& j, const deviceAudio& v);
void from_json(const json& j, deviceAudio& v);
void to_json(json& j, const diskStat& v);
void to_json(json& j, const gpuStat& v);
void to_json(json& j, const batteryState& v);
void to_json(json& j, const deviceProcess& v);
void to_json(json& j, const deviceResources& v);

// ---- The system-metrics source.

struct memInfo {
  double usedPercent = 0;
  uint64_t used = 0, total = 0, available = 0, cached = 0;
};
struct swapInfo {
  uint64_t used = 0, total = 0;
};
struct hostInfo {
  std::string platform, version, hostname;
};
struct cpuInfo {
  std::string model;
  double mhz = 0;
};
struct diskSpace {
  double usedPercent = 0;
  uint64_t total = 0, free = 0;
};
struct netCounters {
  uint64_t sent = 0, recv = 0;
};
struct diskCounters {
  uint64_t read = 0, written = 0;
};
struct procInfo {
  int32_t pid = 0;
  std::string name;
  int64_t createMs = 0;  // 0 when unknown
  uint64_t rss = 0;
  double userSec = 0, systemSec = 0;
  uint64_t readBytes = 0, writeBytes = 0;
};

// A failure the system reported is an Error naming the step; an honest
// "none" (no such key, nothing to count) is an empty optional or a zero.
class metricsSource {
 public:
  virtual ~metricsSource() = default;
  // Processor load in percent since this source's previous reading: one
  // value for the whole processor, or one per logical processor.
  virtual result<std::vector<double>> cpuPercent(bool perCore) = 0;
  virtual result<memInfo> memory() = 0;
  virtual result<swapInfo> swap() = 0;
  virtual std::optional<hostInfo> host() = 0;
  virtual std::optional<uint64_t> uptime() = 0;
  virtual result<int> physicalCores() = 0;  // 0 when unknown
  virtual int logicalCount() = 0;
  virtual result<std::optional<cpuInfo>> cpu() = 0;
  virtual result<diskSpace> usage(const std::string& path) = 0;
  virtual result<netCounters> network() = 0;
  // Cumulative bytes per disk by name; nothing when unreadable.
  virtual std::optional<std::map<std::string, diskCounters>> diskIO() = 0;
  virtual result<std::vector<procInfo>> processes() = 0;
  virtual result<int> totalThreads() = 0;
  virtual std::optional<batteryState> battery() = 0;
  // The system drive with a trailing separator ("C:\").
  virtual std::string systemDrivePath() = 0;
};

std::unique_ptr<metricsSource> systemMetrics();

// The system power status as read, turned into a battery or none.
std::optional<batteryState> batteryFrom(bool ok, unsigned flag, unsigned percent, unsigned acLine);

// ---- GPU.

// nvidia-smi's CSV line (name, util, mem used, mem total, temp[, power[, encoder]]).
std::optional<gpuStat> parseNvidiaSMI(std::string_view output);
// The first nvidia-smi.exe that exists, in the two known places.
std::string findNvidiaSMI(const std::function<bool(const std::string&)>& exists);

class gpuSampler {
 public:
  struct deps {
    std::function<std::string()> findSMI;  // called once
    std::function<result<runOutput>(const processSpec&, std::chrono::milliseconds)> run;
    Clock& clock;
  };
  explicit gpuSampler(deps d);
  // At most one run every 1.5 s; a failed run gives the last good sample.
  std::optional<gpuStat> sample();
  std::string nvidiaSMI();

 private:
  deps d_;
  std::mutex mu_;
  bool searched_ = false;
  std::string path_;
  bool tried_ = false;
  steadyTime lastTry_{};
  std::optional<gpuStat> last_;
};

// One value of the per-process GPU counter.
struct gpuCounterValue {
  std::string instance;  // "pid_1234_luid_..._engtype_3D"
  double value = 0;
  bool good = true;
};
// Each process's largest engine-type total, capped at 100.
std::map<int32_t, double> gpuLoadByProcess(const std::vector<gpuCounterValue>& values);

// The performance counter "\GPU Engine(*)\Utilization Percentage"; none on
// the first use (that only primes the query), on a PC without the counter and
// while it has no data; the step that failed when the system refuses it.
class gpuCounterSource {
 public:
  virtual ~gpuCounterSource() = default;
  virtual result<std::optional<std::vector<gpuCounterValue>>> collect() = 0;
};
inline constexpr std::string_view gpuEngineCounter = "\\GPU Engine(*)\\Utilization Percentage";
// The system's counter source; another counter path for tests.
std::unique_ptr<gpuCounterSource> systemGPUCounters(std::string_view counterPath = gpuEngineCounter);

// ---- Closing an app.

// A top-level window as the close rules see it.
struct appWindowFacts {
  uint64_t hwnd = 0;
  int32_t pid = 0;
  uint64_t owner = 0;  // owner window, 0 when none
  std::string kind;    // "win" for an ordinary app window
  std::string cls;     // window class, up to 256 characters
  std::string exe;     // executable file name, lower case
};

bool canCloseWindow(const appWindowFacts& w, int32_t selfPid);
std::set<int32_t> closableDeviceApps(const std::vector<appWindowFacts>& windows, int32_t selfPid);

class appCloser {
 public:
  virtual ~appCloser() = default;
  virtual bool processExists(int32_t pid) = 0;
  virtual std::optional<int64_t> creationMs(int32_t pid) = 0;
  virtual std::vector<appWindowFacts> windows() = 0;
  virtual std::optional<int32_t> windowPid(uint64_t hwnd) = 0;
  virtual result<void> postClose(uint64_t hwnd) = 0;
  virtual int32_t selfPid() = 0;
};
// lister lists every app's top-level windows (scanAppWindows with "*");
// empty means the system closer's own window walk.
std::unique_ptr<appCloser> systemAppCloser(std::function<std::vector<appWindowFacts>()> lister = {});

result<void> closeDeviceApplication(appCloser& sys, const std::string& pid, const std::string& birth);

// ---- Speaker.

// The default speaker's endpoint volume, opened for one request.
class speakerEndpoint {
 public:
  virtual ~speakerEndpoint() = default;
  virtual result<void> setLevel(float scalar) = 0;
  virtual result<void> setMute(bool on) = 0;
  virtual result<void> step(bool up) = 0;
  virtual result<float> level() = 0;
  virtual result<bool> muted() = 0;
};
using speakerOpener = std::function<result<std::unique_ptr<speakerEndpoint>>()>;
speakerOpener systemSpeaker();

// "" reads; "set:N" (0..100), "up", "down", "mute", "unmute" change first.
result<deviceAudio> controlDeviceAudio(const std::string& action, const speakerOpener& open);

// ---- The sample.

// What a sample reads beside the machine's own counters.
class sampleSources {
 public:
  virtual ~sampleSources() = default;
  // The graphics card's load (nvidia-smi); none when there is no reading.
  virtual std::optional<gpuStat> gpu() = 0;
  // Each process's share of the graphics engines; none when unknown.
  virtual std::optional<std::map<int32_t, double>> gpuByProcess() = 0;
  // The processes whose windows the Mac may close.
  virtual std::set<int32_t> closableApps() = 0;
  // The default speaker; a failure leaves the sample without one.
  virtual result<deviceAudio> audio() = 0;
};

// No graphics readings, nothing to close and no speaker.
class sampleSourcesNotBuilt final : public sampleSources {
 public:
  std::optional<gpuStat> gpu() override { return std::nullopt; }
  std::optional<std::map<int32_t, double>> gpuByProcess() override { return std::nullopt; }
  std::set<int32_t> closableApps() override { return {}; }
  result<deviceAudio> audio() override { return fail("no speaker"); }
};

class resourceSampler {
 public:
  resourceSampler(metricsSource& metrics, sampleSources& sources, Clock& clock);

  deviceResources sample();
  // A successful speaker change shows in the stored sample at once.
  void replaceAudio(const deviceAudio& a);

 private:
  struct procSeen {
    int64_t birth = 0;
    double cpuSec = 0;
    uint64_t ioBytes = 0;
  };
  // Bytes a second between two counter readings elapsed seconds apart;
  // none before a second sample or when the counter went back.
  struct counterRate {
    double elapsed = 0;
    std::optional<uint64_t> operator()(uint64_t prev, uint64_t cur) const;
  };
  // One sample from the parts below, under the sample lock.
  deviceResources compute(std::optional<gpuStat> gpu);
  // Processor, memory, battery, the system and the system drive.
  void readMachine(deviceResources& r);
  void readNetwork(deviceResources& r, const counterRate& rate);
  void readDisks(deviceResources& r, const counterRate& rate);
  void readProcesses(deviceResources& r, const counterRate& rate);

  metricsSource& metrics_;
  sampleSources& sources_;
  Clock& clock_;
  std::mutex mu_;  // the sample lock
  bool have_ = false;
  steadyTime at_{};
  deviceResources last_;
  bool haveNet_ = false;
  netCounters net_;
  std::map<std::string, diskCounters> disks_;
  bool haveDiskTotal_ = false;
  uint64_t diskTotal_ = 0;
  std::map<int32_t, procSeen> procs_;
  std::string os_, host_, cpuName_;
  double cpuMHz_ = 0;
  onceLog notes_{"device status: "};
};

}  // namespace kv
