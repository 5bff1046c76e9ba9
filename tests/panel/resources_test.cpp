#include <gtest/gtest.h>

#include <future>

#include "base/log.h"

#include "panel/resources.h"
#include "tests/support/log_capture.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// A machine whose counters the test sets between samples.
class fakeMetrics final : public metricsSource {
 public:
  std::vector<double> total{12.5}, cores{10, 15};
  netCounters net{1000, 5000};
  bool netOK = true;
  std::string netError = "network down";
  std::optional<std::map<std::string, diskCounters>> io =
      std::map<std::string, diskCounters>{{"D:", {100, 200}}, {"C:", {1000, 2000}}};
  std::vector<procInfo> procs;
  int logical = 4, physical = 2;
  int calls = 0;
  std::optional<batteryState> bat;

  result<std::vector<double>> cpuPercent(bool perCore) override {
    if (!perCore) calls++;
    return perCore ? cores : total;
  }
  result<memInfo> memory() override { return memInfo{50, 8ull << 30, 16ull << 30, 8ull << 30, 2ull << 30}; }
  result<swapInfo> swap() override { return swapInfo{1 << 20, 4 << 20}; }
  std::optional<hostInfo> host() override { return hostInfo{"Microsoft Windows 11 Pro", "10.0.22631 ", "DESK-1"}; }
  std::optional<uint64_t> uptime() override { return 3600; }
  result<int> physicalCores() override { return physical; }
  int logicalCount() override { return logical; }
  result<std::optional<cpuInfo>> cpu() override { return cpuInfo{"  Intel(R) Core(TM) i7  ", 2900}; }
  result<diskSpace> usage(const std::string& path) override {
    if (path == "C:\\") return diskSpace{40, 1000, 600};
    if (path == "D:\\") return diskSpace{90, 500, 50};
    return fail("no such disk");
  }
  result<netCounters> network() override {
    if (!netOK) return fail(netError);
    return net;
  }
  std::optional<std::map<std::string, diskCounters>> diskIO() override { return io; }
  result<std::vector<procInfo>> processes() override { return procs; }
  result<int> totalThreads() override { return 321; }
  std::optional<batteryState> battery() override { return bat; }
  std::string systemDrivePath() override { return "C:\\"; }
};

struct rig {
  fakeMetrics m;
  fakeClock clock;
  std::set<int32_t> closable;
  std::optional<std::map<int32_t, double>> gpuLoad;
  std::optional<gpuStat> gpu;
  result<deviceAudio> audio = deviceAudio{40, false};
  // Runs in place of the nvidia-smi reading when set.
  std::function<std::optional<gpuStat>()> gpuRun;

  struct sources final : sampleSources {
    rig& r;
    explicit sources(rig& r) : r(r) {}
    std::optional<gpuStat> gpu() override { return r.gpuRun ? r.gpuRun() : r.gpu; }
    std::optional<std::map<int32_t, double>> gpuByProcess() override { return r.gpuLoad; }
    std::set<int32_t> closableApps() override { return r.closable; }
    result<deviceAudio> audio() override { return r.audio; }
  } src{*this};
  resourceSampler s{m, src, clock};
};

procInfo proc(int32_t pid, std::string name, int64_t birth, uint64_t rss, double cpuSec, uint64_t io) {
  procInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.createMs = birth;
  p.rss = rss;
  p.userSec = cpuSec / 2;
  p.systemSec = cpuSec / 2;
  p.readBytes = io / 2;
  p.writeBytes = io - io / 2;
  return p;
}

const deviceProcess* byPID(const deviceResources& r, int32_t pid) {
  for (auto& p : r.Processes)
    if (p.PID == pid) return &p;
  return nullptr;
}

}  // namespace

TEST(Resources, AReadingThatKeepsFailingIsLoggedOncePerCause) {
  test::logCapture caught{test::logCapture::startingWith("device status: ")};
  rig r;
  r.m.netOK = false;
  auto samples = [&](int n) {
    for (int i = 0; i < n; i++) {
      EXPECT_TRUE(json(r.s.sample())["network"].is_null());
      r.clock.advance(3s);
    }
  };
  samples(3);
  r.m.netError = "network gone";
  samples(2);
  EXPECT_EQ(caught.stop(),
            (std::vector<std::string>{"device status: network: network down", "device status: network: network gone"}));
}

