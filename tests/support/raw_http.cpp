#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace kv::testing {

std::string rawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds wait) {
  auto c = dialTCP("127.0.0.1", port, std::chrono::seconds(2));
  EXPECT_TRUE(c);
  if (!c) return {};
  (*c)->setReadTimeout(wait);
  EXPECT_TRUE((*c)->writeAll(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace kv::testing
