// The sign-in host's drives on Windows: the network drives over WNet, whose
// own shares are those `net share` lists.
#include <gtest/gtest.h>

#include "agent/upkeep_wiring.h"
#include "upkeep/netdrives.h"
#include "upkeep/sharing.h"

namespace kv {
namespace {

TEST(AgentWiringWindows, TheSignInHostListsWhatNetShareLists) {
  auto d = signInHostDrives();
  ASSERT_NE(dynamic_cast<netDrives*>(d.get()), nullptr) << "a stand-in that lists no shares";
  auto out = runNetShare();
  std::vector<Share> want = out ? parseNetShare(*out) : std::vector<Share>{};
  auto got = d->localShares({});
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kv