TEST(Resources, FirstSampleHasNoRates) {
  rig r;
  r.m.procs = {proc(100, "a.exe", 1700000000000, 500, 10, 1000), proc(200, "", 1, 900, 0, 0),
               proc(300, "b.exe", 1700000000001, 700, 3, 10)};
  r.closable = {100, 300};
  auto s = r.s.sample();
  json j = s;
  EXPECT_TRUE(j["network"].is_null());
  EXPECT_EQ(j["netUp"], 0);
  EXPECT_EQ(j["netDown"], 0);
  EXPECT_EQ(j["cpu"], 12.5);
  EXPECT_FALSE(j.contains("diskIO"));
  EXPECT_FALSE(j.contains("gpu"));
  EXPECT_FALSE(j.contains("battery"));
  EXPECT_EQ(j["os"], "Microsoft Windows 11 Pro 10.0.22631");
  EXPECT_EQ(j["cpuName"], "Intel(R) Core(TM) i7");
  EXPECT_EQ(j["audio"], (json{{"volume", 40}, {"muted", false}}));
  EXPECT_EQ(j["disks"][0]["name"], "C:");
  EXPECT_EQ(j["disks"][0]["read"], 0);
  EXPECT_EQ(j["disks"][1]["used"], 90.0);
  // The nameless process is left out; the rest by memory, largest first.
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_EQ(j["procCount"], 2);
  EXPECT_EQ(s.Processes[0].PID, 300);
  EXPECT_EQ(dumpJSON(j["processes"][1]),
            R"({"pid":100,"name":"a.exe","birth":1700000000000,"cpu":0.0,"memory":500,"canClose":true})");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu",       "memory",   "disk",      "network",   "audio",
                                            "processes", "memUsed",  "memTotal",  "cores",     "cpuName",
                                            "uptime",    "netUp",    "netDown",   "disks",     "memAvail",
                                            "memCached", "swapUsed", "swapTotal", "procCount", "threads",
                                            "cpuMHz",    "logical",  "cpuCores",  "os",        "host"}));
}

TEST(Resources, UnknownMetricsAreNull) {
  rig r;
  r.m.total.clear();
  r.m.io.reset();
  r.audio = fail("Default speaker not found");
  json j = r.s.sample();
  EXPECT_TRUE(j["cpu"].is_null());
  EXPECT_TRUE(j["audio"].is_null());
  EXPECT_FALSE(j.contains("disks"));
  EXPECT_TRUE(j["processes"].is_array());
}

TEST(Resources, SamplesWithinTwoSecondsAreTheSame) {
  rig r;
  r.s.sample();
  r.clock.advance(1900ms);
  r.m.total = {99};
  EXPECT_EQ(r.s.sample().CPU, 12.5);
  EXPECT_EQ(r.m.calls, 1);
  r.clock.advance(100ms);
  EXPECT_EQ(r.s.sample().CPU, 99);
  EXPECT_EQ(r.m.calls, 2);
}

