// The window process's decisions, with a fake window, clock and agent.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "panel/window.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

using namespace kv;
using namespace std::chrono_literals;

TEST(PanelWindow, AddressCheck) {
  struct {
    const char* addr;
    std::optional<long> port;
  } cases[] = {
      {"http://127.0.0.1:47801/", 47801},
      {"http://127.0.0.1:47801/?mac=1#x", 47801},
      {"http://127.0.0.1/", 0},
      {"http://127.0.0.1", 0},
      {"http://localhost:47801/", std::nullopt},
      {"https://127.0.0.1:47801/", std::nullopt},
      {"http://user@127.0.0.1:47801/", std::nullopt},
      {"http://user:pw@127.0.0.1:47801/", std::nullopt},
      {"http://127.0.0.2:47801/", std::nullopt},
      {"http://127.0.0.1:abc/", std::nullopt},
      {"127.0.0.1:47801", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(checkPanelAddress(c.addr), c.port) << c.addr;
}

TEST(PanelWindow, WindowsLookParameter) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1:47801/", "http://127.0.0.1:47801/?win=10"},
      {"http://127.0.0.1:47801/?win=11&win=7", "http://127.0.0.1:47801/?win=10"},
      {"http://127.0.0.1:47801/?z=1&mac=a+b&a=%2F", "http://127.0.0.1:47801/?a=%2F&mac=a+b&win=10&z=1"},
      {"http://127.0.0.1:47801/x?b=2#top", "http://127.0.0.1:47801/x?b=2&win=10#top"},
  };
  for (auto& c : cases) EXPECT_EQ(withWindowsLook(c.in), c.out) << c.in;
}

TEST(PanelWindow, DisplaySizing) {
  EXPECT_EQ(contentSizeFor(96, 1920, 1040), std::nullopt);
  EXPECT_EQ(contentSizeFor(72, 1920, 1040), std::nullopt);
  EXPECT_EQ(contentSizeFor(144, 1920, 1040), (windowSize{1680, 884}));
  EXPECT_EQ(contentSizeFor(144, 4000, 3000), (windowSize{1680, 1152}));
  EXPECT_EQ(contentSizeFor(120, 0, 1040), std::nullopt);
}

namespace {

struct fakeWindow : panelWindow {
  std::mutex mu;
  std::vector<std::string> calls;
  bool existing = false, creatable = true, fits = true;
  std::atomic<bool> closed{false};

  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  bool raiseExisting() override {
    note("raise");
    return existing;
  }
  result<void> create(const std::filesystem::path& p) override {
    note("create " + p.string());
    if (!creatable) return fail("no window");
    return {};
  }
  result<void> fitToDisplay() override {
    note("fit");
    if (!fits) return fail("AdjustWindowRectExForDpi: refused");
    return {};
  }
  result<void> useDarkCaption(bool dark) override {
    note(dark ? "dark" : "light");
    return {};
  }
  result<void> showAndNavigate(const std::string& url) override {
    note("navigate " + url);
    return {};
  }
  void runMessageLoop() override {
    note("loop");
    while (!closed) std::this_thread::sleep_for(1ms);
  }
  void postClose() override {
    note("close");
    closed = true;
  }
  void destroy() override { note("destroy"); }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return calls;
  }
};

struct deps {
  fakeWindow win;
  fakeClock clock;
  std::atomic<bool> dark{false};
  std::optional<std::string> themeErr;  // the theme cannot be read
  std::atomic<bool> agentUp{true};
  std::atomic<int> pings{0};
  std::vector<std::string> browsed;

  struct fakeSystem final : localUISystem {
    deps& t;
    explicit fakeSystem(deps& t) : t(t) {}
    result<bool> dark() override {
      if (t.themeErr) return fail(*t.themeErr);
      return t.dark.load();
    }
    bool agentAnswers(long) override {
      t.pings++;
      return t.agentUp.load();
    }
    void openBrowser(const std::string& a) override { t.browsed.push_back(a); }
  } system{*this};
  localUIDeps d{win, system, "data", clock};
};

}  // namespace

TEST(PanelWindow, RefusedAddressOpensNothing) {
  for (auto* a : {"http://localhost:47801/", "https://127.0.0.1:47801/", "http://me@127.0.0.1:47801/"}) {
    deps t;
    runLocalUI(a, t.d);
    EXPECT_TRUE(t.win.log().empty()) << a;
    EXPECT_TRUE(t.browsed.empty()) << a;
  }
}

TEST(PanelWindow, ExistingWindowIsRaised) {
  deps t;
  t.win.existing = true;
  runLocalUI("http://127.0.0.1:47801/", t.d);
  EXPECT_EQ(t.win.log(), std::vector<std::string>{"raise"});
  EXPECT_TRUE(t.browsed.empty());
}

TEST(PanelWindow, NoRuntimeFallsBackToBrowserUnchanged) {
  deps t;
  t.win.creatable = false;
  runLocalUI("http://127.0.0.1:47801/?mac=1", t.d);
  EXPECT_EQ(t.browsed, std::vector<std::string>{"http://127.0.0.1:47801/?mac=1"});
}

