// Where the installed WebView2 runtime keeps the library that makes its
// browser environments. The runtime's updater records each install (one for
// the whole machine, one for the current user) in two registry keys: its
// client-state key names the install folder, its clients key the version
// installed; the library lies in that version's folder. The rules below read
// those facts through a small interface, so they run the same with the
// system's registry and folders or with a table in a test.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

enum class webViewScope { machine, user };

// The runtime's id in its updater's keys, and the keys under the machine's
// 32-bit software view or the user's software key.
inline constexpr const char* webViewRuntimeId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* webViewClientState = "Microsoft\\EdgeUpdate\\ClientState\\";  // value "EBWebView"
inline constexpr const char* webViewClients = "Microsoft\\EdgeUpdate\\Clients\\";          // value "pv"
// Below a version folder.
inline constexpr const char* webViewLibraryPath = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// The facts the rules read; paths are Windows paths in UTF-8.
class webViewFacts {
 public:
  virtual ~webViewFacts() = default;
  // The install folder the client-state key names; nothing without one.
  virtual std::optional<std::string> installFolder(webViewScope scope) = 0;
  // The version the clients key names; nothing without one.
  virtual std::optional<std::string> installedVersion(webViewScope scope) = 0;
  // The names of the folders directly inside dir (none when it cannot be read).
  virtual std::vector<std::string> folders(const std::string& dir) = 0;
  virtual bool isFile(const std::string& path) = 0;
};

struct webViewRuntime {
  webViewScope scope = webViewScope::machine;
  std::string version;
  std::string library;  // full path of the runtime's library
  bool operator==(const webViewRuntime&) const = default;
};

// The runtime to load: the machine's install first, then the user's. In an
// install the recorded version's folder comes first, then the other version
// folders, newest first (one left by an update that has not finished). Only
// an install folder that is a plain absolute local path ("C:\..." without
// "." or ".." steps) counts; anything else is never loaded from. The error
// names the furthest step an install reached before it gave out.
result<webViewRuntime> findWebViewRuntime(webViewFacts& facts);

// The system's facts (the registry and folders on Windows; elsewhere no
// runtime is installed).
std::unique_ptr<webViewFacts> systemWebViewFacts();

}  // namespace kv
