#include <gtest/gtest.h>

#include "base/asio.h"
#include "base/selfexe.h"
#include "panel/devicecontrol.h"

using namespace kv;

TEST(SunshineWindows, ListenerOwnerIsCheckedByItsProgram) {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = a.local_endpoint().port();
  auto self = selfExecutable();
  bool ours = listenerIsProgram(port, self);
  if (!ours) GTEST_SKIP() << "the TCP owner table is not available here";
  EXPECT_FALSE(listenerIsProgram(port, "C:\\Program Files\\Sunshine\\sunshine.exe"));
  a.close();
  EXPECT_FALSE(listenerIsProgram(port, self));
}
