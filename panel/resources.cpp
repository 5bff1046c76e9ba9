#include "panel/resources.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/env.h"
#include "base/log.h"
#include "base/shellwindows.h"
#include "base/trim.h"

namespace kv {

// ---- JSON.

void to_json(json& j, const deviceAudio& v) { j = json{{"volume", v.Volume}, {"muted", v.Muted}}; }

void from_json(const json& j, deviceAudio& v) {
  readInt(j, "volume", v.Volume);
  readBool(j, "muted", v.Muted);
}

void to_json(json& j, const diskStat& v) {
  j = json{{"name", v.Name}, {"read", v.Read},   {"write", v.Write},
           {"used", v.Used}, {"total", v.Total}, {"free", v.Free}};
}

void to_json(json& j, const gpuStat& v) {
  j = json{{"name", v.Name}, {"util", v.Util},   {"memUsed", v.MemUsed}, {"memTotal", v.MemTotal},
           {"temp", v.Temp}, {"power", v.Power}, {"encoder", v.Encoder}};
}

void to_json(json& j, const batteryState& v) { j = json{{"percent", v.Percent}, {"charging", v.Charging}}; }

void to_json(json& j, const deviceProcess& v) {
  j = json{{"pid", v.PID}, {"name", v.Name}, {"birth", v.Birth}, {"cpu", v.CPU}, {"memory", v.Memory}};
  if (v.DiskRate) j["disk"] = v.DiskRate;
  if (v.GPU != 0) j["gpu"] = v.GPU;
  j["canClose"] = v.CanClose;
}

namespace {

template <class T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

template <class T>
void omitZero(json& j, const char* key, T v) {
  if (v != T{}) j[key] = v;
}

}  // namespace

void to_json(json& j, const deviceResources& v) {
  j = json::object();
  j["cpu"] = orNull(v.CPU);
  j["memory"] = orNull(v.Memory);
  j["disk"] = orNull(v.Disk);
  j["network"] = orNull(v.NetRate);
  j["audio"] = orNull(v.Audio);
  j["processes"] = v.Processes;
  omitZero(j, "memUsed", v.MemUsed);
  omitZero(j, "memTotal", v.MemTotal);
  omitZero(j, "diskIO", v.DiskIO);
  omitZero(j, "cores", v.Cores);
  if (!v.CPUName.empty()) j["cpuName"] = v.CPUName;
  omitZero(j, "uptime", v.Uptime);
  j["netUp"] = v.NetUp;
  j["netDown"] = v.NetDown;
  if (!v.Disks.empty()) j["disks"] = v.Disks;
  if (v.GPU) j["gpu"] = *v.GPU;
  omitZero(j, "memAvail", v.MemAvail);
  omitZero(j, "memCached", v.MemCache);
  omitZero(j, "swapUsed", v.SwapUsed);
  omitZero(j, "swapTotal", v.SwapTotal);
  omitZero(j, "procCount", v.ProcCount);
  omitZero(j, "threads", v.Threads);
  omitZero(j, "cpuMHz", v.CPUMHz);
  omitZero(j, "logical", v.Logical);
  if (!v.CPUCores.empty()) j["cpuCores"] = v.CPUCores;
  if (v.Battery) j["battery"] = *v.Battery;
  if (!v.OS.empty()) j["os"] = v.OS;
  if (!v.Host.empty()) j["host"] = v.Host;
}

// ---- Battery.

std::optional<batteryState> batteryFrom(bool ok, unsigned flag, unsigned percent, unsigned acLine) {
  if (!ok || flag == 128 || flag == 255 || percent > 100) return std::nullopt;
  return batteryState{static_cast<int>(percent), acLine == 1};
}

// ---- GPU.

namespace {

// A number that does not parse ("[N/A]", "[Not Supported]") reads as 0.
double number(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

std::optional<gpuStat> parseNvidiaSMI(std::string_view output) {
  std::string text(trimSpace(output));
  std::string line = text.substr(0, text.find('\n'));
  std::vector<std::string> f;
  size_t pos = 0;
  while (true) {
    auto comma = line.find(',', pos);
    f.emplace_back(
        trimSpace(std::string_view(line).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (f.size() < 5) return std::nullopt;
  constexpr uint64_t MiB = 1048576;
  gpuStat g;
  g.Name = f[0];
  g.Util = number(f[1]);
  auto mib = [&](const std::string& s) {
    double v = number(s);
    return v > 0 ? static_cast<uint64_t>(v) * MiB : 0;
  };
  g.MemUsed = mib(f[2]);
  g.MemTotal = mib(f[3]);
  g.Temp = number(f[4]);
  if (f.size() > 5) g.Power = number(f[5]);
  if (f.size() > 6) g.Encoder = number(f[6]);
  return g;
}

std::string findNvidiaSMI(const std::function<bool(const std::string&)>& exists) {
  std::string candidates[] = {envOr("SystemRoot") + "\\System32\\nvidia-smi.exe",
                              envOr("ProgramFiles") + "\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"};
  for (auto& c : candidates)
    if (exists(c)) return c;
  return "";
}

gpuSampler::gpuSampler(deps d) : d_(std::move(d)) {}

std::string gpuSampler::nvidiaSMI() {
  std::lock_guard lk(mu_);
  if (!searched_) {
    searched_ = true;
    path_ = d_.findSMI ? d_.findSMI() : "";
  }
  return path_;
}

std::optional<gpuStat> gpuSampler::sample() {
  std::string path = nvidiaSMI();
  std::lock_guard lk(mu_);
  auto now = d_.clock.now();
  if (tried_ && now - lastTry_ < std::chrono::milliseconds(1500)) return last_;
  tried_ = true;
  lastTry_ = now;
  if (path.empty()) return std::nullopt;
  processSpec p;
  p.exe = path;
  p.args = {"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,utilization.encoder",
            "--format=csv,noheader,nounits"};
  p.hidden = true;
  // A driver that hangs nvidia-smi must not hold the panel: 2 s, then it is killed.
  auto out = d_.run(p, std::chrono::seconds(2));
  if (!out || out->timedOut || out->exitCode != 0) return last_;
  auto g = parseNvidiaSMI(out->out);
  if (!g) return last_;
  last_ = g;
  return last_;
}

std::map<int32_t, double> gpuLoadByProcess(const std::vector<gpuCounterValue>& values) {
  std::map<int32_t, std::map<std::string, double>> byEngine;
  for (auto& v : values) {
    if (!v.good || !(v.value > 0)) continue;
    std::string_view name = v.instance;
    if (name.starts_with("pid_")) name.remove_prefix(4);
    auto us = name.find('_');
    std::string_view pidText = name.substr(0, us);
    int32_t pid = 0;
    auto [p, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (ec != std::errc() || p != pidText.data() + pidText.size() || pidText.empty()) continue;
    std::string_view rest = us == std::string_view::npos ? std::string_view() : name.substr(us + 1);
    auto eng = rest.find("engtype_");
    std::string type(eng == std::string_view::npos ? rest : rest.substr(eng + 8));
    byEngine[pid][type] += v.value;
  }
  std::map<int32_t, double> out;
  for (auto& [pid, engines] : byEngine) {
    double top = 0;
    for (auto& [t, v] : engines) top = std::max(top, v);
    out[pid] = std::min(top, 100.0);
  }
  return out;
}

// ---- Closing an app.

bool canCloseWindow(const appWindowFacts& w, int32_t selfPid) {
  if (w.pid == selfPid || w.owner != 0 || w.kind != "win") return false;
  if (isShellClass(w.cls)) return false;
  return w.exe != "explorer.exe" && w.exe != "tesmora.exe" && w.exe != "kelvara.exe";
}

std::set<int32_t> closableDeviceApps(const std::vector<appWindowFacts>& windows, int32_t selfPid) {
  std::set<int32_t> out;
  for (auto& w : windows)
    if (canCloseWindow(w, selfPid)) out.insert(w.pid);
  return out;
}

namespace {

template <class T>
std::optional<T> parseDecimal(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

result<void> closeDeviceApplication(appCloser& sys, const std::string& pidText, const std::string& birthText) {
  auto pid = parseDecimal<int32_t>(pidText);
  auto birth = parseDecimal<int64_t>(birthText);
  if (!pid || !birth || *pid < 5 || *birth < 1) return fail("Invalid app ID");
  if (!sys.processExists(*pid)) return fail("The app is no longer open");
  auto made = sys.creationMs(*pid);
  if (!made || *made != *birth) return fail("The app changed. Refresh the list");
  int posted = 0;
  int32_t self = sys.selfPid();
  for (auto& w : sys.windows()) {
    if (w.pid != *pid || !canCloseWindow(w, self)) continue;
    // The handle may have been reused since the list was read.
    auto owner = sys.windowPid(w.hwnd);
    if (!owner || *owner != *pid) continue;
    if (auto sent = sys.postClose(w.hwnd)) {
      posted++;
    } else {
      logf("close app %d: %s", *pid, sent.error().msg.c_str());
    }
  }
  if (posted == 0) return fail("Couldn’t send a close request to this app");
  return {};
}

// ---- Speaker.

result<deviceAudio> controlDeviceAudio(const std::string& action, const speakerOpener& open) {
  auto sp = open();
  if (!sp) return fail(sp.error());
  auto& s = **sp;
  if (action.starts_with("set:")) {
    auto n = parseDecimal<int>(action.substr(4));
    if (!n || *n < 0 || *n > 100) return fail("Invalid volume level");
    if (auto r = s.setLevel(static_cast<float>(*n) / 100.0f); !r) return fail(r.error());
    if (*n > 0) (void)s.setMute(false);
  } else if (action.empty()) {
  } else if (action == "up" || action == "down") {
    for (int i = 0; i < 3; i++)
      if (auto r = s.step(action == "up"); !r) return fail(r.error());
  } else if (action == "mute" || action == "unmute") {
    if (auto r = s.setMute(action == "mute"); !r) return fail(r.error());
  } else {
    return fail("Invalid audio command");
  }
  auto lvl = s.level();
  if (!lvl) return fail(lvl.error());
  auto m = s.muted();
  if (!m) return fail(m.error());
  return deviceAudio{static_cast<int>(*lvl * 100.0f + 0.5f), *m};
}

// ---- The sample.

resourceSampler::resourceSampler(metricsSource& metrics, sampleSources& sources, Clock& clock)
    : metrics_(metrics), sources_(sources), clock_(clock) {}

void resourceSampler::replaceAudio(const deviceAudio& a) {
  std::lock_guard lk(mu_);
  if (have_) last_.Audio = a;
}

deviceResources resourceSampler::sample() {
  {
    std::lock_guard lk(mu_);
    if (have_ && clock_.now() - at_ < std::chrono::seconds(2)) return last_;
  }
  // nvidia-smi may take its full 2 s; it runs outside the sample lock (its
  // own lock and pace keep it to one run at a time).
  std::optional<gpuStat> gpu = sources_.gpu();
  std::lock_guard lk(mu_);
  if (have_ && clock_.now() - at_ < std::chrono::seconds(2)) return last_;
  return compute(std::move(gpu));
}

std::optional<uint64_t> resourceSampler::counterRate::operator()(uint64_t prev, uint64_t cur) const {
  if (!(elapsed > 0) || cur < prev) return std::nullopt;
  return static_cast<uint64_t>(static_cast<double>(cur - prev) / elapsed);
}

deviceResources resourceSampler::compute(std::optional<gpuStat> gpu) {
  auto now = clock_.now();
  const counterRate rate{have_ ? std::chrono::duration<double>(now - at_).count() : 0};

  deviceResources r;
  readMachine(r);
  r.GPU = std::move(gpu);
  readNetwork(r, rate);
  if (auto a = sources_.audio()) r.Audio = *a;
  readDisks(r, rate);
  readProcesses(r, rate);

  last_ = r;
  at_ = now;
  have_ = true;
  return r;
}

void resourceSampler::readMachine(deviceResources& r) {
  auto& m = metrics_;
  // What failed is logged once and left out of the sample, as if unknown.
  auto got = [&](auto v, std::string_view source) {
    if (!v) notes_.note(source, v.error());
    return v;
  };
  if (auto total = got(m.cpuPercent(false), "processor load"); total && !total->empty()) r.CPU = (*total)[0];
  if (auto cores = got(m.cpuPercent(true), "processor load per core")) r.CPUCores = std::move(*cores);
  if (auto mem = got(m.memory(), "memory")) {
    r.Memory = mem->usedPercent;
    r.MemUsed = mem->used;
    r.MemTotal = mem->total;
    r.MemAvail = mem->available;
    r.MemCache = mem->cached;
  }
  if (auto sw = got(m.swap(), "page file")) {
    r.SwapUsed = sw->used;
    r.SwapTotal = sw->total;
  }
  r.Battery = m.battery();
  if (os_.empty()) {
    if (auto h = m.host()) {
      os_ = trimSpace(h->platform + " " + h->version);
      host_ = h->hostname;
    }
  }
  r.OS = os_;
  r.Host = host_;
  r.Threads = got(m.totalThreads(), "threads").value_or(0);
  r.Logical = m.logicalCount();
  int phys = got(m.physicalCores(), "processor cores").value_or(0);
  r.Cores = phys >= 1 ? phys : r.Logical;
  if (cpuName_.empty()) {
    if (auto c = got(m.cpu(), "processor name"); c && *c) {
      cpuName_ = trimSpace((*c)->model);
      cpuMHz_ = (*c)->mhz;
    }
  }
  r.CPUName = cpuName_;
  r.CPUMHz = cpuMHz_;
  if (auto up = m.uptime()) r.Uptime = *up;
  if (auto du = got(m.usage(m.systemDrivePath()), "system drive")) r.Disk = du->usedPercent;
}

void resourceSampler::readNetwork(deviceResources& r, const counterRate& rate) {
  auto net = metrics_.network();
  if (!net) {
    notes_.note("network", net.error());
    return;
  }
  if (haveNet_) {
    r.NetRate = rate(net_.sent + net_.recv, net->sent + net->recv);
    if (r.NetRate) {
      auto up = rate(net_.sent, net->sent);
      auto down = rate(net_.recv, net->recv);
      if (up && down) {
        r.NetUp = *up;
        r.NetDown = *down;
      }
    }
  }
  net_ = *net;
  haveNet_ = true;
}

void resourceSampler::readDisks(deviceResources& r, const counterRate& rate) {
  auto& m = metrics_;
  auto io = m.diskIO();
  if (!io) return;
  uint64_t total = 0;
  for (auto& [name, c] : *io) {
    diskStat s;
    s.Name = name;
    if (auto it = disks_.find(name); it != disks_.end()) {
      auto rd = rate(it->second.read, c.read);
      auto wr = rate(it->second.written, c.written);
      if (rd && wr) {
        s.Read = *rd;
        s.Write = *wr;
      }
    }
    if (auto sp = m.usage(name + "\\")) {
      s.Used = sp->usedPercent;
      s.Total = sp->total;
      s.Free = sp->free;
    } else {
      notes_.note("disk " + name, sp.error());
    }
    total += c.read + c.written;
    r.Disks.push_back(std::move(s));
  }
  std::sort(r.Disks.begin(), r.Disks.end(), [](const diskStat& a, const diskStat& b) { return a.Name < b.Name; });
  if (haveDiskTotal_)
    if (auto d = rate(diskTotal_, total)) r.DiskIO = *d;
  disks_ = std::move(*io);
  diskTotal_ = total;
  haveDiskTotal_ = true;
}

void resourceSampler::readProcesses(deviceResources& r, const counterRate& rate) {
  std::set<int32_t> closable = sources_.closableApps();
  std::map<int32_t, double> gpuLoad;
  if (auto g = sources_.gpuByProcess()) gpuLoad = std::move(*g);
  // A machine that reports no logical processors still divides by one.
  double logical = std::max(1, r.Logical);
  std::map<int32_t, procSeen> seen;
  auto list = metrics_.processes();
  if (!list) notes_.note("processes", list.error());
  for (auto& p : list.value_or(std::vector<procInfo>{})) {
    if (p.name.empty()) continue;
    deviceProcess d;
    d.PID = p.pid;
    d.Name = p.name;
    d.Birth = p.createMs;
    d.CanClose = p.createMs > 0 && closable.count(p.pid) > 0;
    if (auto it = gpuLoad.find(p.pid); it != gpuLoad.end()) d.GPU = it->second;
    d.Memory = p.rss;
    procSeen now{p.createMs, p.userSec + p.systemSec, p.readBytes + p.writeBytes};
    // Counters of an id that now names another process (other creation
    // time) say nothing about this one.
    if (auto it = procs_.find(p.pid); it != procs_.end() && it->second.birth == p.createMs && rate.elapsed > 0) {
      d.CPU = std::max(0.0, 100.0 * (now.cpuSec - it->second.cpuSec) / rate.elapsed / logical);
      if (auto dr = rate(it->second.ioBytes, now.ioBytes)) d.DiskRate = *dr;
    }
    seen[p.pid] = now;
    r.Processes.push_back(std::move(d));
  }
  r.ProcCount = static_cast<int>(r.Processes.size());
  std::stable_sort(r.Processes.begin(), r.Processes.end(),
                   [](const deviceProcess& a, const deviceProcess& b) { return a.Memory > b.Memory; });
  procs_ = std::move(seen);
}

}  // namespace kv
