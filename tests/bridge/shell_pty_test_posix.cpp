// Whole sessions through a real pty running /bin/sh, with the fake Mac on
// the other end of the link.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "base/log.h"
#include "tests/bridge/shell_rig.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using test::macShell;
using test::shellRig;

class ShellPty : public ::testing::Test {
 protected:
  shellRig rig{systemPty()};

  // Records until the end of the session: the output and whether "x" came.
  struct ending {
    std::string output;
    bool exited = false;
  };
  static ending drain(macShell& s) {
    ending e;
    for (;;) {
      auto r = s.recv(std::chrono::seconds(20));
      if (!r) return e;
      if (r->kind == 'x') {
        e.exited = true;
        return e;
      }
      e.output += r->payload;
    }
  }
};

TEST_F(ShellPty, EchoResizeAndExit) {
  auto s = rig.openLive({.cols = "80", .rows = "24"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send('i', "stty size; echo kv-$((6*7))\r"));
  auto out = s->readUntil("kv-42\r\n");
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_NE(out->find("24 80"), std::string::npos) << *out;
  ASSERT_TRUE(s->resize(100, 30));
  ASSERT_TRUE(s->send('i', "stty size\r"));
  auto sized = s->readUntil("30 100");
  ASSERT_TRUE(sized) << sized.error().msg;
  ASSERT_TRUE(s->send('i', "echo bye; exit\r"));
  auto e = drain(*s);
  EXPECT_TRUE(e.exited) << e.output;
  EXPECT_NE(e.output.find("bye"), std::string::npos);
  EXPECT_TRUE(s->waitClosed());
}

// A child that keeps the terminal open outlives the shell: the session
// still ends after its grace, with the pending read called off.
TEST_F(ShellPty, AChildHoldingTheTerminalDoesNotHoldTheSession) {
  auto s = rig.openLive();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send('i', "(trap '' HUP; exec sleep 60) & echo PID=$!; exit\r"));
  std::atomic<bool> done{false};
  ending e;
  std::jthread reader([&] {
    e = drain(*s);
    done = true;
  });
  EXPECT_TRUE(rig.advanceUntil([&] { return done.load(); }));
  reader.join();
  EXPECT_TRUE(e.exited) << e.output;
  std::smatch m;
  if (std::regex_search(e.output, m, std::regex("PID=([0-9]+)"))) ::kill(std::stoi(m[1]), SIGKILL);
  EXPECT_TRUE(s->waitClosed());
}

TEST_F(ShellPty, TheMacLeavingEndsTheShell) {
  test::logCapture closed([](std::string_view line) { return line == "shell: closed"; });
  auto s = rig.openLive();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send('i', "echo ready\r"));
  ASSERT_TRUE(s->readUntil("ready\r\n"));
  s->close();
  EXPECT_TRUE(test::eventually([&] { return closed.lines().size() == 1; }, std::chrono::seconds(20)));
}

// After the take-over no header time-out applies: a link idle for many
// times the server's limit still carries keys.
TEST_F(ShellPty, AnIdleLinkOutlivesTheHeaderTimeOut) {
  httpServer::options o;
  o.headerTimeout = std::chrono::milliseconds(100);
  httpServer srv(o);
  App& app = rig.agent->app();
  srv.handle("/v1/shell", [&](httpRequest& r, httpExchange& ex) { return rig.host->hShell(app, r, ex); });
  ASSERT_TRUE(srv.listen());
  std::jthread serving([&](std::stop_token st) { (void)srv.serve(st); });
  auto s = macShell::open(rig.mac, srv.port(), {});
  ASSERT_TRUE(s) << s.error().msg;
  ASSERT_EQ((*s)->status(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE((*s)->send('i', "echo still-$((1+1))\r"));
  auto out = (*s)->readUntil("still-2\r\n");
  EXPECT_TRUE(out) << out.error().msg;
  ASSERT_TRUE((*s)->send('i', "exit\r"));
  EXPECT_TRUE(drain(**s).exited);
  srv.stop();
}

}  // namespace
}  // namespace kv
