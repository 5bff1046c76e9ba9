// The Linux development build's metrics come from /proc; there is no
// window to close, no GPU counter and no endpoint volume here.
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "panel/devicesystem.h"
#include "panel/resources.h"

namespace kv {

namespace {

std::string slurp(const std::string& path) {
  auto r = readFile(path, 8 << 20);
  return r ? *r : std::string();
}

struct cpuTimes {
  uint64_t busy = 0, total = 0;
};

std::vector<cpuTimes> readCPUTimes() {
  std::vector<cpuTimes> out;  // [0] is the whole processor
  std::istringstream in(slurp("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("cpu")) break;
    std::istringstream l(line);
    std::string name;
    l >> name;
    uint64_t v[8] = {};
    for (auto& x : v) l >> x;
    cpuTimes t;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];  // idle and iowait
    out.push_back(t);
  }
  return out;
}

class procMetrics final : public metricsSource {
 public:
  result<std::vector<double>> cpuPercent(bool perCore) override {
    auto now = readCPUTimes();
    auto& prev = perCore ? prevCores_ : prevTotal_;
    std::vector<cpuTimes> cur;
    if (perCore) {
      if (now.size() > 1) cur.assign(now.begin() + 1, now.end());
    } else if (!now.empty()) {
      cur.push_back(now[0]);
    }
    std::vector<double> out;
    for (size_t i = 0; i < cur.size(); i++) {
      cpuTimes p = i < prev.size() ? prev[i] : cpuTimes{};
      uint64_t dt = cur[i].total - p.total;
      out.push_back(dt ? 100.0 * static_cast<double>(cur[i].busy - p.busy) / static_cast<double>(dt) : 0);
    }
    prev = cur;
    return out;
  }
  result<memInfo> memory() override {
    auto mi = meminfo();
    if (!mi.count("MemTotal")) return fail("read /proc/meminfo");
    memInfo m;
    m.total = mi["MemTotal"];
    m.available = mi["MemAvailable"];
    m.cached = mi["Cached"];
    m.used = m.total > m.available ? m.total - m.available : 0;
    m.usedPercent = m.total ? 100.0 * static_cast<double>(m.used) / static_cast<double>(m.total) : 0;
    return m;
  }
  result<swapInfo> swap() override {
    auto mi = meminfo();
    if (!mi.count("SwapTotal")) return fail("read /proc/meminfo");
    return swapInfo{mi["SwapTotal"] - std::min(mi["SwapTotal"], mi["SwapFree"]), mi["SwapTotal"]};
  }
  std::optional<hostInfo> host() override {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return hostInfo{u.sysname, u.release, u.nodename};
  }
  std::optional<uint64_t> uptime() override {
    std::istringstream in(slurp("/proc/uptime"));
    double s = 0;
    if (!(in >> s)) return std::nullopt;
    return static_cast<uint64_t>(s);
  }
  result<int> physicalCores() override { return 0; }
  int logicalCount() override { return static_cast<int>(std::thread::hardware_concurrency()); }
  result<std::optional<cpuInfo>> cpu() override {
    std::istringstream in(slurp("/proc/cpuinfo"));
    std::string line;
    cpuInfo c;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string val = line.substr(colon + 1);
      if (key == "model name" && c.model.empty()) c.model = val;
      if (key == "cpu MHz" && c.mhz == 0) c.mhz = std::atof(val.c_str());
    }
    if (c.model.empty()) return std::nullopt;
    return std::optional<cpuInfo>(c);
  }
  result<diskSpace> usage(const std::string& path) override {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return fail("statvfs " + path + ": " + std::strerror(errno));
    diskSpace d;
    d.total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
    d.free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
    uint64_t used = d.total - static_cast<uint64_t>(s.f_bfree) * s.f_frsize;
    d.usedPercent = used + d.free ? 100.0 * static_cast<double>(used) / static_cast<double>(used + d.free) : 0;
    return d;
  }
  result<netCounters> network() override {
    std::istringstream in(slurp("/proc/net/dev"));
    std::string line;
    netCounters n;
    bool any = false;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream l(line.substr(colon + 1));
      uint64_t v[16] = {};
      for (auto& x : v) l >> x;
      n.recv += v[0];
      n.sent += v[8];
      any = true;
    }
    if (!any) return fail("read /proc/net/dev");
    return n;
  }
  std::optional<std::map<std::string, diskCounters>> diskIO() override {
    std::istringstream in(slurp("/proc/diskstats"));
    if (!in.good()) return std::nullopt;
    std::map<std::string, diskCounters> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      unsigned major = 0, minor = 0;
      std::string name;
      uint64_t f[10] = {};
      l >> major >> minor >> name;
      for (auto& x : f) l >> x;
      if (name.starts_with("loop") || name.starts_with("ram")) continue;
      out[name] = diskCounters{f[2] * 512, f[6] * 512};
    }
    return out;
  }
  result<std::vector<procInfo>> processes() override {
    std::vector<procInfo> out;
    long tick = ::sysconf(_SC_CLK_TCK);
    long page = ::sysconf(_SC_PAGESIZE);
    double bootSec = bootTime();
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string pidText = e.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = slurp("/proc/" + pidText + "/stat");
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      procInfo p;
      p.pid = std::atoi(pidText.c_str());
      p.name = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string t; rest >> t;) f.push_back(t);
      if (f.size() < 22) continue;
      p.userSec = std::atof(f[11].c_str()) / static_cast<double>(tick);
      p.systemSec = std::atof(f[12].c_str()) / static_cast<double>(tick);
      p.createMs = static_cast<int64_t>((bootSec + std::atof(f[19].c_str()) / static_cast<double>(tick)) * 1000);
      p.rss = static_cast<uint64_t>(std::atoll(f[21].c_str())) * static_cast<uint64_t>(page);
      std::istringstream io(slurp("/proc/" + pidText + "/io"));
      for (std::string k; io >> k;) {
        uint64_t v = 0;
        io >> v;
        if (k == "read_bytes:") p.readBytes = v;
        if (k == "write_bytes:") p.writeBytes = v;
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  result<int> totalThreads() override {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string pidText = e.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream in(slurp("/proc/" + pidText + "/status"));
      for (std::string k; in >> k;)
        if (k == "Threads:") {
          int t = 0;
          in >> t;
          n += t;
          break;
        }
    }
    return n;
  }
  std::optional<batteryState> battery() override {
    std::string cap = slurp("/sys/class/power_supply/BAT0/capacity");
    if (cap.empty()) return std::nullopt;
    std::string status = slurp("/sys/class/power_supply/BAT0/status");
    return batteryFrom(true, 0, static_cast<unsigned>(std::atoi(cap.c_str())),
                       status.starts_with("Discharging") ? 0 : 1);
  }
  std::string systemDrivePath() override { return "/"; }

 private:
  std::map<std::string, uint64_t> meminfo() {
    std::map<std::string, uint64_t> out;
    std::istringstream in(slurp("/proc/meminfo"));
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      if (l >> key >> kb) {
        key.pop_back();  // the colon
        out[key] = kb * 1024;
      }
    }
    return out;
  }
  double bootTime() {
    std::istringstream in(slurp("/proc/stat"));
    for (std::string k; in >> k;)
      if (k == "btime") {
        double v = 0;
        in >> v;
        return v;
      }
    return 0;
  }
  std::vector<cpuTimes> prevTotal_, prevCores_;
};

