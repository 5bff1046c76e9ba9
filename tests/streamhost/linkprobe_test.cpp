// The bandwidth probe: its arithmetic as a table, and the probe itself over
// a connection whose writes take a set time on a clock that moves only when told.
#include "streamhost/linkprobe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(LinkProbe, Verdicts) {
  const int64_t buf = probeSendBuffer;
  struct c {
    int64_t total;
    std::chrono::milliseconds elapsed;
    bool measured;
    int kbps;
  } cases[] = {
      {buf + 5625000, 1500ms, true, 15000},   // 30 Mbps: half of it
      {buf + 12500000, 200ms, true, 200000},  // 500 Mbps: held to 200000
      {buf + 1500000, 1500ms, true, 6000},    // 8 Mbps: raised to 6000
      {500000, 1500ms, true, 6000},           // little got through: judged by it, at the floor
      {100000, 3000ms, true, 6000},           // all of it may still sit in the buffer
      {0, 1500ms, false, 0},                  // nothing written
      {buf + 5625000, 0ms, false, 0},         // no time passed
  };
  for (const auto& k : cases) {
    probeVerdict v = judgeProbe(k.total, k.elapsed);
    EXPECT_EQ(v.measured, k.measured) << k.total;
    if (k.measured) {
      EXPECT_EQ(v.kbps, k.kbps) << k.total;
    }
  }
}

class pacedConn final : public netConn {
 public:
  pacedConn(fakeClock& clock, std::chrono::milliseconds perWrite, int failAfter, bool tcp = true)
      : clock_(clock), per_(perWrite), failAfter_(failAfter), tcp_(tcp) {}
  result<size_t> read(void*, size_t) override { return fail("EOF"); }
  result<void> writeAll(const void* buf, size_t n) override {
    if (failAfter_ >= 0 && writes >= failAfter_) return fail("i/o timeout");
    ++writes;
    const auto* b = static_cast<const uint8_t*>(buf);
    if (n < 5 || b[0] != 'Z' || b[1] != 0 || b[2] != 1 || b[3] != 0 || b[4] != 0 || n != 65541) badMessages++;
    clock_.advance(per_);
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds d) override { timeouts.push_back(d); }
  void close() override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  std::string localAddr() const override { return "127.0.0.1:2"; }
  bool tune(const tcpTuning& t) override {
    sendBuffer = t.sendBuffer;
    return tcp_;
  }
  int writes = 0;
  int badMessages = 0;
  int sendBuffer = 0;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  fakeClock& clock_;
  std::chrono::milliseconds per_;
  int failAfter_;
  bool tcp_;
};

TEST(LinkProbe, ProbesTheConnection) {
  struct c {
    const char* what;
    std::chrono::milliseconds perWrite;
    int failAfter;
    bool tcp;
    int wantWrites;
    int wantKbps;
    const char* wantLog;  // null: no line
  } cases[] = {
      {"12 MiB within the time", 5ms, -1, true, 192, 51340, "stream: network measured 103 Mbps, using 51340 kbps"},
      {"1.5 s pass first", 10ms, -1, true, 150, 25517, "stream: network measured 51 Mbps, using 25517 kbps"},
      {"a write fails early", 5ms, 3, true, 3, 6000, "stream: network measured 0 Mbps, using 6000 kbps"},
      {"the first write fails", 5ms, 0, true, 0, 50000, "stream: network test inconclusive, using 50 Mbps"},
      {"no TCP connection", 5ms, -1, false, 0, 50000, nullptr},
  };
  for (const auto& k : cases) {
    fakeClock clock;
    pacedConn conn(clock, k.perWrite, k.failAfter, k.tcp);
    test::logCapture caught;
    const int kbps = autoBitrate(conn, clock);
    const auto lines = caught.stop();
    EXPECT_EQ(kbps, k.wantKbps) << k.what;
    EXPECT_EQ(conn.writes, k.wantWrites) << k.what;
    EXPECT_EQ(conn.badMessages, 0) << k.what;
    if (k.wantLog == nullptr) {
      EXPECT_TRUE(lines.empty()) << k.what;
      EXPECT_TRUE(conn.timeouts.empty()) << k.what;
      continue;
    }
    EXPECT_EQ(conn.sendBuffer, 262144) << k.what;
    ASSERT_EQ(lines.size(), 1u) << k.what;
    EXPECT_NE(lines[0].find(k.wantLog), std::string::npos) << lines[0];
    // Every write within 3 s of the start, and the deadline cleared after.
    ASSERT_FALSE(conn.timeouts.empty()) << k.what;
    EXPECT_LE(conn.timeouts.front(), 3000ms) << k.what;
    EXPECT_EQ(conn.timeouts.back(), 0ms) << k.what;
  }
}

}  // namespace
}  // namespace kv
