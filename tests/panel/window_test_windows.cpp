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
struct realLocalUI final : localUISystem {
  std::unique_ptr<panelWindow> win = makePanelWindow();
  std::vector<std::string> browsed;
  localUIDeps d{*win, *this, std::filesystem::temp_directory_path() / "kv-webview-test", systemClock()};
  result<bool> dark() override { return systemDark(); }
  bool agentAnswers(long) override { return false; }
  void openBrowser(const std::string& a) override { browsed.push_back(a); }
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

// A runtime install recorded for this user, found through the real registry
// and folders, whose library gives out at each step in turn: the step is
// logged and the browser opens.
TEST(PanelWindowWin, EachRuntimeStepThatFailsIsLoggedAndOpensTheBrowser) {
  if (runtimeInstalled()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  const std::wstring state = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::wstring clients = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  {
    uniqueHKey k;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, state.c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS)
      GTEST_SKIP() << "this user has a WebView2 install record";
  }
  auto dir = std::filesystem::temp_directory_path() / "kv-webview-runtime";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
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
      ::SetEnvironmentVariableW(L"KV_FAKE_WEBVIEW", nullptr);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);  // a library still loaded stays
    }
  } undo{dir, state, clients};
  setString(state, L"EBWebView", dir.wstring());

  const auto here = selfExecutable().parent_path();
  struct {
    const char* what;
    std::filesystem::path library;  // copied in as the runtime's library; empty: a file that is none
    const wchar_t* mode;
    std::string logged;  // the start of the last line logged
  } cases[] = {
      {"no library", {}, L"", "panel window: load the WebView2 runtime library "},
      {"no entry", here / "kv-panelchild.exe", L"",
       "panel window: WebView2 runtime library {lib}: entry CreateWebViewEnvironmentWithOptionsInternal: "},
      {"entry refuses", here / "kv-fakewebview.dll", L"refuse", "panel window: WebView2 environment (0x80004005"},
      {"environment refused", here / "kv-fakewebview.dll", L"envfail",
       "panel window: WebView2 environment (0x80070005"},
      {"controller refused", here / "kv-fakewebview.dll", L"ctlfail", "panel window: WebView2 controller (0x80070005"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A version folder of its own each time: a library once loaded stays.
    std::wstring version = L"120.0.2210." + std::to_wstring(++n);
    auto libDir = dir / version / "EBWebView" / "x64";
    std::filesystem::create_directories(libDir);
    auto lib = libDir / "EmbeddedBrowserWebView.dll";
    if (c.library.empty()) {
      std::ofstream(lib) << "not a library";
    } else {
      std::filesystem::copy_file(c.library, lib);
    }
    setString(clients, L"pv", version);
    ::SetEnvironmentVariableW(L"KV_FAKE_WEBVIEW", c.mode);
    ::SetEnvironmentVariableW(L"KV_FAKE_WEBVIEW_GOT", nullptr);

    test::logCapture caught{test::logCapture::startingWith("panel window: ")};
    realLocalUI t;
    runLocalUI("http://127.0.0.1:47801/", t.d);
    // The window given up on leaves its quit message on this thread, where
    // the next window would take it for the user closing it.
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_EQ(t.browsed, std::vector<std::string>{"http://127.0.0.1:47801/"}) << c.what;
    auto lines = caught.stop();
    ASSERT_FALSE(lines.empty()) << c.what;
    std::string want = c.logged;
    if (auto at = want.find("{lib}"); at != std::string::npos) want.replace(at, 5, narrow(lib.wstring()));
    EXPECT_TRUE(lines.back().starts_with(want)) << c.what << ": " << lines.back();
    EXPECT_GT(lines.back().size(), want.size()) << c.what << ": " << lines.back();
    if (std::wstring_view(c.mode).empty()) continue;
    // The runtime was asked for an installed runtime's environment with the
    // panel's own user-data folder.
    wchar_t got[1024] = L"";
    ::GetEnvironmentVariableW(L"KV_FAKE_WEBVIEW_GOT", got, 1024);
    EXPECT_EQ(std::wstring(got), L"1 0 " + t.d.userData.wstring()) << c.what;
  }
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
      // Still open when the grace ends: seen only through its window.
      {"window", 8s, nullptr},
  };
  for (const auto& c : cases) {
    test::logCapture caught{test::logCapture::startingWith("panel window: ")};
    std::string addr = std::string("http://127.0.0.1:1/") + c.what;
    std::vector<std::string> browsed;
    bool opened = openPanelWindow(
        panelChild(), addr, [&](const std::string& a) { browsed.push_back(a); }, systemClock(), c.grace);
    EXPECT_EQ(opened, c.logged != nullptr) << c.what;
    EXPECT_EQ(browsed, c.logged ? std::vector<std::string>{addr} : std::vector<std::string>{}) << c.what;
    auto lines = caught.stop();
    EXPECT_EQ(lines, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}) << c.what;
  }
}

TEST(PanelWindowWin, AWindowProcessThatCannotStartOpensTheBrowser) {
  std::vector<std::string> browsed;
  EXPECT_TRUE(openPanelWindow(
      selfExecutable().parent_path() / "no-such-program.exe", "http://127.0.0.1:1/",
      [&](const std::string& a) { browsed.push_back(a); }, systemClock()));
  EXPECT_EQ(browsed, std::vector<std::string>{"http://127.0.0.1:1/"});
}
