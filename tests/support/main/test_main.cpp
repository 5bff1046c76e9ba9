// The main of every test program: GoogleTest plus a watchdog. A test (or a
// suite's set-up, or the program's end) that runs past its limit prints its
// name and ends the whole program, so a hang costs minutes, not the runner's
// far longer limit, and the log says where it was.
//
// The limit is 120 s, or KELVARA_TEST_TIME_LIMIT seconds (0 turns it off).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int kWatchdogExit = 124;

// What runs now and since when. Never freed: the watching thread outlives
// main, and gtest deletes its listeners when the program ends.
struct watchState {
  explicit watchState(std::chrono::seconds l) : limit(l) {}

  std::chrono::seconds limit;
  std::mutex mu;
  std::string what = "the start of the program";
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

  void mark(std::string w) {
    std::lock_guard lk(mu);
    what = std::move(w);
    since = std::chrono::steady_clock::now();
  }

  [[noreturn]] void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::string w;
      {
        std::lock_guard lk(mu);
        if (std::chrono::steady_clock::now() - since < limit) continue;
        w = what;
      }
      std::fflush(stdout);
      std::fprintf(stderr,
                   "\n[ TIMEOUT  ] %s is still running after %lld s: the test program ends here "
                   "(the limit per test is KELVARA_TEST_TIME_LIMIT, in seconds)\n",
                   w.c_str(), static_cast<long long>(limit.count()));
      std::fflush(stderr);
#ifdef _WIN32
      TerminateProcess(GetCurrentProcess(), kWatchdogExit);
#endif
      _exit(kWatchdogExit);
    }
  }
};

class watchdog final : public testing::EmptyTestEventListener {
 public:
  explicit watchdog(watchState& s) : s_(s) {}

  void OnTestSuiteStart(const testing::TestSuite& t) override { s_.mark(std::string("the set-up of ") + t.name()); }
  void OnTestStart(const testing::TestInfo& t) override { s_.mark(name(t)); }
  void OnTestEnd(const testing::TestInfo& t) override { s_.mark("the time after " + name(t)); }
  void OnTestSuiteEnd(const testing::TestSuite& t) override { s_.mark(std::string("the tear-down of ") + t.name()); }
  void OnTestProgramEnd(const testing::UnitTest&) override { s_.mark("the end of the program, after its tests"); }

 private:
  static std::string name(const testing::TestInfo& t) {
    std::string n = std::string(t.test_suite_name()) + "." + t.name();
    if (t.value_param()) n += std::string(" (") + t.value_param() + ")";
    return n;
  }
  watchState& s_;
};

std::chrono::seconds testLimit() {
  const char* v = std::getenv("KELVARA_TEST_TIME_LIMIT");
  if (!v || !*v) return std::chrono::seconds(120);
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end || n < 0) {
    std::fprintf(stderr, "KELVARA_TEST_TIME_LIMIT=%s is not a number of seconds; using 120\n", v);
    return std::chrono::seconds(120);
  }
  return std::chrono::seconds(n);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto limit = testLimit();
  if (limit.count() > 0) {
    // The thread outlives main on purpose, so a hang in the program's end is
    // caught too: its owner is never freed, so it is neither joined nor
    // detached (it never ends before the process does).
    auto* state = new watchState(limit);
    testing::UnitTest::GetInstance()->listeners().Append(new watchdog(*state));
    static auto* dog = new std::thread([state] { state->watch(); });
    (void)dog;
  }
  return RUN_ALL_TESTS();
}