TEST(Resources, RatesFromTheKeptCounters) {
  rig r;
  r.m.procs = {proc(100, "a.exe", 5, 500, 10, 1000), proc(101, "reused.exe", 6, 100, 50, 5000)};
  r.s.sample();
  r.clock.advance(4s);
  r.m.net = {1000 + 4000, 5000 + 8000};
  r.m.io = std::map<std::string, diskCounters>{{"C:", {1000 + 400, 2000 + 800}}, {"D:", {50, 300}}};
  // a.exe used 2 processor seconds over 4 s on 4 logical processors; 101
  // is now another process whose seconds must not be compared.
  r.m.procs = {proc(100, "a.exe", 5, 500, 12, 1000 + 2000), proc(101, "new.exe", 7, 100, 80, 9000)};
  auto s = r.s.sample();
  EXPECT_EQ(s.NetRate, 3000u);
  EXPECT_EQ(s.NetUp, 1000u);
  EXPECT_EQ(s.NetDown, 2000u);
  EXPECT_EQ(s.Disks[0].Read, 100u);
  EXPECT_EQ(s.Disks[0].Write, 200u);
  // D:'s read counter went down: no rate for it; the grand total still grew.
  EXPECT_EQ(s.Disks[1].Read, 0u);
  EXPECT_EQ(s.Disks[1].Write, 0u);
  EXPECT_EQ(s.DiskIO, (4550u - 3300u) / 4);
  auto* a = byPID(s, 100);
  EXPECT_DOUBLE_EQ(a->CPU, 12.5);
  EXPECT_EQ(a->DiskRate, 500u);
  auto* n = byPID(s, 101);
  EXPECT_EQ(n->CPU, 0);
  EXPECT_EQ(n->DiskRate, 0u);
  // The next sample compares the new process with itself.
  r.clock.advance(2s);
  r.m.procs = {proc(101, "new.exe", 7, 100, 81, 9000)};
  EXPECT_DOUBLE_EQ(byPID(r.s.sample(), 101)->CPU, 12.5);
}

TEST(Resources, CountersThatGoDownGiveNoRate) {
  rig r;
  r.s.sample();
  r.clock.advance(2s);
  r.m.net = {500, 9000};  // sent went down, total did not
  auto s = r.s.sample();
  EXPECT_EQ(s.NetRate, 1750u);
  EXPECT_EQ(s.NetUp, 0u);
  EXPECT_EQ(s.NetDown, 0u);
  r.clock.advance(2s);
  r.m.net = {0, 0};
  s = r.s.sample();
  EXPECT_FALSE(s.NetRate);
  r.clock.advance(2s);
  r.m.net = {100, 100};
  EXPECT_EQ(r.s.sample().NetRate, 100u);
}

TEST(Resources, NoLogicalCountStillGivesFiniteLoads) {
  rig r;
  r.m.logical = 0;
  r.m.physical = 0;
  r.m.procs = {proc(100, "a.exe", 5, 500, 10, 0)};
  r.s.sample();
  r.clock.advance(2s);
  r.m.procs = {proc(100, "a.exe", 5, 500, 11, 0)};
  auto s = r.s.sample();
  EXPECT_EQ(s.Cores, 0);
  EXPECT_DOUBLE_EQ(s.Processes[0].CPU, 50);
  EXPECT_NO_THROW((void)dumpJSON(json(s)));
}

TEST(Resources, GPUAndBatteryWhenPresent) {
  rig r;
  r.gpu = gpuStat{"RTX", 30, 1 << 20, 8 << 20, 55, 120, 7};
  r.gpuLoad = std::map<int32_t, double>{{100, 42.5}};
  r.m.bat = batteryState{80, true};
  r.m.procs = {proc(100, "game.exe", 5, 500, 10, 0)};
  json j = r.s.sample();
  EXPECT_EQ(j["gpu"]["name"], "RTX");
  EXPECT_EQ(j["battery"], (json{{"percent", 80}, {"charging", true}}));
  EXPECT_EQ(j["processes"][0]["gpu"], 42.5);
}

TEST(Resources, SpeakerChangeShowsInTheStoredSample) {
  rig r;
  r.s.sample();
  r.s.replaceAudio({75, true});
  EXPECT_EQ(r.s.sample().Audio, (deviceAudio{75, true}));
}

TEST(Resources, NvidiaSMIRunsOutsideTheSampleLock) {
  rig r;
  resourceSampler* self = nullptr;
  bool free = false;
  r.gpuRun = [&]() -> std::optional<gpuStat> {
    auto other = std::async(std::launch::async, [&] { self->replaceAudio({1, false}); });
    free = other.wait_for(2s) == std::future_status::ready;
    return std::nullopt;
  };
  resourceSampler s(r.m, r.src, r.clock);
  self = &s;
  s.sample();
  EXPECT_TRUE(free);
}

