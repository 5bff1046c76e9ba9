#include "appwindows/appsystem.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/selfexe.h"

namespace kv {
namespace {

template <class T>
std::string errorOf(const result<T>& r) {
  return r ? "(no error)" : r.error().msg;
}

TEST(SystemApps, ImagePathOfThisProgram) {
  auto sys = systemAppSystem();
  EXPECT_EQ(sys->processImagePath(uint32_t(::getpid())).value_or("?"), selfExecutable().string());
}

// What cannot be read or ended says which step failed; ids that are no
// process never reach kill(), where they would name process groups.
TEST(SystemApps, FailuresNameTheirStep) {
  auto sys = systemAppSystem();
  const uint32_t pastPidMax = 0x7FFFFFF0u;  // above any pid_max
  struct row {
    const char* what;
    std::string error;
    std::string want;
  };
  const row rows[] = {
      {"image path of no process", errorOf(sys->processImagePath(pastPidMax)), "readlink /proc/2147483632/exe: "},
      {"end process 0", errorOf(sys->terminate(0)), "kill: no process 0"},
      {"end an id past pid_t", errorOf(sys->terminate(0x80000010u)), "kill: no process 2147483664"},
      {"end no process", errorOf(sys->terminate(pastPidMax)), "kill: No such process"},
  };
  for (const auto& r : rows) EXPECT_TRUE(r.error.starts_with(r.want)) << r.what << ": " << r.error;
}

}  // namespace
}  // namespace kv
