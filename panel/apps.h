// Windows apps shown on the Mac one by one (window mode): the app set kept
// in the remote features' state (panel/remotestate.h), the panel's names for
// apps, the recent-apps file, and the requests that show an app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "panel/remotestate.h"
#include "panel/ui.h"

namespace kv {

class App;

// The pseudo-apps: the notification-area icons and the notification centre.
inline constexpr const char* trayApp = "__windows_tray__";
inline constexpr const char* noticesApp = "__windows_notices__";

// The catalog's learned labels as the label functions below read them.
std::function<std::string(const std::string&)> appLabelsOf(panelApps& apps);

// Trimmed and lower-cased; "adobe premiere pro" gets its ".exe".
std::string canonicalRemoteApp(std::string_view name);
// A backslash, "/", ":", "*" or ",": what an app name may not hold.
bool hasForbiddenAppChar(std::string_view name);
// The panel's label of a Windows app ("Word (Windows)", "Windows System Tray").
std::string windowsAppLabel(std::string_view name, const std::function<std::string(const std::string&)>& learned = {});
// The label without its trailing " (Windows)".
std::string plainAppLabel(std::string_view name, const std::function<std::string(const std::string&)>& learned = {});

// The app set's entries, empty ones left out.
std::vector<std::string> appSetEntries(std::string_view set);
std::string joinAppSet(const std::vector<std::string>& entries);
// The set without empty entries and without exe.
std::string appSetWithout(std::string_view set, std::string_view exe);
// The set with exe added (it replaces an empty set or a lone "*").
std::string appSetWith(std::string_view set, std::string_view exe);

// ---- Recent apps: "recent-apps.json" in the settings folder.

struct recentApp {
  std::string exe;    // "exe": lower-case file name
  std::string label;  // "label"
  std::string id;     // "id": the Start-menu id it was launched by, omitted when empty
  long long at = 0;   // "at": Unix seconds
  bool operator==(const recentApp&) const = default;
};
void to_json(json& j, const recentApp& r);

inline constexpr std::size_t recentLimit = 10;

std::filesystem::path recentFile();
// Guards every read-modify-write of the file and the panel's reads.
std::mutex& recentMu();
// The list in the file; empty when it is missing or does not parse.
std::vector<recentApp> loadRecent(const std::filesystem::path& file = recentFile());
// Puts exe first in the list (at most recentLimit entries). Windows' own
// helpers and the pseudo-apps are never recorded; a write failure keeps the
// old file.
void noteRecent(const std::string& exe, const std::string& id, long long now,
                const std::function<std::string(const std::string&)>& learned = {},
                const std::filesystem::path& file = recentFile());

// ---- Showing apps.

// Asks the Mac for the app's name and reports through the remote message
// that this computer cannot start the viewing; records the app as recent.
void remoteApp(App& app, remoteFeatureState& state, panelApps& apps, const std::string& name);
// remoteApp on a task of its own; the App waits for it before it goes.
void startRemoteApp(App& app, std::shared_ptr<remoteFeatureState> state, std::shared_ptr<panelApps> apps,
                    const std::string& name);
// Adds exe to the app set and shows it. A name that an app name may not be
// (it comes from the Mac's replies) is left out.
void openOnMac(App& app, const std::shared_ptr<remoteFeatureState>& state, const std::shared_ptr<panelApps>& apps,
               const std::string& exe);

// "/api/remote/app": values "app", "close", "remove" and "add".
result<std::string> uiRemoteApp(App& app, const std::shared_ptr<remoteFeatureState>& state,
                                const std::shared_ptr<panelApps>& apps, const actionValues& v);

}  // namespace kv