TEST(GPU, NvidiaSMILines) {
  struct row {
    const char* out;
    std::optional<gpuStat> want;
  } rows[] = {
      {"NVIDIA GeForce RTX 3080, 37, 1024, 10240, 61, 112.45, 9\n",
       gpuStat{"NVIDIA GeForce RTX 3080", 37, 1024ull << 20, 10240ull << 20, 61, 112.45, 9}},
      {"Quadro P400, 5, 300, 2048, 40, 17.5", gpuStat{"Quadro P400", 5, 300ull << 20, 2048ull << 20, 40, 17.5, 0}},
      {"  GT 710, 1, 20, 1024, 35  \n", gpuStat{"GT 710", 1, 20ull << 20, 1024ull << 20, 35, 0, 0}},
      {"Tesla T4, 0, 0, 15360, 30, [N/A], [N/A]", gpuStat{"Tesla T4", 0, 0, 15360ull << 20, 30, 0, 0}},
      {"A, [N/A], x, 100, 50\nB, 1, 2, 3, 4", gpuStat{"A", 0, 0, 100ull << 20, 50, 0, 0}},
      {"GT 710, 1, 20, 1024", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& r : rows) EXPECT_EQ(parseNvidiaSMI(r.out), r.want) << r.out;
}

TEST(GPU, SamplerPacesRunsAndKeepsTheLastGoodSample) {
  fakeClock clock;
  int finds = 0, runs = 0;
  result<runOutput> next = runOutput{0, "RTX, 10, 1, 2, 30, 40, 5\n", "", false};
  std::chrono::milliseconds limit{};
  gpuSampler g({[&] {
                  finds++;
                  return std::string("C:\\Windows\\System32\\nvidia-smi.exe");
                },
                [&](const processSpec& p, std::chrono::milliseconds t) {
                  runs++;
                  limit = t;
                  EXPECT_TRUE(p.hidden);
                  EXPECT_EQ(p.args.at(1), "--format=csv,noheader,nounits");
                  return next;
                },
                clock});
  EXPECT_EQ(g.sample()->Util, 10);
  EXPECT_EQ(limit, 2s);
  next = runOutput{0, "RTX, 20, 1, 2, 30\n", "", false};
  clock.advance(1400ms);
  EXPECT_EQ(g.sample()->Util, 10);
  EXPECT_EQ(runs, 1);
  clock.advance(100ms);
  EXPECT_EQ(g.sample()->Util, 20);
  next = runOutput{-1, "", "", true};  // hung and killed
  clock.advance(2s);
  EXPECT_EQ(g.sample()->Util, 20);
  next = fail("not found");
  clock.advance(2s);
  EXPECT_EQ(g.sample()->Util, 20);
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(runs, 4);

  gpuSampler none({[] { return std::string(); }, nullptr, clock});
  EXPECT_FALSE(none.sample());
}

TEST(GPU, FindsNvidiaSMIInItsTwoPlaces) {
  std::vector<std::string> asked;
  EXPECT_EQ(findNvidiaSMI([&](const std::string& p) {
              asked.push_back(p);
              return false;
            }),
            "");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].ends_with("\\System32\\nvidia-smi.exe"));
  EXPECT_TRUE(asked[1].ends_with("\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"));
  EXPECT_EQ(findNvidiaSMI([&](const std::string& p) { return p == asked[1]; }), asked[1]);
}

TEST(GPU, LoadByProcessTakesTheBusiestEngine) {
  std::vector<gpuCounterValue> v = {
      {"pid_1234_luid_0x0_0x0000C9B5_phys_0_eng_0_engtype_3D", 30, true},
      {"pid_1234_luid_0x0_0x0000C9B5_phys_0_eng_1_engtype_3D", 25, true},
      {"pid_1234_luid_0x0_0x0000C9B5_phys_0_eng_4_engtype_VideoEncode", 40, true},
      {"pid_77_luid_0x0_engtype_Copy", 80, true},
      {"pid_77_luid_0x0_engtype_Copy", 70, true},
      {"pid_88_luid_0x0_engtype_3D", 0, true},
      {"pid_99_luid_0x0_engtype_3D", 50, false},
      {"pid_abc_luid_engtype_3D", 50, true},
      {"_luid_engtype_3D", 50, true},
      {"555", 12, true},
  };
  EXPECT_EQ(gpuLoadByProcess(v), (std::map<int32_t, double>{{77, 100}, {555, 12}, {1234, 55}}));
}

