// The order in which encoders are tried for a window, the argument
// rewrites of a window encoder, and the frame-rate and budget rules.
#include "streamhost/encoderplan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "streamhost/encoderargs.h"
#include "streamhost/windowrate.h"

namespace kv {
namespace {

using std::chrono::seconds;
using plan = std::vector<encoderChoice>;

constexpr uint64_t monitorA = 0x10001, monitorB = 0x10002;

TEST(PlanWindowEncoders, ByTheAdapterDrivingTheWindowsMonitor) {
  std::vector<gpuAdapter> intelDrives = {{0, vendorIntel, {monitorA}}, {1, vendorNVIDIA, {monitorB}}};
  std::vector<gpuAdapter> nvidiaDrives = {{0, vendorNVIDIA, {monitorA}}, {1, vendorIntel, {}}};
  std::vector<gpuAdapter> nvidiaAlone = {{0, vendorNVIDIA, {monitorA}}};
  std::vector<gpuAdapter> other = {{0, 0x1002, {monitorA}}};
  const plan unknown = {{"nvenc", -1}, {"qsv", -1}, {"nvenc-copy", -1}, {"x264", -1}};
  struct row {
    const char* name;
    std::vector<gpuAdapter> adapters;
    uint64_t monitor;
    bool game, dialog;
    plan want;
  } rows[] = {
      {"intel drives it",
       intelDrives,
       monitorA,
       false,
       false,
       {{"qsv-ll", 0}, {"qsv", 0}, {"nvenc", 1}, {"nvenc-copy", 0}, {"x264", 0}}},
      {"intel drives a dialog",
       intelDrives,
       monitorA,
       false,
       true,
       {{"x264", 0}, {"qsv-ll", 0}, {"qsv", 0}, {"nvenc", 1}, {"nvenc-copy", 0}}},
      {"nvidia drives it",
       nvidiaDrives,
       monitorA,
       false,
       false,
       {{"nvenc", 0}, {"qsv-ll", 1}, {"qsv", 1}, {"x264", 0}}},
      {"nvidia alone", nvidiaAlone, monitorA, false, false, {{"nvenc", 0}, {"x264", 0}}},
      {"no DXGI", {}, monitorA, false, false, unknown},
      {"no monitor", intelDrives, 0, false, false, unknown},
      {"another vendor", other, monitorA, false, false, unknown},
      {"a game", intelDrives, monitorA, true, false, {{"nvenc", -1}, {"nvenc-copy", -1}, {"qsv", -1}, {"x264", -1}}},
  };
  for (const auto& r : rows) EXPECT_EQ(planWindowEncoders(r.adapters, r.monitor, r.game, r.dialog), r.want) << r.name;
}

TEST(PreferEncoder, TheLastGoodChoiceGoesFirstOnlyWhenMemoryIsShort) {
  const plan p = {{"nvenc", -1}, {"qsv", -1}, {"nvenc-copy", -1}, {"x264", -1}};
  const plan moved = {{"nvenc-copy", -1}, {"nvenc", -1}, {"qsv", -1}, {"x264", -1}};
  encoderChoice good{"nvenc-copy", -1};
  EXPECT_EQ(preferEncoder(p, good, false, 2499), moved);
  EXPECT_EQ(preferEncoder(p, good, false, 2500), p);
  EXPECT_EQ(preferEncoder(p, good, true, 100), p) << "not for a dialog";
  EXPECT_EQ(preferEncoder(p, std::nullopt, false, 100), p);
  EXPECT_EQ(preferEncoder(p, encoderChoice{"nvenc-copy", 0}, false, 100), p) << "another adapter is another choice";
}

TEST(NextHardwareEncoder, GoesRoundAndSkipsTheSoftwareEncoder) {
  const plan p = {{"x264", 0}, {"qsv-ll", 0}, {"x264", 1}, {"nvenc", 1}};
  EXPECT_EQ(nextHardwareEncoder(p, -1), 1);
  EXPECT_EQ(nextHardwareEncoder(p, 1), 3);
  EXPECT_EQ(nextHardwareEncoder(p, 3), 1);
  const plan one = {{"nvenc", 0}, {"x264", 0}};
  EXPECT_EQ(nextHardwareEncoder(one, 0), 0) << "the only one comes round again";
  EXPECT_EQ(nextHardwareEncoder({{"x264", 0}}, 0), -1);
  EXPECT_EQ(nextHardwareEncoder({}, 0), -1);

  const plan order = {{"x264", 0}, {"qsv-ll", 0}, {"qsv", 0}};
  EXPECT_EQ(preferredHardwareIndex(order, {{"qsv-ll", 0}, {"qsv", 0}, {"x264", 0}}), 1);
  EXPECT_EQ(preferredHardwareIndex(order, {{"x264", 0}}), -1);
}

std::string after(const std::vector<std::string>& a, const std::string& flag) {
  auto it = std::ranges::find(a, flag);
  return it == a.end() || it + 1 == a.end() ? "" : *(it + 1);
}

TEST(WindowEncoderArgs, ThreadsPinningAndTheBudget) {
  auto x = windowEncoderArgs("x264", 2, "gfxcapture=hwnd=1", 8000, 30, false, 60000, 4);
  EXPECT_EQ(after(x, "-threads"), "4");
  EXPECT_EQ(after(x, "-maxrate"), "8000k") << "the encoder's budget is its rate";
  auto fc = std::ranges::find(x, "-filter_complex");
  ASSERT_NE(fc, x.end());
  ASSERT_GE(fc - x.begin(), 4);
  EXPECT_EQ(std::vector<std::string>(fc - 4, fc),
            (std::vector<std::string>{"-init_hw_device", "d3d11va=dx:2", "-filter_hw_device", "dx"}));

  auto n = windowEncoderArgs("nvenc", -1, "gfxcapture=hwnd=1", 8000, 60, true, 60000, 4);
  EXPECT_EQ(std::ranges::count(n, "-init_hw_device"), 0) << "no adapter, no pinning";
  EXPECT_EQ(std::ranges::count(n, "-threads"), 0);
  EXPECT_EQ(after(n, "-profile:v"), "high444p");
  EXPECT_EQ(n, encoderArgsFor("nvenc", "gfxcapture=hwnd=1", 8000, 60, true, true, 60000));
}

TEST(WindowEncoderArgs, ALinkBudgetHalvesTheRateBufferDownTo200k) {
  struct row {
    int budget;
    const char* want;
  } rows[] = {{8000, "4000k"}, {401, "200k"}, {60, "200k"}};
  for (auto r : rows) {
    auto a = windowEncoderArgs("qsv", -1, "ddagrab=output_idx=0", r.budget, 30, false, 60000, 2);
    linkBufsize(a, r.budget);
    EXPECT_EQ(after(a, "-bufsize"), r.want) << r.budget;
  }
}

TEST(X11WindowArgs, CaptureTheWindowsPlaceOnTheDisplay) {
  auto a = x11WindowArgs(":7", 10, 20, 641, 481, 240, 5000, 60000);
  EXPECT_EQ(after(a, "-video_size"), "640x480");
  EXPECT_EQ(after(a, "-i"), ":7+10,20");
  EXPECT_EQ(after(a, "-framerate"), std::to_string(maxEncoderFPS));
  EXPECT_EQ(after(a, "-c:v"), "libx264");
  EXPECT_EQ(a.back(), "pipe:1");
}

class countingEnum {
 public:
  std::vector<gpuAdapter> operator()() {
    (*calls)++;
    return {{0, vendorIntel, {}}};
  }
  int* calls;
};

TEST(GPUAdapterCache, EnumeratesAgainAfterThreeSeconds) {
  fakeClock clock;
  int calls = 0;
  gpuAdapterCache c(countingEnum{&calls}, clock);
  EXPECT_EQ(c.gpuAdapters().size(), 1u);
  clock.advance(std::chrono::milliseconds(2999));
  c.gpuAdapters();
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::milliseconds(1));
  c.gpuAdapters();
  EXPECT_EQ(calls, 2);
}

TEST(WindowRate, TheLinkBudgetCapsTheRate) {
  const auto active = seconds(4), idle = seconds(5);
  struct row {
    int rate;
    int64_t budget;
    std::chrono::seconds idle;
    int want;
  } rows[] = {{60, 0, active, 60},   {60, 800, active, 15},  {60, 899, active, 15},
              {60, 900, active, 30}, {60, 2499, active, 30}, {60, 2500, active, 60},
              {60, 2000, idle, 10},  {60, 2500, idle, 60},   {12, 800, active, 12}};
  for (auto r : rows) EXPECT_EQ(windowRateFor(r.rate, r.budget, r.idle), r.want) << r.budget;
}

TEST(WindowBudget, ActiveWindowsTakeMostOfTheLinkIdleOnesAShare) {
  const auto active = seconds(1), idle = seconds(5);
  EXPECT_EQ(windowBudget(10, 60, 60000, 0, idle, 1), 8000) << "rate 10 of 60: 10 x 300 + 5000";
  EXPECT_EQ(windowBudget(30, 60, 60000, 0, idle, 1), 60000) << "above 24 the asked rate stands";
  EXPECT_EQ(windowBudget(60, 60, 60000, 10000, idle, 3), 750);
  EXPECT_EQ(windowBudget(60, 60, 60000, 10000, active, 3), 8000);
  EXPECT_EQ(windowBudget(60, 60, 60000, 1000, idle, 4), 60) << "never below 60";
  EXPECT_EQ(windowBudget(60, 60, 60000, 10000, idle, 1), 1500) << "alone: divided by one";
  EXPECT_EQ(windowBudget(10, 60, 3000, 100000, active, 1), 3000) << "never above the asked rate";
}

}  // namespace
}  // namespace kv
