// The install and uninstall steps on this system: the registry, the shell
// link, the copy against a file held open, and the waits and ends of real
// processes (this test program doubles as the child).
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/pathtext.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/winutil.h"
#include "tests/core/testutil.h"
#include "tests/support/instant_clock.h"
#include "tests/upkeep/upkeep_rig.h"
#include "upkeep/autostart.h"
#include "upkeep/cleanup.h"
#include "upkeep/install.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fileThere;
using test::readText;

// What the child copies of this program run: a second or so of nothing.
TEST(InstallChild, DISABLED_Sleeps) { std::this_thread::sleep_for(std::chrono::seconds(3)); }

result<process> startSleeper(const fs::path& exe) {
  processSpec spec;
  spec.exe = pathUtf8(exe);
  spec.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=InstallChild.DISABLED_Sleeps"};
  spec.captureOutput = false;
  return startProcess(spec);
}

DWORD valueType(const std::string& key, const wchar_t* name) {
  uniqueHKey k;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) return REG_NONE;
  DWORD type = REG_NONE;
  if (::RegQueryValueExW(k.get(), name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return REG_NONE;
  return type;
}

TEST(SystemInstall, RegistryValuesReadBackWithTheirTypes) {
  const std::string key = "Software\\KelvaraTest\\Install" + std::to_string(::GetCurrentProcessId());
  auto reg = userRegistry();
  ASSERT_TRUE(reg->writeString(key, "Text", "Kelvara \xC3\xA9"));
  ASSERT_TRUE(reg->writeDword(key, "Flag", 1));
  ASSERT_TRUE(reg->writeBinary(key + "\\Sub", "Bytes", approvedBytes(false, 5)));
  EXPECT_EQ(reg->readString(key, "text"), "Kelvara \xC3\xA9");
  EXPECT_EQ(reg->readDword(key, "Flag"), 1u);
  EXPECT_EQ(reg->readBinary(key + "\\Sub", "Bytes"), approvedBytes(false, 5));
  EXPECT_EQ(valueType(key, L"Text"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(valueType(key, L"Flag"), static_cast<DWORD>(REG_DWORD));
  EXPECT_FALSE(reg->readDword(key, "Text"));
  ASSERT_TRUE(reg->deleteValue(key, "Text"));
  EXPECT_TRUE(reg->deleteValue(key, "Text"));
  EXPECT_FALSE(reg->readString(key, "Text"));
  ASSERT_TRUE(reg->deleteKey(key));
  EXPECT_FALSE(reg->keyExists(key));
  EXPECT_TRUE(reg->deleteKey(key));
  (void)reg->deleteKey("Software\\KelvaraTest");
}

TEST(SystemInstall, TheShortcutReadsBackWithTargetFolderAndDescription) {
  kv::testing::tempDir d("shortcut");
  kv::testing::envGuard env{{"APPDATA", pathUtf8(d.path())}};
  fs::path target = d.path() / "Programs" / "Kelvara" / "Kelvara.exe";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(writeFileAtomic(target, "x"));
  ASSERT_TRUE(startMenuShortcut(target));
  // Made again over the first, as an update does.
  ASSERT_TRUE(startMenuShortcut(target));
  fs::path link = startMenuShortcutPath();
  EXPECT_EQ(link, d.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Kelvara.lnk");
  ASSERT_TRUE(fileThere(link));

  comApartment com(COINIT_APARTMENTTHREADED);
  ASSERT_TRUE(com.ok());
  {
    comPtr<IShellLinkW> sl;
    ASSERT_TRUE(
        SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, sl.putVoid())));
    comPtr<IPersistFile> pf;
    ASSERT_TRUE(SUCCEEDED(sl.as(IID_IPersistFile, pf)));
    ASSERT_TRUE(SUCCEEDED(pf->Load(link.c_str(), STGM_READ)));
    wchar_t buf[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(sl->GetPath(buf, MAX_PATH, nullptr, 0)));
    EXPECT_TRUE(samePlace(fs::path(buf), target)) << narrow(buf);
    ASSERT_TRUE(SUCCEEDED(sl->GetWorkingDirectory(buf, MAX_PATH)));
    EXPECT_TRUE(samePlace(fs::path(buf), target.parent_path())) << narrow(buf);
    ASSERT_TRUE(SUCCEEDED(sl->GetDescription(buf, MAX_PATH)));
    EXPECT_EQ(std::wstring(buf), L"Kelvara");
  }
}

TEST(SystemInstall, AHeldTargetMakesTheCopyRetryUntilItIsLetGo) {
  kv::testing::tempDir d("held");
  fs::path from = d.path() / "new.exe", to = d.path() / "Kelvara.exe";
  ASSERT_TRUE(writeFileAtomic(from, "new program"));
  ASSERT_TRUE(writeFileAtomic(to, "old program"));
  uniqueHandle held(::CreateFileW(to.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  int attempts = 0;
  struct counted final : installSystem {
    int& attempts;
    explicit counted(int& a) : attempts(a) {}
    bool askInstall(const std::string&, const std::string&) override { return true; }
    void showInstallError(const Error&) override {}
    void endInstalledCopy(const fs::path&) override {}
    result<void> makeDir(const fs::path&) override { return {}; }
    result<void> copyFile(const fs::path& a, const fs::path& b) override {
      ++attempts;
      return kv::copyFile(a, b);
    }
    result<void> startMenuShortcut(const fs::path&) override { return {}; }
    result<void> startInstalled(const fs::path&, const fs::path&) override { return {}; }
  } sys(attempts);
  kv::testing::instantClock clock;
  clock.onSleep = [&] {
    if (attempts == 3) held.reset();
  };
  ASSERT_TRUE(copyWithRetries(sys, clock, from, to));
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(readText(to), "new program");
  EXPECT_FALSE(fileThere(d.path() / "Kelvara.exe.part"));
}

TEST(SystemInstall, TheRunnerWaitsForARealProcessAndNotForAGoneOne) {
  auto child = startSleeper(kv::testing::selfPath());
  ASSERT_TRUE(child) << child.error().msg;
  waitForProcessEnd(child->pid(), std::chrono::seconds(20));
  EXPECT_TRUE(child->wait(std::chrono::milliseconds(0)).has_value());
  int gone = child->pid();
  auto start = std::chrono::steady_clock::now();
  waitForProcessEnd(gone, std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SystemInstall, OnlyTheProcessesOfTheTargetFileAreEnded) {
  kv::testing::tempDir d("end");
  fs::path mine = d.path() / "Programs" / "Kelvara.exe", other = d.path() / "Downloads" / "Kelvara.exe";
  for (auto& p : {mine, other}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(kv::testing::selfPath(), p);
  }
  auto a = startSleeper(mine);
  auto b = startSleeper(other);
  ASSERT_TRUE(a && b);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  endProcessesOf(mine);
  EXPECT_TRUE(a->wait(std::chrono::seconds(2)).has_value());
  EXPECT_FALSE(b->wait(std::chrono::milliseconds(0)).has_value());
  b->kill();
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The built program's --uninstall-finish mode against a user of the test's
// own: it waits for the agent's process, removes the known places and
// leaves everything else.
TEST(SystemInstall, TheBuiltRunnerWaitsForTheAgentThenRemovesOnlyKnownPlaces) {
  std::string build = envOr("KELVARA_BUILD_DIR");
  if (build.empty()) GTEST_SKIP() << "KELVARA_BUILD_DIR is not set";
  fs::path built = kv::testing::hostPath(build) / "Kelvara.exe";
  ASSERT_TRUE(fileThere(built));
  kv::testing::tempDir d("runner");
  fs::path local = d.path() / "Local", roaming = d.path() / "Roaming";
  fs::path program = local / "Programs" / "Kelvara", settings = roaming / "Tesmora", data = local / "Kelvara";
  fs::path foreign = d.path() / "Documents";
  for (auto& p : {program, settings, data, foreign}) fs::create_directories(p);
  fs::copy_file(built, program / "Kelvara.exe");
  ASSERT_TRUE(writeFileAtomic(settings / "config.json", "{}"));
  ASSERT_TRUE(writeFileAtomic(foreign / "keep.txt", "keep"));
  kv::testing::envGuard env{
      {"TESMORA_HOME", std::nullopt}, {"APPDATA", pathUtf8(roaming)}, {"LOCALAPPDATA", pathUtf8(local)}};

  auto agent = startSleeper(kv::testing::selfPath());
  ASSERT_TRUE(agent);
  processSpec spec;
  spec.exe = pathUtf8(built);
  spec.args = {"--uninstall-finish",
               std::to_string(agent->pid()),
               pathUtf8(program / "Kelvara.exe"),
               pathUtf8(settings),
               pathUtf8(data),
               pathUtf8(program),
               pathUtf8(foreign)};
  spec.captureOutput = false;
  auto runner = startProcess(spec);
  ASSERT_TRUE(runner) << runner.error().msg;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fileThere(settings / "config.json")) << "removed while the agent still ran";
  EXPECT_TRUE(agent->wait(std::chrono::seconds(20)).has_value());
  ASSERT_TRUE(runner->wait(std::chrono::seconds(25)).has_value());
  for (auto& p : {program, settings, data}) EXPECT_FALSE(fileThere(p)) << p;
  EXPECT_TRUE(fileThere(foreign / "keep.txt"));
}

}  // namespace
}  // namespace kv