TEST(CloseApp, WhichWindowsMayBeAskedToClose) {
  appWindowFacts ok{1, 500, 0, "win", "Notepad", "notepad.exe"};
  EXPECT_TRUE(canCloseWindow(ok, 42));
  auto with = [&](auto change) {
    auto w = ok;
    change(w);
    return canCloseWindow(w, 42);
  };
  EXPECT_FALSE(with([](auto& w) { w.pid = 42; }));
  EXPECT_FALSE(with([](auto& w) { w.owner = 7; }));
  EXPECT_FALSE(with([](auto& w) { w.kind = "tool"; }));
  for (const char* cls : {"Progman", "WorkerW", "Shell_TrayWnd", "Shell_SecondaryTrayWnd", "Windows.UI.Core.CoreWindow",
                          "XamlExplorerHostIslandWindow", "TopLevelWindowForOverflowXamlIsland"})
    EXPECT_FALSE(with([&](auto& w) { w.cls = cls; })) << cls;
  for (const char* exe : {"explorer.exe", "tesmora.exe", "kelvara.exe"})
    EXPECT_FALSE(with([&](auto& w) { w.exe = exe; })) << exe;
  EXPECT_EQ(closableDeviceApps({ok, {2, 600, 1, "win", "X", "x.exe"}, {3, 500, 0, "win", "Y", "notepad.exe"}}, 42),
            (std::set<int32_t>{500}));
}

