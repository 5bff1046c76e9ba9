// Programs started to outlive us keep nothing of ours open: a real listener
// and a plain file, both open here without close-on-exec, are gone in the
// child, whichever way it was started.
#include "base/detached.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/http.h"
#include "base/scope.h"
#include "tests/core/testutil.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a shell, kept or let go, that writes a line for each descriptor it
// holds (`line` formats "$f", the descriptor's path) and then marks the list
// whole; returns the list.
std::string descriptorsOfChild(detachedSpec spec, bool kept, const std::filesystem::path& dir,
                               const std::string& line) {
  const auto out = dir / (kept ? "kept.txt" : "let-go.txt");
  const auto done = dir / (kept ? "kept.done" : "let-go.done");
  spec.exe = "/bin/sh";
  spec.args = {"-c",
               "for f in /proc/$$/fd/*; do " + line + "; done >'" + out.string() + "'; : >'" + done.string() + "'"};
  std::unique_ptr<detachedChild> child;
  if (kept) {
    auto c = startDetachedKept(spec);
    if (!c) {
      ADD_FAILURE() << c.error().msg;
      return {};
    }
    child = std::move(*c);
  } else if (auto c = startDetached(spec); !c) {
    ADD_FAILURE() << c.error().msg;
    return {};
  }
  if (!test::eventually([&] { return std::filesystem::exists(done); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "the child never finished its list";
    return {};
  }
  if (child) {
    EXPECT_TRUE(child->wait(std::chrono::seconds(10)));
  }
  return fileText(out);
}

TEST(Detached, TheChildHoldsNothingButItsStandardHandles) {
  kv::testing::tempDir dir{"detached"};
  httpServer::options o;
  httpServer listener(o);
  ASSERT_TRUE(listener.listen());
  const auto held = dir.path() / "held.txt";
  int plain = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC, on purpose
  ASSERT_GE(plain, 3);
  scopeExit closePlain([&] { ::close(plain); });

  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "let go");
    // What the shell itself holds, one target a line.
    std::string list = descriptorsOfChild({}, kept, dir.path(), "readlink \"$f\"");
    EXPECT_NE(list.find("/dev/null"), std::string::npos) << list;
    EXPECT_EQ(list.find("socket:"), std::string::npos) << list;
    EXPECT_EQ(list.find(held.string()), std::string::npos) << list;
  }
}

// A descriptor the start lists (close-on-exec here, as all of ours are)
// reaches the child at its own number, both ways of starting; one it does
// not list stays here, and one that cannot be handed on is refused.
TEST(Detached, OnlyTheListedDescriptorReachesTheChild) {
  kv::testing::tempDir dir{"detached-list"};
  const auto listedPath = dir.path() / "listed.txt";
  const auto otherPath = dir.path() / "other.txt";
  int listed = ::open(listedPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int other = ::open(otherPath.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(listed, 3);
  ASSERT_GE(other, 3);
  scopeExit closeBoth([&] {
    ::close(listed);
    ::close(other);
  });
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "let go");
    detachedSpec spec;
    spec.inherit = {listed};
    std::string list = descriptorsOfChild(spec, kept, dir.path(), "echo \"${f##*/} $(readlink \"$f\")\"");
    EXPECT_NE(list.find(std::to_string(listed) + " " + listedPath.string() + "\n"), std::string::npos) << list;
    EXPECT_EQ(list.find(otherPath.string()), std::string::npos) << list;
  }
  // Still close-on-exec here: only the listed start handed it on.
  EXPECT_NE(::fcntl(listed, F_GETFD) & FD_CLOEXEC, 0);

  int closedFd = ::dup(listed);
  ::close(closedFd);
  for (long long bad : {0LL, 2LL, static_cast<long long>(closedFd)}) {
    detachedSpec spec;
    spec.exe = "/bin/true";
    spec.inherit = {bad};
    auto r = startDetached(spec);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "descriptor " + std::to_string(bad) + " cannot be handed to /bin/true");
  }
}

TEST(Detached, AProgramThatCannotStartStillSaysWhy) {
  detachedSpec spec;
  spec.exe = "/nonexistent/program";
  auto r = startDetached(spec);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("No such file"), std::string::npos) << r.error().msg;
  auto k = startDetachedKept(spec);
  ASSERT_FALSE(k);
}

}  // namespace
}  // namespace kv
