// The real runner, drives and share listing on this system (under Wine:
// PowerShell and net are stand-ins, and there are no network drives).
#include <gtest/gtest.h>

#include "tests/core/testutil.h"
#include "upkeep/elevate.h"
#include "upkeep/netdrives.h"
#include "upkeep/sharing.h"

namespace kv {
namespace {

TEST(SystemUpkeep, RunnerNeverReportsSuccessWithoutAResultAndLeavesNoScript) {
  kv::testing::tempDir dir{"elevate-system"};
  elevator run{elevateFiles{dir.path()}, systemElevatedShell()};
  auto r = run.runElevatedNow("Step 'nothing'");
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "setup.ps1"));
}

TEST(SystemUpkeep, DrivesAndShares) {
  netDrives d{systemWnet(), nullptr};
  EXPECT_FALSE(d.letterFree("C:"));
  EXPECT_FALSE(d.letterFree("Z:"));  // Wine's view of the Linux root
  auto letters = d.pickLetters("");
  EXPECT_EQ(std::find(letters.begin(), letters.end(), "Z:"), letters.end());
  auto out = runNetShare();
  EXPECT_TRUE(parseNetShare(out ? *out : "").empty());
}

}  // namespace
}  // namespace kv
