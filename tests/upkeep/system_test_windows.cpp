// The real runner, drives and share listing on this system (under Wine:
// PowerShell and net are stand-ins, and there are no network drives).
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/core/testutil.h"
#include "base/winutil.h"
#include "upkeep/elevate.h"
#include "upkeep/memory.h"
#include "upkeep/netdrives.h"
#include "upkeep/sharing.h"

namespace kv {
namespace {

TEST(SystemUpkeep, RunnerNeverReportsSuccessWithoutAResultAndLeavesNoScript) {
  kv::testing::tempDir dir{"elevate-system"};
  elevator run{elevateFiles{dir.path()}, systemElevatedShell(), systemClock()};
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

// The page-file setting as the prefix's registry holds it: the test writes
// the value and puts the old one back.
TEST(SystemUpkeep, PagefileFixedReadsTheRegistry) {
  HKEY raw = nullptr;
  ASSERT_EQ(
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                        0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &raw, nullptr),
      ERROR_SUCCESS);
  uniqueHKey key(raw);
  DWORD type = 0, size = 0;
  std::vector<BYTE> old;
  bool had = ::RegQueryValueExW(key.get(), L"PagingFiles", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (had) {
    old.resize(size);
    ASSERT_EQ(::RegQueryValueExW(key.get(), L"PagingFiles", nullptr, &type, old.data(), &size), ERROR_SUCCESS);
  }
  auto put = [&](std::initializer_list<std::wstring> entries) {
    std::wstring list;
    for (const auto& e : entries) list += e + L'\0';
    list += L'\0';
    ASSERT_EQ(::RegSetValueExW(key.get(), L"PagingFiles", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                               static_cast<DWORD>(list.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  put({L"D:\\Page Files\\pagefile.sys 512 1024"});
  auto read = readPagingFiles();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::vector<std::string>{"D:\\Page Files\\pagefile.sys 512 1024"}));
  EXPECT_TRUE(pagefileFixed());
  put({L"?:\\pagefile.sys", L"C:\\pagefile.sys 16 16"});
  EXPECT_FALSE(pagefileFixed());
  if (had)
    ::RegSetValueExW(key.get(), L"PagingFiles", 0, type, old.data(), static_cast<DWORD>(old.size()));
  else
    ::RegDeleteValueW(key.get(), L"PagingFiles");
}

TEST(SystemUpkeep, CommitFreeIsMeasured) {
  EXPECT_GT(commitFreeMB(), 0);
  EXPECT_TRUE(measureCommitFreeMB().has_value());
}

}  // namespace
}  // namespace kv
