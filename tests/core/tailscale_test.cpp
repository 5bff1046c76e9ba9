#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/env.h"
#include "base/files.h"
#include "core/tailscale.h"

namespace kv {
namespace {

std::filesystem::path testdata(const char* name) {
  auto src = getEnv("KELVARA_SOURCE_DIR");
  std::filesystem::path dir = src && !src->empty() ? std::filesystem::path(*src) / "tests" / "core"
                                                   : std::filesystem::path(__FILE__).parent_path();
  return dir / "testdata" / name;
}

std::string fixture(const char* name) {
  auto s = readFile(testdata(name), 1 << 20);
  EXPECT_TRUE(s.has_value()) << testdata(name).string();
  return s ? *s : std::string();
}

// The test binary stands in for the tool: with KV_FAKE_TAILSCALE set it
// prints a fixture, fails or hangs, before gtest ever starts.
[[maybe_unused]] const bool fakeTool = [] {
  const char* mode = std::getenv("KV_FAKE_TAILSCALE");
  if (!mode) return false;
  std::string m = mode;
  int code = 0;
  if (m.rfind("print:", 0) == 0) {
    std::ifstream f(m.substr(6), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::fwrite(all.data(), 1, all.size(), stdout);
  } else if (m == "fail") {
    std::fputs("failed to connect to local tailscaled; it doesn't appear to be running\n", stderr);
    code = 1;
  } else if (m == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::fflush(stdout);
  std::_Exit(code);
}();

std::string selfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n)).string();
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// The fake is this whole test program started afresh: on a loaded machine its
// start alone can pass the tool's 5 s limit, and such a run says nothing about
// the case, so it is run again (a fake that answers takes far less).
tsState runFake(const std::string& mode) {
  setEnv("KV_FAKE_TAILSCALE", mode);
  tsState s;
  for (int tries = 0; tries < 5; tries++) {
    auto t0 = std::chrono::steady_clock::now();
    s = tailscaleStatusOf(selfPath());
    if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(4500)) break;
  }
  unsetEnv("KV_FAKE_TAILSCALE");
  return s;
}

TEST(Tailscale, ParsesARunningStatus) {
  tsState s;
  ASSERT_TRUE(parseTailscaleStatus(fixture("tailscale_running.json"), s));
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "Running");
  EXPECT_EQ(s.ip, "100.88.14.23");  // the IPv4 one, listed after the IPv6 address
  auto peers = s.peers;
  std::sort(peers.begin(), peers.end());
  // Online peers only, IPv4 Tailscale addresses only.
  EXPECT_EQ(peers, (std::vector<std::string>{"100.101.7.9", "100.64.0.12"}));
  EXPECT_EQ(json(s).dump(), R"({"installed":false,"running":true,"state":"Running","ip":"100.88.14.23"})");
}

TEST(Tailscale, ParsesAStoppedStatusAndRefusesOtherText) {
  tsState s;
  ASSERT_TRUE(parseTailscaleStatus(fixture("tailscale_stopped.json"), s));
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "Stopped");
  EXPECT_EQ(s.ip, "");
  EXPECT_TRUE(s.peers.empty());

  for (const char* bad : {"", "[]", "not json", "\"Running\""}) {
    tsState t;
    t.installed = true;
    EXPECT_FALSE(parseTailscaleStatus(bad, t)) << bad;
    EXPECT_EQ(t, (tsState{true, false, "", "", {}}));
  }
}

TEST(Tailscale, AddressRange) {
  struct {
    const char* ip;
    bool want;
  } cases[] = {
      {"100.64.0.0", true},        {"100.127.255.255", true},    {"100.101.7.9", true},
      {"::ffff:100.64.1.1", true}, {"100.63.255.255", false},    {"100.128.0.0", false},
      {"10.0.0.1", false},         {"fd7a:115c:a1e0::1", false}, {"", false},
      {"100.64.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTailscaleIP(c.ip), c.want) << c.ip;
}

TEST(Tailscale, RunsTheTool) {
  EXPECT_EQ(tailscaleStatusOf(""), tsState{});

  tsState ok = runFake("print:" + testdata("tailscale_running.json").string());
  EXPECT_TRUE(ok.installed);
  EXPECT_TRUE(ok.running);
  EXPECT_EQ(ok.ip, "100.88.14.23");

  tsState failed = runFake("fail");
  EXPECT_EQ(failed, (tsState{true, false, "Not running", "", {}}));

  tsState garbage = runFake("print:" + testdata("does-not-exist.json").string());
  EXPECT_EQ(garbage, (tsState{true, false, "", "", {}}));
}

TEST(Tailscale, AHangingToolIsKilledAfterFiveSeconds) {
  auto t0 = std::chrono::steady_clock::now();
  setEnv("KV_FAKE_TAILSCALE", "hang");
  tsState s = tailscaleStatusOf(selfPath());
  unsetEnv("KV_FAKE_TAILSCALE");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(s.state, "Not running");
  EXPECT_TRUE(s.installed);
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kv
