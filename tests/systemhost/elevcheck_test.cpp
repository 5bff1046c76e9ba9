// The elevation checks on fake windows and processes.
#include "systemhost/elevcheck.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kv {
namespace {

class fakeFacts final : public elevationFacts {
 public:
  std::set<uint32_t> elevated;
  std::map<uint64_t, uint32_t> owner;  // window -> pid
  uint64_t foreground = 0;
  std::optional<uint64_t> underCursor;
  bool moves = true;
  int asked = 0;
  std::vector<std::string> local;

  std::map<uint32_t, uint64_t> started;  // pid -> start; 1 when not set
  bool processElevatedNow(uint32_t pid) override {
    asked++;
    return elevated.count(pid) > 0;
  }
  uint64_t processStarted(uint32_t pid) override { return started.count(pid) ? started[pid] : 1; }
  uint64_t rootWindow(uint64_t h) override { return h; }
  uint32_t windowPid(uint64_t h) override { return owner.count(h) ? owner[h] : 0; }
  uint64_t foregroundWindow() override { return foreground; }
  std::optional<uint64_t> windowAtCursor() override { return underCursor; }
  bool setWindowPos(uint64_t h, uint64_t, int, int, int, int, unsigned) override {
    local.push_back("pos " + std::to_string(h));
    return moves;
  }
  void showWindow(uint64_t h, int cmd) override {
    local.push_back("show " + std::to_string(h) + " " + std::to_string(cmd));
  }
};

struct checks {
  std::shared_ptr<fakeFacts> f = std::make_shared<fakeFacts>();
  std::vector<std::string> sent;
  bool hostSays = true;
  fakeClock clock;
  elevationChecks c{f,
                    [this](const std::string& cmd) {
                      sent.push_back(cmd);
                      return hostSays;
                    },
                    clock};
};

TEST(ElevationCache, HoldsAt257AndNeverGivesAReusedIdTheOldAnswer) {
  checks k;
  k.f->elevated = {7};
  EXPECT_FALSE(k.c.processElevated(0));
  EXPECT_EQ(k.f->asked, 0);
  for (uint32_t pid = 1; pid <= 257; pid++) k.c.processElevated(pid);
  EXPECT_EQ(k.c.cachedForTest(), 257u);
  // The same process again: the kept answer.
  k.f->elevated.clear();
  EXPECT_TRUE(k.c.processElevated(7));
  EXPECT_EQ(k.f->asked, 257);
  // A reused id is another process, started later: asked afresh, and the
  // full map starts over before its answer is stored.
  k.f->started[7] = 2;
  EXPECT_FALSE(k.c.processElevated(7));
  EXPECT_EQ(k.f->asked, 258);
  EXPECT_EQ(k.c.cachedForTest(), 1u);
  // One whose start cannot be read is never kept.
  k.f->started[9] = 0;
  k.f->elevated = {9};
  EXPECT_TRUE(k.c.processElevated(9));
  k.f->elevated.clear();
  EXPECT_FALSE(k.c.processElevated(9));
  EXPECT_EQ(k.c.cachedForTest(), 1u);
}

TEST(ElevatedTarget, OneAnswerPer100ms) {
  checks k;
  k.f->elevated = {50};
  k.f->owner = {{1, 10}, {2, 50}};
  k.f->foreground = 1;
  k.f->underCursor = 2;
  EXPECT_TRUE(k.c.elevatedTarget());  // the window under the pointer is elevated
  k.f->underCursor = std::nullopt;
  k.clock.advance(std::chrono::milliseconds(99));
  EXPECT_TRUE(k.c.elevatedTarget());  // still the answer of 99 ms ago
  k.clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(k.c.elevatedTarget());
  k.f->foreground = 2;
  EXPECT_FALSE(k.c.elevatedTarget());
  k.clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(k.c.elevatedTarget());
  // The "now" check never reuses an answer.
  EXPECT_TRUE(k.c.windowElevatedNow(2));
  EXPECT_FALSE(k.c.windowElevatedNow(1));
}

TEST(WindowOpsAny, TheHostOnlyForElevatedWindows) {
  checks k;
  k.f->elevated = {50};
  k.f->owner = {{1, 10}, {2, 50}};
  // A move that works locally never asks the host.
  EXPECT_TRUE(k.c.setWindowPosAny(2, 0, 1, 2, 3, 4, 0x14));
  // An ordinary window that refuses: not the host either.
  k.f->moves = false;
  EXPECT_FALSE(k.c.setWindowPosAny(1, 0, 1, 2, 3, 4, 0x14));
  EXPECT_TRUE(k.sent.empty());
  EXPECT_TRUE(k.c.setWindowPosAny(2, 0, -5, 6, 700, 800, 0x14));
  EXPECT_EQ(k.sent, (std::vector<std::string>{"win pos 2 -5 6 700 800 20"}));
  // Where the caller wants it in the order goes along (topmost, not topmost).
  k.sent.clear();
  EXPECT_TRUE(k.c.setWindowPosAny(2, uint64_t(-1), 0, 0, 10, 10, 0x13));
  EXPECT_TRUE(k.c.setWindowPosVia(
      2, [] { return false; }, 0, 0, 10, 10, 0x13, uint64_t(-2)));
  EXPECT_EQ(k.sent, (std::vector<std::string>{"win pos 2 0 0 10 10 19 -1", "win pos 2 0 0 10 10 19 -2"}));
  k.sent.clear();
  k.f->local.clear();
  k.c.showWindowAny(1, 6);
  k.c.showWindowAny(2, 6);
  k.hostSays = false;
  k.c.showWindowAny(2, 9);
  EXPECT_EQ(k.sent, (std::vector<std::string>{"win show 2 6", "win show 2 9"}));
  EXPECT_EQ(k.f->local, (std::vector<std::string>{"show 1 6", "show 2 9"}));
}

}  // namespace
}  // namespace kv
