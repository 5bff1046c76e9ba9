// The link budget: one process-wide controller turns signs of a congested
// link (the Mac's late-frame reports, video bursts dropped here, the bytes
// actually sent) into a video budget in kbit/s that window streams size
// their encoders by. It adapts only when KELVARA_LINK_ADAPT is "1" at start
// or a test cap is set from the control panel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/tasks.h"

namespace kv {

// The latest "Q" report of one window session.
struct linkReport {
  steadyTime at;
  int64_t delayMs = 0;
  int64_t kbps = 0;
};

// A "Q" payload: delay in ms (u16) then the received rate in kbit/s (u32),
// both big-endian; shorter than 6 bytes is none, bytes past the sixth are ignored.
std::optional<linkReport> parseLinkReport(std::span<const uint8_t> payload);

// True when KELVARA_LINK_ADAPT read exactly "1" the first time this was asked
// (the process asks at start); never read again.
bool linkAdapt();

class linkControl {
 public:
  // adapt: the start-up switch (linkAdapt() for the process's own).
  // runTicker false leaves tick() to the caller (tests drive it by hand).
  explicit linkControl(bool adapt, Clock& clock, bool runTicker = true);
  ~linkControl();
  linkControl(const linkControl&) = delete;
  linkControl& operator=(const linkControl&) = delete;

  // Ids begin at 1 and are never reused; the first call starts the 1 s ticker.
  uint64_t newSession();
  void endSession(uint64_t id);
  void noteReport(uint64_t id, int64_t delayMs, int64_t kbps);
  void noteDrop();
  void noteSent(int64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  // kbit/s, 0 for none: one atomic read.
  int64_t budget() const { return cap_.load(std::memory_order_relaxed); }
  int64_t openSessions() const { return open_.load(std::memory_order_relaxed); }

  // The test cap in kbit/s (0 for none); the send pace reads it too.
  void setTestCap(int64_t kbps) { testCap_.store(kbps > 0 ? kbps : 0, std::memory_order_relaxed); }
  int64_t testCap() const { return testCap_.load(std::memory_order_relaxed); }
  const std::atomic<int64_t>& testCapSource() const { return testCap_; }

  // One adaptation step at time t.
  void tick(steadyTime t);

 private:
  void set(int64_t kbps, steadyTime t);
  void clearTrouble() {
    drops_.clear();
    lateTicks_ = 0;
  }

  const bool adapt_;
  Clock& clock_;
  const bool runTicker_;

  std::mutex mu_;
  int64_t capKbps_ = 0;
  std::optional<steadyTime> lastChange_;   // none: never changed
  std::optional<steadyTime> lastTrouble_;  // none: never troubled
  std::vector<steadyTime> drops_;
  std::map<uint64_t, linkReport> reports_;
  int64_t lateTicks_ = 0;
  int64_t troubleRun_ = 0;
  std::array<int64_t, 30> cleanPeak_{};
  int64_t cleanAt_ = 0;
  int64_t failedKbps_ = 0;
  std::optional<steadyTime> failedAt_;  // none: never cut
  int64_t lastDelay_ = 0;
  int64_t sentKbps_ = 0;

  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> cap_{0};
  std::atomic<int64_t> testCap_{0};
  std::atomic<uint64_t> nextID_{0};
  std::atomic<int64_t> open_{0};
  std::once_flag started_;
  std::jthread ticker_;
};

}  // namespace kv
