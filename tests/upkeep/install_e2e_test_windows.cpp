// The built Kelvara.exe as a user meets it: a stray copy installs itself, the
// installed agent sets itself up, and --uninstall takes everything away
// again. The dialogs are the real ones, answered through their own buttons.
// The agent runs whole, so this case runs only where install_wine.sh has
// given it a network namespace of its own.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/pathtext.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/text.h"
#include "core/startup.h"
#include "tests/core/testutil.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "upkeep/cleanup.h"
#include "upkeep/install.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::fileThere;

const std::string runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string entryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvara";

std::string windowText(HWND h) {
  wchar_t buf[1024];
  int n = ::GetWindowTextW(h, buf, static_cast<int>(std::size(buf)));
  return narrow(std::wstring(buf, n > 0 ? n : 0));
}

// The visible dialog of process pid that has a button with the id button.
HWND dialogOf(DWORD pid, int button) {
  struct search {
    DWORD pid;
    int button;
    HWND found = nullptr;
  } s{pid, button};
  ::EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto& s = *reinterpret_cast<search*>(lp);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        wchar_t cls[64];
        if (owner != s.pid || !::IsWindowVisible(h) || !::GetClassNameW(h, cls, 64)) return TRUE;
        if (std::wstring_view(cls) != L"#32770" || !::GetDlgItem(h, s.button)) return TRUE;
        s.found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// Every text of the dialog and its controls, for the checks and messages.
std::string dialogTexts(HWND dlg) {
  std::string out = windowText(dlg);
  ::EnumChildWindows(
      dlg,
      [](HWND h, LPARAM lp) -> BOOL {
        *reinterpret_cast<std::string*>(lp) += "|" + windowText(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// Presses button on each dialog p shows and waits for p to end. What the
// dialogs said goes to *said, the first one's first; a later dialog (an
// error) is answered too, so a failure shows its text instead of a hang.
std::optional<int> answerAndWait(process& p, int button, std::string* said, std::chrono::seconds limit,
                                 const std::function<void()>& shown) {
  HWND answered = nullptr;
  auto postedAt = std::chrono::steady_clock::now();
  std::optional<int> code;
  eventually(
      [&] {
        HWND dlg = dialogOf(static_cast<DWORD>(p.pid()), button);
        // A dialog still there a while after its answer did not get it.
        if (dlg && (dlg != answered || std::chrono::steady_clock::now() - postedAt > 5s)) {
          if (dlg != answered) {
            *said += (said->empty() ? "" : " / ") + dialogTexts(dlg);
            if (!answered) shown();
          }
          // The button's own notification, as a click sends it: no mouse
          // or focus of the shared display is involved.
          ::PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                         reinterpret_cast<LPARAM>(::GetDlgItem(dlg, button)));
          answered = dlg;
          postedAt = std::chrono::steady_clock::now();
        }
        code = p.wait(50ms);
        return code.has_value();
      },
      limit);
  return code;
}

result<process> start(const fs::path& exe, std::vector<std::string> args, const fs::path& dir) {
  processSpec spec;
  spec.exe = pathUtf8(exe);
  spec.args = std::move(args);
  spec.hidden = false;
  spec.captureOutput = false;
  spec.dir = pathUtf8(dir);
  return startProcess(spec);
}

TEST(InstallEndToEnd, AStrayCopyInstallsAndTheUninstallLeavesNothingOfOurs) {
  if (envOr("KELVARA_INSTALL_NETNS") != "1")
    GTEST_SKIP() << "runs the whole agent: started by tests/upkeep/install_wine.sh in a network namespace";
  std::string build = envOr("KELVARA_BUILD_DIR");
  ASSERT_FALSE(build.empty()) << "KELVARA_BUILD_DIR is not set";
  fs::path built = kv::testing::hostPath(build) / "Kelvara.exe";
  ASSERT_TRUE(fileThere(built));

  // Each step's time, for a run that is slow or fails on a loaded machine.
  const auto began = std::chrono::steady_clock::now();
  auto reached = [&](const char* step) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("[ install  ] %s after %lld ms\n", step, static_cast<long long>(ms.count()));
    std::fflush(stdout);
  };
  kv::testing::tempDir d("install-e2e");
  const fs::path local = d.path() / "Local", roaming = d.path() / "Roaming", temp = d.path() / "Temp";
  const fs::path downloads = d.path() / "Downloads", programs = d.path() / "ProgramFiles";
  for (auto& p : {local, roaming, temp, downloads, programs}) fs::create_directories(p);
  const fs::path stray = downloads / "KelvaraSetup.exe";
  fs::copy_file(built, stray);
  const fs::path browserNote = d.path() / "browser.txt";
  // The namespace is the test's own: nothing else listens there.
  const uint16_t port = 48100, uiPort = 48101;
  kv::testing::envGuard env{{"TESMORA_HOME", std::nullopt},
                            {"APPDATA", pathUtf8(roaming)},
                            {"LOCALAPPDATA", pathUtf8(local)},
                            {"TEMP", pathUtf8(temp)},
                            {"TMP", pathUtf8(temp)},
                            {"ProgramFiles", pathUtf8(programs)},
                            {"ProgramData", pathUtf8(programs)},
                            {"TESMORA_PORT", std::to_string(port)},
                            {"TESMORA_UI_PORT", std::to_string(uiPort)},
                            // Account calls end at a closed loopback port.
                            {"KELVARA_API", "http://127.0.0.1:9"},
                            {"TESMORA_TEST_BROWSER", pathUtf8(browserNote)}};

  const fs::path program = local / "Programs" / "Kelvara", installed = program / "Kelvara.exe";
  const fs::path settings = roaming / "Tesmora";
  const fs::path shortcut = roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Kelvara.lnk";
  auto reg = userRegistry();
  const std::string runValue = "\"" + pathUtf8(installed) + "\" --background";
  // Whatever of ours outlives a failed run is ended and taken away here:
  // processes by their image, values only when they name this run's files.
  auto leftovers = [&] {
    // The stray copy first: it would start the installed one.
    endProcessesOf(stray);
    endProcessesOf(installed);
    std::error_code ec;
    for (auto& e : fs::directory_iterator(temp, ec))
      if (e.path().extension() == ".exe") endProcessesOf(e.path());
    auto here = [&](const std::optional<std::string>& v) {
      return v && v->find(pathUtf8(d.path())) != std::string::npos;
    };
    if (here(reg->readString(runKey, "Kelvara"))) (void)reg->deleteValue(runKey, "Kelvara");
    if (here(reg->readString(entryKey, "UninstallString"))) (void)reg->deleteKey(entryKey);
  };
  struct atEnd {
    std::function<void()> f;
    ~atEnd() { f(); }
  } cleanup{leftovers};
  // What an earlier run of this case left (one killed on its time-out) is
  // taken away; any other Kelvara of this prefix is not ours to touch.
  auto earlierRun = [](const std::optional<std::string>& v) {
    return v && v->find("kv-install-e2e-") != std::string::npos;
  };
  if (earlierRun(reg->readString(runKey, "Kelvara"))) (void)reg->deleteValue(runKey, "Kelvara");
  if (earlierRun(reg->readString(entryKey, "UninstallString"))) (void)reg->deleteKey(entryKey);
  ASSERT_FALSE(reg->readString(runKey, "Kelvara")) << "another Kelvara starts with Windows in this prefix";
  ASSERT_FALSE(reg->keyExists(entryKey)) << "another Kelvara is registered in this prefix";

  // The stray copy offers, is answered OK, installs and starts the
  // installed copy; it ends in every case.
  auto setup = start(stray, {}, downloads);
  ASSERT_TRUE(setup) << setup.error().msg;
  std::string offer;
  auto setupCode = answerAndWait(*setup, IDOK, &offer, 120s, [&] { reached("the offer showed"); });
  reached("the stray copy ended");
  ASSERT_TRUE(setupCode) << "the stray copy did not end; its dialog: " << offer;
  EXPECT_EQ(*setupCode, 0);
  EXPECT_NE(offer.find("Install Kelvara"), std::string::npos) << offer;
  ASSERT_TRUE(fileThere(installed)) << offer;
  EXPECT_TRUE(sameBytes(installed, built));
  EXPECT_TRUE(fileThere(shortcut));
  EXPECT_FALSE(fileThere(program / "Kelvara.exe.part"));

  // The installed agent: its panel answers, its first set-up opens the panel
  // and turns start-with-Windows on, and its uninstall entry points at it.
  auto agentLog = [&] { return readFile(settings / "tesmora.log", 1 << 20).value_or("(no agent log)"); };
  ASSERT_TRUE(eventually([&] { return alreadyRunning(uiPort); }, 120s))
      << "the installed agent never answered; its log:\n"
      << agentLog();
  reached("the installed agent answered");
  const std::string panel = "http://127.0.0.1:" + std::to_string(uiPort) + "/\n";
  EXPECT_TRUE(eventually([&] { return readFile(browserNote, 4096).value_or("") == panel; }, 60s))
      << readFile(browserNote, 4096).value_or("(no browser opened)");
  ASSERT_TRUE(eventually(
      [&] {
        return reg->readString(runKey, "Kelvara") == runValue && fileThere(settings / "autostart-default") &&
               reg->readString(entryKey, "UninstallString") == "\"" + pathUtf8(installed) + "\" --uninstall";
      },
      60s))
      << "Run: " << reg->readString(runKey, "Kelvara").value_or("(none)")
      << " entry: " << reg->readString(entryKey, "UninstallString").value_or("(none)") << "\n"
      << agentLog();

  reached("the first set-up was done");
  // --uninstall, answered Yes, hands the removal to the running agent.
  auto removal = start(installed, {"--uninstall"}, program);
  ASSERT_TRUE(removal) << removal.error().msg;
  std::string question;
  auto removalCode = answerAndWait(*removal, IDYES, &question, 200s, [&] { reached("the question showed"); });
  reached("--uninstall ended");
  ASSERT_TRUE(removalCode) << "--uninstall did not end; its dialog: " << question << "\n" << agentLog();
  EXPECT_EQ(*removalCode, 0);
  EXPECT_NE(question.find("Remove Kelvara from this PC?"), std::string::npos) << question;

  auto gone = [&] {
    return !fileThere(program) && !fileThere(shortcut) && !fileThere(settings) && !fileThere(local / "Kelvara") &&
           !fileThere(temp / "Tesmora Drop") && !reg->readString(runKey, "Kelvara") && !reg->keyExists(entryKey) &&
           !alreadyRunning(uiPort);
  };
  EXPECT_TRUE(eventually(gone, 25s)) << "program folder " << fileThere(program) << ", shortcut " << fileThere(shortcut)
                                     << ", settings " << fileThere(settings) << ", Run value "
                                     << reg->readString(runKey, "Kelvara").has_value() << ", entry "
                                     << reg->keyExists(entryKey) << ", agent " << alreadyRunning(uiPort) << "\n"
                                     << agentLog();
  reached("nothing was left");
  // The stray copy was the user's download; it stays.
  EXPECT_TRUE(fileThere(stray));
}

}  // namespace
}  // namespace kv
