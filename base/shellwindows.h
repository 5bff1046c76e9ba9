#pragma once

#include <array>
#include <string_view>

namespace kv {

// Window classes of the Windows shell itself (desktop, taskbars, the Start
// and notification surfaces): never an app the user works in.
inline bool isShellClass(std::string_view cls) {
  static constexpr std::array<std::string_view, 7> shell = {"Progman",
                                                            "WorkerW",
                                                            "Shell_TrayWnd",
                                                            "Shell_SecondaryTrayWnd",
                                                            "Windows.UI.Core.CoreWindow",
                                                            "XamlExplorerHostIslandWindow",
                                                            "TopLevelWindowForOverflowXamlIsland"};
  for (auto c : shell)
    if (c == cls) return true;
  return false;
}

}  // namespace kv