class noWindows final : public appCloser {
 public:
  explicit noWindows(std::function<std::vector<appWindowFacts>()> lister) : lister_(std::move(lister)) {}
  bool processExists(int32_t pid) override { return ::kill(pid, 0) == 0 || errno == EPERM; }
  std::optional<int64_t> creationMs(int32_t pid) override {
    procMetrics m;
    auto list = m.processes();
    for (auto& p : list.value_or(std::vector<procInfo>{}))
      if (p.pid == pid) return p.createMs;
    return std::nullopt;
  }
  std::vector<appWindowFacts> windows() override { return lister_ ? lister_() : std::vector<appWindowFacts>{}; }
  std::optional<int32_t> windowPid(uint64_t) override { return std::nullopt; }
  result<void> postClose(uint64_t) override { return fail("no windows to close on this system"); }
  int32_t selfPid() override { return static_cast<int32_t>(::getpid()); }

 private:
  std::function<std::vector<appWindowFacts>()> lister_;
};

}  // namespace

std::unique_ptr<metricsSource> systemMetrics() { return std::make_unique<procMetrics>(); }
std::unique_ptr<gpuCounterSource> systemGPUCounters(std::string_view) {
  return std::make_unique<gpuCountersNotBuilt>();
}
std::unique_ptr<appCloser> systemAppCloser(std::function<std::vector<appWindowFacts>()> lister) {
  return std::make_unique<noWindows>(std::move(lister));
}

speakerOpener systemSpeaker() { return speakerNotBuilt; }

}  // namespace kv
