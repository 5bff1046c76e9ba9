// Finding the installed WebView2 runtime's library from a table of registry
// and folder facts.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "panel/webviewruntime.h"

using namespace kv;

namespace {

struct install {
  std::optional<std::string> folder, version;
};

// Registry values per scope; folders and files by full path.
struct tableFacts final : webViewFacts {
  std::map<webViewScope, install> installs;
  std::map<std::string, std::vector<std::string>> dirs;
  std::set<std::string> files;

  std::optional<std::string> installFolder(webViewScope s) override {
    auto it = installs.find(s);
    return it == installs.end() ? std::nullopt : it->second.folder;
  }
  std::optional<std::string> installedVersion(webViewScope s) override {
    auto it = installs.find(s);
    return it == installs.end() ? std::nullopt : it->second.version;
  }
  std::vector<std::string> folders(const std::string& dir) override {
    auto it = dirs.find(dir);
    return it == dirs.end() ? std::vector<std::string>{} : it->second;
  }
  bool isFile(const std::string& p) override { return files.contains(p); }
};

const std::string machineDir = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const std::string userDir = "C:\\Users\\ann\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

std::string lib(const std::string& dir, const std::string& v) {
  return dir + "\\" + v + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

}  // namespace

TEST(WebViewRuntime, FindingRules) {
  using enum webViewScope;
  struct testCase {
    const char* name;
    std::map<webViewScope, install> installs;
    std::map<std::string, std::vector<std::string>> dirs;
    std::set<std::string> files;
    // The library found, or the start of the error.
    std::string want;
    bool found;
  };
  const std::string v1 = "120.0.2210.91", v2 = "121.0.2277.83", v0 = "99.0.1150.55";
  testCase cases[] = {
      {"nothing installed", {}, {}, {}, "no WebView2 runtime installed", false},
      {"an empty install record",
       {{machine, {"", v1}}, {user, {std::nullopt, v1}}},
       {},
       {},
       "no WebView2 runtime installed",
       false},
      {"per-machine install",
       {{machine, {machineDir, v1}}},
       {{machineDir, {v1}}},
       {lib(machineDir, v1)},
       lib(machineDir, v1),
       true},
      {"per-user install", {{user, {userDir, v1}}}, {{userDir, {v1}}}, {lib(userDir, v1)}, lib(userDir, v1), true},
      {"the machine's install comes before the user's",
       {{machine, {machineDir, v1}}, {user, {userDir, v2}}},
       {{machineDir, {v1}}, {userDir, {v2}}},
       {lib(machineDir, v1), lib(userDir, v2)},
       lib(machineDir, v1),
       true},
      {"a broken machine install leaves the user's",
       {{machine, {machineDir, v1}}, {user, {userDir, v1}}},
       {{machineDir, {v1}}, {userDir, {v1}}},
       {lib(userDir, v1)},
       lib(userDir, v1),
       true},
      {"a trailing backslash on the folder",
       {{machine, {machineDir + "\\", v1}}},
       {{machineDir, {v1}}},
       {lib(machineDir, v1)},
       lib(machineDir, v1),
       true},
      {"several versions: the recorded one wins over a newer folder",
       {{machine, {machineDir, v1}}},
       {{machineDir, {v0, v2, v1, "SetupMetrics"}}},
       {lib(machineDir, v0), lib(machineDir, v1), lib(machineDir, v2)},
       lib(machineDir, v1),
       true},
      {"several versions, none recorded: the newest with its library",
       {{machine, {machineDir, std::nullopt}}},
       {{machineDir, {v0, "121.0.2277.9", v2, "Temp"}}},
       {lib(machineDir, v0), lib(machineDir, "121.0.2277.9")},
       lib(machineDir, "121.0.2277.9"),
       true},
      {"the recorded version folder is missing: another one",
       {{machine, {machineDir, v2}}},
       {{machineDir, {v1}}},
       {lib(machineDir, v1)},
       lib(machineDir, v1),
       true},
      {"a version folder without its library: the next",
       {{machine, {machineDir, v2}}},
       {{machineDir, {v1, v2}}},
       {lib(machineDir, v1)},
       lib(machineDir, v1),
       true},
      {"version 0.0.0.0 is what an uninstall leaves",
       {{machine, {machineDir, "0.0.0.0"}}},
       {{machineDir, {"0.0.0.0"}}},
       {lib(machineDir, "0.0.0.0")},
       "WebView2 runtime for the machine: no version folder",
       false},
      {"no version folder at all",
       {{machine, {machineDir, v1}}},
       {{machineDir, {"SetupMetrics"}}},
       {},
       "WebView2 runtime for the machine: no version folder (version " + v1 + ") in " + machineDir,
       false},
      {"version folders without the library",
       {{user, {userDir, v1}}},
       {{userDir, {v1, v2}}},
       {userDir + "\\" + v1 + "\\EBWebView\\x86\\EmbeddedBrowserWebView.dll"},
       "WebView2 runtime for this user: no EBWebView\\x64\\EmbeddedBrowserWebView.dll in any version folder of " +
           userDir,
       false},
      {"the furthest step is reported",
       {{machine, {"Application", v1}}, {user, {userDir, v1}}},
       {{userDir, {v1}}},
       {},
       "WebView2 runtime for this user: no EBWebView",
       false},
      {"a recorded version that is no plain version names no folder",
       {{machine, {machineDir, "..\\..\\Temp\\1.2.3.4"}}},
       {{machineDir, {}}},
       {machineDir + "\\..\\..\\Temp\\1.2.3.4\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
       "WebView2 runtime for the machine: no version folder in",
       false},
  };
  for (const auto& c : cases) {
    tableFacts f;
    f.installs = c.installs;
    f.dirs = c.dirs;
    f.files = c.files;
    auto r = findWebViewRuntime(f);
    if (c.found) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
      EXPECT_EQ(r->library, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << ": found " << r->library;
      EXPECT_TRUE(r.error().msg.starts_with(c.want)) << c.name << ": " << r.error().msg;
    }
  }
}

// Only a plain local absolute folder is ever loaded from: a relative one
// would be looked up from the current folder, a network one from another
// machine.
TEST(WebViewRuntime, OddInstallFoldersAreRefused) {
  const std::string v = "120.0.2210.91";
  for (std::string odd :
       {"Application", "EdgeWebView\\Application", "C:Application", "\\Program Files\\EdgeWebView",
        "\\\\server\\share\\EdgeWebView", "\\\\?\\C:\\EdgeWebView", "\\\\.\\C:\\EdgeWebView",
        "C:\\Program Files\\..\\Temp", "C:\\.\\EdgeWebView", "C:\\Edge\\\\WebView", "C:/Program Files/EdgeWebView",
        "C:\\Edge*", "C:\\Edge\\x:y", "C:\\EdgeWebView.", "C:\\EdgeWebView \\x"}) {
    tableFacts f;
    f.installs[webViewScope::machine] = {odd, v};
    std::string trimmed = odd;
    f.dirs[trimmed] = {v};
    f.files.insert(lib(trimmed, v));
    auto r = findWebViewRuntime(f);
    ASSERT_FALSE(r) << odd << ": found " << r->library;
    EXPECT_TRUE(r.error().msg.starts_with("WebView2 runtime for the machine: install folder refused"))
        << odd << ": " << r.error().msg;
  }
  tableFacts plain;
  plain.installs[webViewScope::machine] = {"d:\\WebView", v};
  plain.dirs["d:\\WebView"] = {v};
  plain.files.insert(lib("d:\\WebView", v));
  EXPECT_TRUE(findWebViewRuntime(plain));
}