namespace {

class fakeCloser final : public appCloser {
 public:
  std::map<int32_t, std::optional<int64_t>> procs;  // pid -> creation time (none: unreadable)
  std::vector<appWindowFacts> wins;
  std::map<uint64_t, int32_t> owners;
  std::vector<uint64_t> posted;
  bool postOK = true;
  bool processExists(int32_t pid) override { return procs.count(pid) > 0; }
  std::optional<int64_t> creationMs(int32_t pid) override { return procs.at(pid); }
  std::vector<appWindowFacts> windows() override { return wins; }
  std::optional<int32_t> windowPid(uint64_t h) override {
    auto it = owners.find(h);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
  result<void> postClose(uint64_t h) override {
    if (!postOK) return fail("PostMessage WM_CLOSE: refused");
    posted.push_back(h);
    return {};
  }
  int32_t selfPid() override { return 42; }
};

}  // namespace

TEST(CloseApp, RequestsAndRefusals) {
  fakeCloser c;
  c.procs = {{500, 1700000000000}, {600, std::nullopt}, {700, 1700000000000}};
  c.wins = {{11, 500, 0, "win", "Main", "app.exe"},
            {12, 500, 0, "win", "Second", "app.exe"},
            {13, 500, 11, "win", "Dialog", "app.exe"},
            {14, 500, 0, "win", "Reused", "app.exe"},
            {21, 700, 11, "tool", "Palette", "tool.exe"}};
  c.owners = {{11, 500}, {12, 500}, {13, 500}, {14, 999}, {21, 700}};
  ASSERT_TRUE(closeDeviceApplication(c, "500", "1700000000000"));
  EXPECT_EQ(c.posted, (std::vector<uint64_t>{11, 12}));

  struct row {
    const char* pid;
    const char* birth;
    const char* want;
  } rows[] = {
      {"4", "1700000000000", "Invalid app ID"},
      {"x", "1", "Invalid app ID"},
      {"500", "0", "Invalid app ID"},
      {"500", "", "Invalid app ID"},
      {"99999999999", "1", "Invalid app ID"},
      {"800", "1700000000000", "The app is no longer open"},
      {"500", "1700000000001", "The app changed. Refresh the list"},
      {"600", "1700000000000", "The app changed. Refresh the list"},
      {"700", "1700000000000", "Couldn’t send a close request to this app"},
  };
  for (auto& r : rows) EXPECT_EQ(closeDeviceApplication(c, r.pid, r.birth).error().msg, r.want) << r.pid;
  c.postOK = false;
  EXPECT_EQ(closeDeviceApplication(c, "500", "1700000000000").error().msg, "Couldn’t send a close request to this app");
}

namespace {

struct fakeSpeaker final : speakerEndpoint {
  float lvl = 0.5f;
  bool mute = true;
  std::vector<std::string>* log;
  explicit fakeSpeaker(std::vector<std::string>* l) : log(l) {}
  result<void> setLevel(float s) override {
    log->push_back("level " + std::to_string(static_cast<int>(s * 100 + 0.5f)));
    lvl = s;
    return {};
  }
  result<void> setMute(bool on) override {
    log->push_back(on ? "mute" : "unmute");
    mute = on;
    return {};
  }
  result<void> step(bool up) override {
    log->push_back(up ? "up" : "down");
    lvl += up ? 0.02f : -0.02f;
    return {};
  }
  result<float> level() override { return lvl; }
  result<bool> muted() override { return mute; }
};

}  // namespace

TEST(Speaker, Actions) {
  struct row {
    const char* action;
    std::vector<std::string> steps;
    std::optional<deviceAudio> want;
    const char* err;
  } rows[] = {
      {"", {}, deviceAudio{50, true}, ""},
      {"set:0", {"level 0"}, deviceAudio{0, true}, ""},
      {"set:30", {"level 30", "unmute"}, deviceAudio{30, false}, ""},
      {"set:100", {"level 100", "unmute"}, deviceAudio{100, false}, ""},
      {"set:101", {}, std::nullopt, "Invalid volume level"},
      {"set:-1", {}, std::nullopt, "Invalid volume level"},
      {"set:abc", {}, std::nullopt, "Invalid volume level"},
      {"set:", {}, std::nullopt, "Invalid volume level"},
      {"up", {"up", "up", "up"}, deviceAudio{56, true}, ""},
      {"down", {"down", "down", "down"}, deviceAudio{44, true}, ""},
      {"mute", {"mute"}, deviceAudio{50, true}, ""},
      {"unmute", {"unmute"}, deviceAudio{50, false}, ""},
      {"louder", {}, std::nullopt, "Invalid audio command"},
  };
  for (auto& r : rows) {
    std::vector<std::string> log;
    auto got = controlDeviceAudio(
        r.action, [&]() -> result<std::unique_ptr<speakerEndpoint>> { return std::make_unique<fakeSpeaker>(&log); });
    EXPECT_EQ(log, r.steps) << r.action;
    if (r.want) {
      ASSERT_TRUE(got) << r.action;
      EXPECT_EQ(*got, *r.want) << r.action;
    } else {
      ASSERT_FALSE(got) << r.action;
      EXPECT_EQ(got.error().msg, r.err) << r.action;
    }
  }
  auto none = controlDeviceAudio(
      "", []() -> result<std::unique_ptr<speakerEndpoint>> { return fail("Default speaker not found"); });
  EXPECT_EQ(none.error().msg, "Default speaker not found");
}

TEST(Battery, PowerStatusReadings) {
  EXPECT_EQ(batteryFrom(true, 1, 80, 1), (batteryState{80, true}));
  EXPECT_EQ(batteryFrom(true, 8, 100, 0), (batteryState{100, false}));
  EXPECT_EQ(batteryFrom(true, 0, 55, 255), (batteryState{55, false}));
  EXPECT_FALSE(batteryFrom(false, 1, 80, 1));
  EXPECT_FALSE(batteryFrom(true, 128, 80, 1));
  EXPECT_FALSE(batteryFrom(true, 255, 80, 1));
  EXPECT_FALSE(batteryFrom(true, 1, 255, 1));
}

TEST(Resources, SystemSourceGivesASample) {
  auto m = systemMetrics();
  sampleSourcesNotBuilt none;
  resourceSampler s(*m, none, systemClock());
  auto r = s.sample();
  EXPECT_GT(r.ProcCount, 0);
  EXPECT_GT(r.Logical, 0);
  EXPECT_GT(r.MemTotal, 0u);
}
