#include "appwindows/appsystem.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "appwindows/catalog.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/selfexe.h"
#include "bridge/picture.h"
#include "tests/support/fake_desktop.h"

namespace kv {
namespace {

std::string versionedExe() {
  auto p = selfExecutable().parent_path() / "kv-versioned.exe";
  return p.string();
}

TEST(SystemApps, ProcessListingHasThisProgram) {
  auto sys = systemAppSystem();
  const uint32_t self = ::GetCurrentProcessId();
  auto list = sys->processes();
  auto it = std::find_if(list.begin(), list.end(), [&](const processEntry& p) { return p.pid == self; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->exe, "appwindows_tests.exe");
  EXPECT_TRUE(sys->inOwnSession(self));
  std::string path = sys->processImagePath(self).value_or("?");
  EXPECT_TRUE(path.ends_with("\\appwindows_tests.exe")) << path;
  // Not in a package: no family, and no error either.
  EXPECT_EQ(sys->packageFamily(self).value_or("?"), "");
}

TEST(SystemApps, DescriptionFromTheVersionResource) {
  auto sys = systemAppSystem();
  // The first language's text is the file's own name, so the next one shows.
  EXPECT_EQ(sys->exeDescription(versionedExe()).value_or("?"), "Version Test Tool");
  EXPECT_EQ(sys->exeDescription(selfExecutable().string()).value_or("?"), "");  // none at all
}

TEST(SystemApps, IconReadBackAsPNG) {
  auto sys = systemAppSystem();
  std::string b64 = sys->fileIconPNG(versionedExe()).value_or("");
  ASSERT_FALSE(b64.empty());
  auto png = base64Decode(b64);
  ASSERT_TRUE(png);
  auto pic = decodePNG(*png);
  ASSERT_TRUE(pic) << pic.error().msg;
  // The first size the system hands out: square, one of the sizes asked for.
  EXPECT_EQ(pic->width, pic->height);
  EXPECT_TRUE(pic->width == 256 || pic->width == 128 || pic->width == 64 || pic->width == 48 || pic->width == 32)
      << pic->width;
  auto at = [&](uint32_t x, uint32_t y) { return pic->rgba.data() + (size_t{y} * pic->width + x) * 4; };
  const uint8_t* mid = at(pic->width / 2, pic->height / 2);
  EXPECT_EQ(mid[3], 255);
  EXPECT_NEAR(mid[0], 200, 8);
  EXPECT_NEAR(mid[1], 30, 8);
  EXPECT_NEAR(mid[2], 60, 8);
  EXPECT_EQ(at(1, 1)[3], 0);  // the transparent corner
}

TEST(SystemApps, KillEndsAChildProcess) {
  processSpec spec;
  spec.exe = versionedExe();
  spec.captureOutput = false;
  auto child = startProcess(spec);
  ASSERT_TRUE(child) << child.error().msg;
  const uint32_t pid = static_cast<uint32_t>(child->pid());

  fakeDesktop d;
  windowScanner scanner(d);
  auto sys = systemAppSystem();
  appCatalog catalog(scanner, d, *sys, systemClock(), selfExecutable().parent_path() / "unused-labels.json");
  auto pids = catalog.exePids("KV-VERSIONED.EXE");
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  EXPECT_EQ(catalog.anyProcessPath("kv-versioned.exe"), versionedExe());
  auto r = catalog.killExe("kv-versioned.exe");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Task ended");
  auto code = child->wait(std::chrono::seconds(30));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  auto again = catalog.killExe("kv-versioned.exe");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "Not running");
}

template <class T>
std::string errorOf(const result<T>& r) {
  return r ? "(no error)" : r.error().msg;
}

// What cannot be read or ended says which step failed.
TEST(SystemApps, FailuresNameTheirStep) {
  auto sys = systemAppSystem();
  const uint32_t noProcess = 0xFFFFFFF0u;
  const std::string noFile = "C:\\no\\such\\file.exe";
  struct row {
    const char* what;
    std::string error;
    const char* step;
  };
  const row rows[] = {
      {"end a process that does not exist", errorOf(sys->terminate(noProcess)), "OpenProcess: "},
      {"image path of a process that does not exist", errorOf(sys->processImagePath(noProcess)), "OpenProcess: "},
      {"package of a process that does not exist", errorOf(sys->packageFamily(noProcess)), "OpenProcess: "},
      {"description of a missing file", errorOf(sys->exeDescription(noFile)), "GetFileVersionInfoSize: "},
      {"icon of a missing file", errorOf(sys->fileIconPNG(noFile)), "PrivateExtractIcons: "},
      {"shell picture of a missing file", errorOf(sys->shellIcon(noFile)), "SHCreateItemFromParsingName (0x80070002)"},
      // A desktop without the notification-area settings (as Wine's is).
      {"tray entries", errorOf(sys->trayEntries()), "no notification-area settings: RegOpenKeyEx: "},
  };
  for (const auto& r : rows) EXPECT_TRUE(r.error.starts_with(r.step)) << r.what << ": " << r.error;
}

}  // namespace
}  // namespace kv