TEST(PanelWindow, WatcherFollowsThemeAndClosesAfterThreeFailedPings) {
  deps t;
  t.dark = true;
  std::jthread ui([&] { runLocalUI("http://127.0.0.1:47801/", t.d); });
  // Moves the clock a tick at a time until the watcher has pinged n times
  // (it may not have started its ticker before the first move).
  auto tickTo = [&](int n) {
    test::eventually([&] { return t.pings >= n; },
                     [&] {
                       t.clock.advance(1500ms);
                       test::eventually([&] { return t.pings >= n; }, 2s);
                     });
    ASSERT_EQ(t.pings.load(), n);
  };
  tickTo(1);
  t.dark = false;
  tickTo(2);
  t.agentUp = false;
  tickTo(3);
  tickTo(4);
  EXPECT_FALSE(t.win.closed);
  tickTo(5);
  ui.join();
  EXPECT_EQ(t.pings.load(), 5);
  auto log = t.win.log();
  std::vector<std::string> want = {"raise", "create data", "fit",   "dark",   "navigate http://127.0.0.1:47801/?win=10",
                                   "loop",  "light",       "close", "destroy"};
  EXPECT_EQ(log, want);
}

TEST(PanelWindow, FailedStepsAreLoggedOnceAndTheWindowCarriesOn) {
  test::logCapture caught{test::logCapture::startingWith("panel window: ")};
  deps t;
  t.win.fits = false;
  t.themeErr = "RegQueryValueEx AppsUseLightTheme: Access is denied.";
  std::jthread ui([&] { runLocalUI("http://127.0.0.1:47801/", t.d); });
  ASSERT_TRUE(test::eventually([&] { return t.win.log().size() >= 6; }));  // in its message loop
  // The theme is read at the start and on each tick.
  ASSERT_TRUE(test::eventually([&] {
    t.clock.advance(1500ms);
    return t.pings >= 3;
  }));
  t.win.postClose();
  ui.join();
  const auto lines = caught.stop();
  auto log = t.win.log();
  std::vector<std::string> want = {"raise", "create data", "fit",    "light", "navigate http://127.0.0.1:47801/?win=10",
                                   "loop",  "close",       "destroy"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"panel window: AdjustWindowRectExForDpi: refused",
                                      "panel window: theme: RegQueryValueEx AppsUseLightTheme: Access is denied."}));
}

TEST(PanelWindow, NoPortMeansNoWatcher) {
  deps t;
  std::jthread ui([&] { runLocalUI("http://127.0.0.1/", t.d); });
  test::eventually([&] { return t.win.log().size() >= 6; });
  t.agentUp = false;
  for (int i = 0; i < 5; i++) {
    t.clock.advance(1500ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(t.pings.load(), 0);
  EXPECT_FALSE(t.win.closed);
  t.win.postClose();
}

namespace {

// A window process on a script: it shows its window and ends at the given
// times after its start (never, when not given).
struct scriptedProcess final : panelProcess {
  fakeClock& clock;
  steadyTime start;
  std::optional<std::chrono::milliseconds> showsAt, endsAt;
  uint32_t code = 0;
  bool endedByUs = false;

  explicit scriptedProcess(fakeClock& c) : clock(c), start(c.now()) {}
  std::optional<uint32_t> ended(std::chrono::milliseconds wait) override {
    auto now = clock.now();
    if (endsAt && start + *endsAt <= now + wait) {
      if (start + *endsAt > now) clock.advance(start + *endsAt - now);
      return endedByUs ? 1 : code;
    }
    clock.advance(wait);
    return std::nullopt;
  }
  bool windowShown() override { return showsAt && start + *showsAt <= clock.now(); }
  void end() override {
    endedByUs = true;
    endsAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  }
};

}  // namespace

TEST(PanelWindow, AgentWatchesTheWindowProcess) {
  using std::nullopt;
  struct {
    const char* name;
    std::optional<std::chrono::milliseconds> showsAt, endsAt;
    uint32_t code;
    bool browser, endedByUs;
  } cases[] = {
      {"window shown, still open", 300ms, nullopt, 0, false, false},
      {"window shown late but in time", 19900ms, nullopt, 0, false, false},
      {"window shown and closed by the user", 300ms, 5s, 0, false, false},
      {"ended cleanly without a window (it opened the browser itself)", nullopt, 400ms, 0, false, false},
      {"crashed before its window", nullopt, 800ms, 0xC0000005, true, false},
      {"crashed after its window showed", 300ms, 2s, 0xC0000005, true, false},
      {"ended with a failure code", nullopt, 100ms, 1, true, false},
      {"never shows a window: ended and the browser opens", nullopt, nullopt, 0, true, true},
      {"shows its window only after the grace", 25s, nullopt, 0, true, true},
      {"a crash after the grace is not ours to see", 300ms, 21s, 0xC0000005, false, false},
  };
  for (const auto& c : cases) {
    test::logCapture caught{test::logCapture::startingWith("panel window: ")};
    fakeClock clock;
    scriptedProcess p(clock);
    p.showsAt = c.showsAt;
    p.endsAt = c.endsAt;
    p.code = c.code;
    std::vector<std::string> browsed;
    bool opened = watchPanelProcess(
        p, "http://127.0.0.1:47801/?a=1", [&](const std::string& a) { browsed.push_back(a); }, clock);
    EXPECT_EQ(opened, c.browser) << c.name;
    EXPECT_EQ(browsed, c.browser ? std::vector<std::string>{"http://127.0.0.1:47801/?a=1"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(p.endedByUs, c.endedByUs) << c.name;
    // It gives up at the grace at the latest.
    EXPECT_LE(clock.now() - p.start, panelWindowGrace + 100ms) << c.name;
    auto lines = caught.stop();
    EXPECT_EQ(lines.size(), c.browser ? 1u : 0u) << c.name;
  }
}
