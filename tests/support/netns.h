// Tests that broadcast or listen on every interface run in a network
// namespace of their own: the parent test starts this same program again
// under `unshare --net`, running only the DISABLED_ child test, and the
// child checks it is where it should be before it changes anything.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/env.h"
#include "base/netif.h"
#include "base/process.h"
#include "tests/core/testutil.h"

namespace kv::test {

// Runs `<suite>.DISABLED_Child` of this program in a fresh namespace, with
// flag=1 in its environment, and expects it to pass.
inline void runChildInOwnNetns(const std::string& suite, const char* flag, std::chrono::seconds timeout) {
  processSpec p;
  p.exe = "/usr/bin/unshare";
  p.args = {"--net",
            "--",
            testing::selfPath().string(),
            "--gtest_also_run_disabled_tests",
            "--gtest_filter=" + suite + ".DISABLED_Child",
            "--gtest_color=no"};
  p.extraEnv = {{flag, "1"}};
  auto r = runProcess(p, timeout);
  ASSERT_TRUE(r) << r.error().msg;
  // No namespace, no test: this needs root (or user namespaces) to run.
  EXPECT_EQ(r->exitCode, 0) << "unshare --net failed or the child test failed:\n" << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

inline std::set<std::string> interfaceNames() {
  std::set<std::string> names;
  for (auto& i : listInterfaces()) names.insert(i.name);
  return names;
}

// The child's first check: started by its parent, in a namespace that has
// loopback alone. Anywhere else it changes and sends nothing.
inline void expectFreshNetns(const char* flag) {
  ASSERT_EQ(getEnv(flag).value_or(""), "1") << "only runs inside the namespace its parent test makes";
  ASSERT_EQ(interfaceNames(), std::set<std::string>{"lo"});
}

}  // namespace kv::test
