// The host's input and video streams over real loopback connections; the
// video is a real child (this program) started on "winsta0\default".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/files.h"
#include "base/selfexe.h"
#include "base/tcplisten.h"
#include "systemhost/hostservice.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

constexpr const char* childVar = "KELVARA_TEST_HOST_CHILD";
constexpr size_t childBytes = 300000;

// As the child: a known stream on standard output, a word on the error
// output, then it waits to be ended.
[[maybe_unused]] const bool videoChild = [] {
  const char* mode = std::getenv(childVar);
  if (!mode) return false;
  if (std::string(mode) == "stream") {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // no line-end translation of the bytes
#endif
    std::string chunk(1000, '\0');
    for (size_t i = 0; i < childBytes; i += chunk.size()) {
      for (size_t j = 0; j < chunk.size(); j++) chunk[j] = static_cast<char>((i + j) % 251);
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    }
    std::fflush(stdout);
    std::fputs("encoder says hello", stderr);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::_Exit(0);
}();

class switchingDesktop final : public hostDesktop {
 public:
  std::mutex mu;
  std::string name = "Default";
  int follows = 0;
  void set(std::string n) {
    std::lock_guard lk(mu);
    name = std::move(n);
  }
  result<std::string> inputDesktopName() override {
    std::lock_guard lk(mu);
    return name;
  }
  std::unique_ptr<desktopBinding> bindThread() override {
    struct b final : desktopBinding {
      switchingDesktop* d;
      explicit b(switchingDesktop* d) : d(d) {}
      result<void> follow() override {
        d->follows++;
        return {};
      }
    };
    return std::make_unique<b>(this);
  }
  bool setWindowPos(int64_t, int64_t, int, int, int, int, unsigned) override { return false; }
  bool showWindow(int64_t, int) override { return false; }
  uint32_t consoleSession() override { return 1; }
  std::string sessionUserSid(uint32_t) override { return ""; }
  std::unique_ptr<killTarget> openForKill(uint32_t) override { return nullptr; }
};

// Both ends of one loopback connection.
std::pair<std::unique_ptr<netConn>, std::unique_ptr<netConn>> connPair() {
  auto l = std::move(*tcpListener::listen("127.0.0.1", 0));
  auto client = dialTCP("127.0.0.1", l->port(), std::chrono::seconds(2));
  auto server = l->accept();
  return {std::move(*client), std::move(*server)};
}

struct videoRun {
  std::shared_ptr<switchingDesktop> desk = std::make_shared<switchingDesktop>();
  testing::tempDir dir{"video"};
  std::unique_ptr<netConn> client;
  std::jthread host;

  explicit videoRun(std::filesystem::path program = selfExecutable(), std::string desktop = "Default") {
    desk->set(std::move(desktop));
    auto [c, s] = connPair();
    client = std::move(c);
    client->setReadTimeout(std::chrono::seconds(20));
    hostService::deps d;
    d.desktop = desk;
    d.ffmpeg = program;
    d.dataDir = dir.path();
    auto svc = std::make_shared<hostService>(std::move(d), systemClock());
    host = std::jthread([svc, conn = std::shared_ptr<netConn>(std::move(s))]() mutable {
      struct fwd final : netConn {
        std::shared_ptr<netConn> c;
        result<size_t> read(void* b, size_t n) override { return c->read(b, n); }
        using netConn::writeAll;
        result<void> writeAll(const void* b, size_t n) override { return c->writeAll(b, n); }
        void setReadTimeout(std::chrono::milliseconds t) override { c->setReadTimeout(t); }
        void setWriteTimeout(std::chrono::milliseconds t) override { c->setWriteTimeout(t); }
        void close() override { c->close(); }
        std::string remoteAddr() const override { return ""; }
        std::string localAddr() const override { return ""; }
      };
      auto f = std::make_unique<fwd>();
      f->c = conn;
      bufferedConn bc(std::move(f));
      svc->hostVideo(bc, "qsv", 60, 8000);
      bc.close();
    });
  }
  std::string readLine() {
    std::string s;
    char ch;
    while (client->read(&ch, 1) && ch != '\n') s += ch;
    return s;
  }
  // Reads until the end of the stream or want bytes.
  std::string readUpTo(size_t want) {
    std::string s;
    char buf[65536];
    while (s.size() < want) {
      auto n = client->read(buf, std::min(sizeof buf, want - s.size()));
      if (!n) break;
      s.append(buf, *n);
    }
    return s;
  }
};

TEST(HostVideo, PassesTheChildsOutputAndEndsItWhenTheClientGoes) {
  testing::envGuard g{{childVar, "stream"}};
  videoRun v;
  ASSERT_EQ(v.readLine(), "ok Default 9");
  std::string got = v.readUpTo(childBytes);
  ASSERT_EQ(got.size(), childBytes);
  bool same = true;
  for (size_t i = 0; i < got.size() && same; i++) same = got[i] == static_cast<char>(i % 251);
  EXPECT_TRUE(same);
  auto start = std::chrono::steady_clock::now();
  v.client->close();
  v.host.join();  // the child, which would sleep a minute, was ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto log = readFile(v.dir.path() / "ffmpeg-qsv.log", 1 << 16);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "encoder says hello");
}

TEST(HostVideo, EndsWhenTheInputDesktopChanges) {
  testing::envGuard g{{childVar, "stream"}};
  videoRun v;
  ASSERT_EQ(v.readLine(), "ok Default 9");
  ASSERT_EQ(v.readUpTo(childBytes).size(), childBytes);
  v.desk->set("Winlogon");
  // The host closes its end: the client's read sees the end of the stream.
  EXPECT_EQ(v.readUpTo(1), "");
  v.host.join();
}

TEST(HostVideo, NoDesktopOrNoEncoderIsAnErrorLine) {
  testing::tempDir none("none");
  {
    videoRun v(none.path() / "no-ffmpeg.exe");
    std::string line = v.readLine();
    EXPECT_TRUE(line.starts_with("err ")) << line;
    EXPECT_NE(line, "err no input desktop");
  }
  {
    videoRun v(selfExecutable(), "");
    EXPECT_EQ(v.readLine(), "err no input desktop");
  }
}

class nullConn final : public netConn {
 public:
  result<size_t> read(void*, size_t) override { return fail("EOF"); }
  result<void> writeAll(const void*, size_t) override { return {}; }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  void close() override {}
  std::string remoteAddr() const override { return ""; }
  std::string localAddr() const override { return ""; }
};

TEST(HostInput, ChecksTheDesktopAtMostEvery80msAndReleasesKeysAtTheEnd) {
  auto desk = std::make_shared<switchingDesktop>();
  fakeClock clock;
  // Each message comes after the pause before it; a read failure ends it.
  std::deque<std::pair<int, result<std::pair<char, std::string>>>> script;
  for (int gap : {0, 10, 30, 39, 1, 200}) script.push_back({gap, std::make_pair('K', std::string("k"))});
  script.push_back({0, std::unexpected(Error("message too large"))});
  script.push_back({0, std::make_pair('K', std::string("never"))});
  std::vector<std::string> log;
  // Messages from the script; what is applied and released goes to the log
  // with the count of desktop checks so far.
  struct scriptedParts final : hostStreamParts {
    decltype(script)& in;
    fakeClock& clock;
    std::vector<std::string>& log;
    switchingDesktop& desk;
    scriptedParts(decltype(script)& s, fakeClock& c, std::vector<std::string>& l, switchingDesktop& d)
        : in(s), clock(c), log(l), desk(d) {}
    result<std::pair<char, std::string>> readMessage(netConn&, size_t max) override {
      EXPECT_EQ(max, 4096u);
      auto [gap, m] = std::move(in.front());
      in.pop_front();
      clock.advance(std::chrono::milliseconds(gap));
      return m;
    }
    void applyInput(char t, std::string_view p) override {
      log.push_back(std::string(1, t) + std::string(p) + "@" + std::to_string(desk.follows));
    }
    void releaseAllKeys() override { log.push_back("release"); }
    std::vector<std::string> desktopEncoderArgs(std::string_view, int, int, bool) override { return {}; }
    void boostPID(int) override {}
  };
  hostService::deps d;
  d.desktop = desk;
  d.parts = std::make_shared<scriptedParts>(script, clock, log, *desk);
  hostService svc(std::move(d), clock);
  bufferedConn c(std::make_unique<nullConn>());
  svc.hostInput(c);
  // Checked before the first, again once 80 ms had passed, and after the long pause.
  EXPECT_EQ(log, (std::vector<std::string>{"Kk@1", "Kk@1", "Kk@1", "Kk@1", "Kk@2", "Kk@3", "release"}));
}

}  // namespace
}  // namespace kv
