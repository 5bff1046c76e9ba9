#include <gtest/gtest.h>
#include <windows.h>

#include "base/ascii.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "base/winutil.h"
#include "panel/startup_entries.h"
#include "tests/support/env_guard.h"

using namespace kv;

namespace {

const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void putRun(const wchar_t* name, const std::wstring& cmd) {
  uniqueHKey k;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.put(), nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                   static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
}

void dropValue(const std::string& key, const wchar_t* name) {
  uniqueHKey k;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_SET_VALUE, k.put()) == ERROR_SUCCESS)
    ::RegDeleteValueW(k.get(), name);
}

const startupEntry* findEntry(const std::vector<startupEntry>& l, const std::string& name) {
  for (auto& e : l)
    if (e.Name == name) return &e;
  return nullptr;
}

}  // namespace

TEST(StartupEntriesWindows, RunKeyAndStartupFolderRoundTrip) {
  putRun(L"KvTestTool", L"\"C:\\Program Files\\KvTest\\tool.exe\" --tray");
  auto sys = systemStartup({});
  std::string folder = sys->folderPath(false);
  std::filesystem::create_directories(widen(folder));
  auto lnk = std::filesystem::path(widen(folder)) / L"KvTestLink.lnk";
  ASSERT_TRUE(writeFileAtomic(lnk, "not a real shortcut"));

  auto list = startupEntries(*sys);
  auto* run = findEntry(list, "KvTestTool");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Exe, "tool.exe");
  EXPECT_EQ(run->Source, "user");
  EXPECT_TRUE(run->Enabled);
  auto* link = findEntry(list, "KvTestLink");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Source, "folder");
  EXPECT_EQ(link->Command, folder + "\\KvTestLink.lnk");

  ASSERT_TRUE(setStartup(*sys, "KvTestTool", "user", false));
  ASSERT_TRUE(setStartup(*sys, "KvTestLink", "folder", false));
  list = startupEntries(*sys);
  EXPECT_FALSE(findEntry(list, "KvTestTool")->Enabled);
  EXPECT_FALSE(findEntry(list, "KvTestLink")->Enabled);
  auto read = sys->binaryValue(regRoot::currentUser, approvedRunPath, "KvTestTool");
  ASSERT_TRUE(read && *read);
  const std::string& raw = **read;
  EXPECT_EQ(raw.size(), 12u);
  EXPECT_EQ(raw[0], 3);
  ASSERT_TRUE(setStartup(*sys, "KvTestTool", "user", true));
  EXPECT_TRUE(findEntry(startupEntries(*sys), "KvTestTool")->Enabled);
  EXPECT_EQ(sys->binaryValue(regRoot::currentUser, approvedRunPath, "KvTestTool").value_or(std::nullopt),
            approvedBytes(true, 0));

  dropValue(runKeyPath, L"KvTestTool");
  dropValue(approvedRunPath, L"KvTestTool");
  dropValue(approvedFolderPath, L"KvTestLink.lnk");
  std::filesystem::remove(lnk);
}

// What is not there is an honest none; what the system refuses names its step.
TEST(StartupEntriesWindows, MissingIsNoneAndARefusedReadNamesItsStep) {
  auto sys = systemStartup({});
  auto missing = sys->binaryValue(regRoot::currentUser, "Software\\KelvaraNoSuchKey", "x");
  ASSERT_TRUE(missing) << missing.error().msg;
  EXPECT_FALSE(*missing);
  {
    kv::testing::envGuard env{{"APPDATA", "C:\\kelvara-no-such-folder"}};
    auto files = sys->folderFiles(false);
    ASSERT_TRUE(files) << files.error().msg;
    EXPECT_FALSE(*files);
  }
  auto refused = sys->binaryValue(regRoot::currentUser, "\\Software", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().msg.starts_with("RegOpenKeyEx HKCU\\\\Software: ")) << refused.error().msg;
}

TEST(StartupEntriesWindows, ServicesListOrFailAsTheSystemSays) {
  auto sys = systemServices();
  auto list = serviceEntries(*sys);
  if (!list) GTEST_SKIP() << "no service list here: " << list.error().msg;
  for (size_t i = 1; i < list->size(); i++) {
    EXPECT_LE(asciiLower((*list)[i - 1].Display), asciiLower((*list)[i].Display));
  }
}
