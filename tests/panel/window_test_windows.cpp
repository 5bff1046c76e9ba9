// The Windows window host where no WebView2 runtime is installed (as under
// Wine): no window is made, so the window process falls back to the browser.
// And the agent's watch of real window processes (a stand-in program).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/selfexe.h"
#include "base/text.h"
#include "base/username.h"
#include "base/winutil.h"
#include "panel/webviewruntime.h"
#include "panel/window.h"
#include "tests/support/log_capture.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

bool runtimeInstalled() {
  auto facts = systemWebViewFacts();
  return findWebViewRuntime(*facts).has_value();
}

// The window process's whole path with the system's window and runtime, the
// test's browser hook and no agent to ping.
struct realLocalUI {
  std::unique_ptr<panelWindow> win = makePanelWindow();
  std::vector<std::string> browsed;
  localUIDeps d;
  realLocalUI() {
    d.window = win.get();
    d.dark = systemDark;
    d.ping = [](long) { return false; };
    d.browser = [this](const std::string& a) { browsed.push_back(a); };
    d.userData = std::filesystem::temp_directory_path() / "kv-webview-test";
  }
};

}  // namespace

TEST(PanelWindowWin, NoRuntimeMeansNoWindow) {
  auto w = makePanelWindow();
  EXPECT_FALSE(w->raiseExisting());
  EXPECT_FALSE(w->create(std::filesystem::temp_directory_path() / "kv-webview-test"));
  w->destroy();  // safe after a failed create
}

// No runtime installed: the step is logged and the browser gets the
// address as it was given (without the window's page parameter).
TEST(PanelWindowWin, NoRuntimeLogsItsStepAndOpensTheBrowser) {
  if (runtimeInstalled()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  test::logCapture caught{test::logCapture::startingWith("panel window: ")};
  realLocalUI t;
  runLocalUI("http://127.0.0.1:47801/?mac=1", t.d);
  EXPECT_EQ(t.browsed, std::vector<std::string>{"http://127.0.0.1:47801/?mac=1"});
  auto lines = caught.stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "panel window: no WebView2 runtime installed");
}

// A runtime install recorded for this user whose library is no library:
// found through the real registry and folders, refused by the loader, and
// the browser opens.
TEST(PanelWindowWin, ARefusedRuntimeLibraryNamesItsStep) {
  if (runtimeInstalled()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  const std::wstring state = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::wstring clients = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  {
    uniqueHKey k;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, state.c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS)
      GTEST_SKIP() << "this user has a WebView2 install record";
  }
  auto dir = std::filesystem::temp_directory_path() / "kv-webview-runtime";
  std::filesystem::remove_all(dir);
  auto libDir = dir / "120.0.2210.91" / "EBWebView" / "x64";
  std::filesystem::create_directories(libDir);
  std::ofstream(libDir / "EmbeddedBrowserWebView.dll") << "not a library";
  auto setString = [](const std::wstring& key, const wchar_t* name, const std::wstring& v) {
    uniqueHKey k;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                                k.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  // Only the two keys made here go again: the updater may keep others.
  struct cleanUp {
    std::filesystem::path dir;
    std::wstring state, clients;
    ~cleanUp() {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, state.c_str());
      ::RegDeleteTreeW(HKEY_CURRENT_USER, clients.c_str());
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } undo{dir, state, clients};
  setString(state, L"EBWebView", dir.wstring());
  setString(clients, L"pv", L"120.0.2210.91");

  test::logCapture caught{test::logCapture::startingWith("panel window: ")};
  realLocalUI t;
  runLocalUI("http://127.0.0.1:47801/", t.d);
  EXPECT_EQ(t.browsed, std::vector<std::string>{"http://127.0.0.1:47801/"});
  auto lines = caught.stop();
  ASSERT_EQ(lines.size(), 1u);
  std::string want = "panel window: load the WebView2 runtime library " +
                     narrow((libDir / "EmbeddedBrowserWebView.dll").wstring()) + ": ";
  EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
  EXPECT_GT(lines[0].size(), want.size()) << lines[0];
}

TEST(PanelWindowWin, UserAndTheme) {
  std::string full = currentUserFull(), shortName = currentUserShort();
  ASSERT_FALSE(shortName.empty());
  EXPECT_NE(full.find('\\'), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with("\\" + shortName)) << full << " " << shortName;
  auto dark = systemDark();  // a missing setting reads as light
  EXPECT_TRUE(dark) << dark.error().msg;
}

namespace {

std::filesystem::path panelChild() { return selfExecutable().parent_path() / "kv-panelchild.exe"; }

}  // namespace

// Real window processes, watched as the agent watches its own: one that dies
// or never shows a window makes the browser open once; one that shows its
// window, or ends cleanly, does not.
TEST(PanelWindowWin, AgentOpensTheBrowserForAWindowProcessThatFails) {
  ASSERT_TRUE(std::filesystem::exists(panelChild()));
  // Long graces where the process ends or shows its window by itself, so a
  // slow start on a loaded machine changes nothing.
  struct {
    const char* what;
    std::chrono::milliseconds grace;
    const char* logged;  // nothing: the browser stays shut
  } cases[] = {
      {"crash", 15s, "panel window: the window process ended with code 0xc0000005; opening the browser"},
      {"fail", 15s, "panel window: the window process ended with code 0x00000003; opening the browser"},
      {"hang", 2s, "panel window: the window process showed no window in 2 s; opening the browser"},
      {"clean", 15s, nullptr},
      {"window", 15s, nullptr},
  };
  for (const auto& c : cases) {
    test::logCapture caught{test::logCapture::startingWith("panel window: ")};
    std::string addr = std::string("http://127.0.0.1:1/") + c.what;
    std::vector<std::string> browsed;
    bool opened = openPanelWindow(
        panelChild(), addr, [&](const std::string& a) { browsed.push_back(a); }, c.grace);
    EXPECT_EQ(opened, c.logged != nullptr) << c.what;
    EXPECT_EQ(browsed, c.logged ? std::vector<std::string>{addr} : std::vector<std::string>{}) << c.what;
    auto lines = caught.stop();
    EXPECT_EQ(lines, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}) << c.what;
  }
}

TEST(PanelWindowWin, AWindowProcessThatCannotStartOpensTheBrowser) {
  std::vector<std::string> browsed;
  EXPECT_TRUE(openPanelWindow(selfExecutable().parent_path() / "no-such-program.exe", "http://127.0.0.1:1/",
                              [&](const std::string& a) { browsed.push_back(a); }));
  EXPECT_EQ(browsed, std::vector<std::string>{"http://127.0.0.1:1/"});
}
