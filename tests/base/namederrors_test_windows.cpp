// A step the system refuses comes back naming the step and the system's
// code; a plain "none" stays an answer. Checks that gate a token (same user,
// the listener's program) still answer "not ours" when a step fails.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/listenowner.h"
#include "base/log.h"
#include "base/registry.h"
#include "base/sameuser.h"
#include "base/selfexe.h"
#include "base/tcpinfo.h"
#include "base/tcplisten.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

// No process has this id: Windows gives out multiples of four far below it.
constexpr uint32_t noSuchPid = 0x7ffffff0;

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// How many of the caught lines start with prefix.
size_t countStarting(const test::logCapture& log, std::string_view prefix) {
  const auto lines = log.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
}

TEST(NamedErrors, RefusedStepsNameTheirStep) {
  struct row {
    const char* what;
    std::function<result<std::string>()> ask;
    const char* step;
  };
  const row rows[] = {
      {"the user of a token that is no handle", [] { return tokenUser(nullptr); }, "GetTokenInformation: "},
      {"the user of a process that does not exist", [] { return processUser(noSuchPid); }, "OpenProcess: "},
      {"the image of a process that does not exist", [] { return processImage(noSuchPid); }, "OpenProcess: "},
      {"the counters of no socket",
       []() -> result<std::string> {
         uint32_t rtt = 0, retrans = 0;
         uint64_t out = 0;
         auto r = readTCPCounters(static_cast<nativeSocket>(INVALID_SOCKET), rtt, retrans, out);
         if (!r) return fail(r.error());
         return "counters";
       },
       "WSAIoctl SIO_TCP_INFO: "},
  };
  for (const auto& r : rows) {
    auto got = r.ask();
    ASSERT_FALSE(got) << r.what << " gave " << *got;
    EXPECT_TRUE(startsWith(got.error().msg, r.step)) << r.what << ": " << got.error().msg;
    // The system's text follows the step, not a bare number.
    EXPECT_GT(got.error().msg.size(), std::string_view(r.step).size() + 3) << r.what;
  }
}

TEST(NamedErrors, PlainFormsAnswerNoneAndLogOnce) {
  test::logCapture log;
  EXPECT_EQ(processImagePath(noSuchPid), "");
  EXPECT_EQ(processImagePath(noSuchPid), "");
  EXPECT_EQ(countStarting(log, "process image: OpenProcess: "), 1u);
  EXPECT_EQ(tokenUserId(nullptr), "");
  EXPECT_EQ(countStarting(log, "token user: GetTokenInformation: "), 1u);
}

TEST(NamedErrors, ListenersOfAPortAreAnAnswerEvenWhenNone) {
  auto l = tcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().msg;
  uint16_t port = (*l)->port();
  // Both tables are read (Wine cannot always name the owner, so only the
  // row itself is looked for).
  auto held = tcpListeners(port);
  ASSERT_TRUE(held) << held.error().msg;
  EXPECT_FALSE(held->empty());
  l->reset();
  // Nobody holds the port now: an empty list, no error, and not ours.
  result<std::vector<uint32_t>> none;
  EXPECT_TRUE(test::eventually([&] {
    none = tcpListeners(port);
    return !none || none->empty();
  }));
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_FALSE(listenerIsProgram(port, selfExecutable()));
}

TEST(NamedErrors, RegistryReadsLogWhatTheSystemRefused) {
  const std::string key = "Software\\Kelvara-test-namederrors-" + std::to_string(::GetCurrentProcessId());
  auto reg = userRegistry();
  ASSERT_TRUE(reg->writeString(key, "Text", "t"));
  ASSERT_TRUE(reg->writeDword(key, "Number", 3));
  test::logCapture log;
  struct row {
    const char* what;
    std::function<bool()> answersNone;
    const char* logged;  // the line's start, or null for a plain answer
  };
  const row rows[] = {
      {"a key the system cannot open", [&] { return !reg->readString("\\" + key, "Text"); },
       "registry: RegOpenKeyEx \\"},
      {"a key that cannot be opened to test it", [&] { return !reg->keyExists("\\" + key + "\\Sub"); },
       "registry: RegOpenKeyEx \\"},
      {"a value of another type", [&] { return !reg->readDword(key, "Text") && !reg->readString(key, "Number"); },
       nullptr},
      {"a value not set", [&] { return !reg->readBinary(key, "Nothing"); }, nullptr},
      {"a key not there", [&] { return !reg->readString(key + "\\Missing\\Deeper", "Text"); }, nullptr},
  };
  for (const auto& r : rows) {
    size_t before = log.lines().size();
    EXPECT_TRUE(r.answersNone()) << r.what;
    const auto lines = log.lines();
    if (r.logged) {
      ASSERT_EQ(lines.size(), before + 1) << r.what;
      EXPECT_TRUE(startsWith(lines.back(), r.logged)) << r.what << ": " << lines.back();
    } else {
      EXPECT_EQ(lines.size(), before) << r.what << ": " << (lines.empty() ? "" : lines.back());
    }
  }
  // The same refusal again leaves no second line.
  size_t before = log.lines().size();
  EXPECT_FALSE(reg->readString("\\" + key, "Text"));
  EXPECT_EQ(log.lines().size(), before);
  // A write the system refuses comes back named, too.
  auto bad = reg->writeString("\\" + key, "Text", "t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(startsWith(bad.error().msg, "RegCreateKeyEx \\")) << bad.error().msg;
  EXPECT_TRUE(reg->deleteKey(key));
}

}  // namespace
}  // namespace kv
