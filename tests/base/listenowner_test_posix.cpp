// The listener a dial to 127.0.0.1 reaches, as the kernel looks it up, and
// the process that holds it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/listenowner.h"
#include "base/sameuser.h"
#include "base/tcplisten.h"

namespace kv {
namespace {

bool holdsIt(const std::vector<uint32_t>& pids) {
  return std::find(pids.begin(), pids.end(), static_cast<uint32_t>(::getpid())) != pids.end();
}

TEST(LoopbackListener, IsTheOneADialTo127001Reaches) {
  // "::" takes IPv4 connections too unless the system makes it IPv6 only.
  int v6only = 0;
  std::ifstream("/proc/sys/net/ipv6/bindv6only") >> v6only;
  struct row {
    const char* addr;
    bool reached;
  };
  const row rows[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true}, {"::", v6only == 0}, {"::1", false}, {"127.0.0.2", false},
  };
  for (const auto& r : rows) {
    auto l = tcpListener::listen(r.addr, 0);
    ASSERT_TRUE(l) << r.addr << ": " << l.error().msg;
    uint16_t port = (*l)->port();
    // Another program may hold 127.0.0.1 on the same number: only ours is
    // looked for.
    EXPECT_EQ(holdsIt(loopbackListenerPids(port)), r.reached) << r.addr;
    // Every listener on the port is still named by the whole table.
    EXPECT_TRUE(holdsIt(tcpListenerPids(port))) << r.addr;
    (*l)->close();
    l->reset();
    EXPECT_FALSE(holdsIt(loopbackListenerPids(port))) << r.addr << " after closing";
  }
}

TEST(ProcessFacts, AProcessThatIsGoneIsAPlainNone) {
  // Above any pid the kernel gives out.
  constexpr uint32_t gone = 0x7ffffff0;
  auto image = processImage(gone);
  ASSERT_TRUE(image) << image.error().msg;
  EXPECT_EQ(*image, "");
  auto user = processUser(gone);
  ASSERT_TRUE(user) << user.error().msg;
  EXPECT_EQ(*user, "");
  EXPECT_EQ(processUser(static_cast<uint32_t>(::getpid())), std::to_string(::geteuid()));
}

}  // namespace
}  // namespace kv
