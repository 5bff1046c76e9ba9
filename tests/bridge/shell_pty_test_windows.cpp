// A whole session through a real pseudo console, with cmd.exe standing in
// for PowerShell where the system has no PowerShell (Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "tests/bridge/shell_rig.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

std::string systemProgram(const char* name) {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return narrow(std::wstring_view(buf, n)) + "\\" + name;
}

TEST(ShellConPty, CommandsRunAndTheSessionEnds) {
  test::shellRig rig(ptyRunning(systemProgram("cmd.exe"), {}));
  auto s = rig.openLive({.cols = "80", .rows = "25"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send('i', "set /a 6*7+100\r"));
  auto out = s->readUntil("142");
  ASSERT_TRUE(out) << out.error().msg;
  ASSERT_TRUE(s->resize(100, 30));
  ASSERT_TRUE(s->send('i', "exit\r"));
  bool exited = false;
  for (;;) {
    auto r = s->recv(std::chrono::seconds(20));
    if (!r) break;
    if (r->kind == 'x') {
      exited = true;
      break;
    }
  }
  EXPECT_TRUE(exited);
  EXPECT_TRUE(s->waitClosed());
}

TEST(ShellConPty, AMissingProgramIsAStartFailure) {
  test::logCapture caught{test::logCapture::startingWith("shell: start: ")};
  test::shellRig rig(ptyRunning(systemProgram("no-such-shell.exe"), {}));
  auto s = rig.openLive();
  ASSERT_TRUE(s);
  auto o = s->recv();
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(o->kind, 'o');
  EXPECT_TRUE(o->payload.starts_with("\r\nCouldn’t start PowerShell: ")) << o->payload;
  EXPECT_EQ(s->recv()->kind, 'x');
  // The Mac sees the system's words; the log names the step.
  const auto lines = caught.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("shell: start: CreateProcess: ")) << lines[0];
  EXPECT_EQ(o->payload, "\r\nCouldn’t start PowerShell: " + lines[0].substr(29) + "\r\n");
}

}  // namespace
}  // namespace kv
