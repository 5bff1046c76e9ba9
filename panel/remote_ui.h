// The panel's remote-feature routes: the Mac's resources, sound, processes,
// startup entries, services, notifications, apps and windows, power and
// wake, and the remote settings. Most routes send one message kind to the
// Mac and hand its answer to the page. Also the "remote" part of the
// status document and the one-operation guard.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "core/macready.h"
#include "panel/apps.h"
#include "panel/ui.h"

namespace kv {

class App;
struct appSnapshot;
class noticeWatcher;

// The remote-desktop viewer request; reports through the remote message
// under the one-operation guard.
void remoteOpen(App& app, remoteFeatureState& state, bool repair, bool game);

// The Start-menu shortcut sync's progress (nothing on this PC runs one).
struct spotlightProgress {
  bool running = false;
  int done = 0;
  int total = 0;
  int skipped = 0;
  std::string error;  // omitted when empty
};
json spotlightProgressJSON();

// App icons the page asked for, by "exe|id"; the oldest go first once it
// holds iconCacheLimit of them.
class iconCache {
 public:
  explicit iconCache(std::size_t limit);
  std::optional<std::string> get(const std::string& key) const;
  void put(const std::string& key, std::string png);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::map<std::string, std::string> byKey_;
  std::deque<std::string> order_;  // oldest first
};
inline constexpr std::size_t iconCacheLimit = 256;

// The routes and the status part of one panel's App.
class remoteUI : public panelRemote {
 public:
  remoteUI(App& app, panelNeighbours nb);
  ~remoteUI();
  remoteUI(const remoteUI&) = delete;
  remoteUI& operator=(const remoteUI&) = delete;

  // Registers every route in its order.
  void registerRoutes(const postActionFn& post) override;
  // The status document's "remote", keys in their order.
  json remoteState() override;

  // How long a system-host answer is shown before it is asked again.
  static constexpr std::chrono::seconds hostStateFor{5};

 private:
  using handler = result<std::string> (remoteUI::*)(const actionValues&);

  result<std::string> uiDeviceResources(const actionValues& v);
  result<std::string> uiAppAction(const actionValues& v);
  result<std::string> uiTrayOpen(const actionValues& v);
  result<std::string> uiNotices(const actionValues& v);
  result<std::string> uiNoticesPending(const actionValues& v);
  result<std::string> uiSpotlight(const actionValues& v);
  result<std::string> uiStartApps(const actionValues& v);
  result<std::string> uiLaunch(const actionValues& v);
  result<std::string> uiApps(const actionValues& v);
  result<std::string> uiDoctor(const actionValues& v);
  result<std::string> uiRecent(const actionValues& v);
  result<std::string> uiAppIcon(const actionValues& v);
  result<std::string> uiMacWindows(const actionValues& v);
  result<std::string> uiMacApps(const actionValues& v);
  result<std::string> uiMacAppOpen(const actionValues& v);
  result<std::string> uiMacWindowOpen(const actionValues& v);
  result<std::string> uiRemoteCenter(const actionValues& v);
  result<std::string> uiRemoteConnect(const actionValues& v);
  result<std::string> uiRemoteDisconnect(const actionValues& v);
  result<std::string> uiRemoteInstall(const actionValues& v);
  result<std::string> uiRemotePower(const actionValues& v);
  result<std::string> uiRemoteWake(const actionValues& v);
  result<std::string> uiRemoteAdmin(const actionValues& v);
  result<std::string> uiDeviceName(const actionValues& v);
  result<std::string> uiRemoteSettings(const actionValues& v);

  // A sealed field of the Mac's answer to kind, opened; the errors name
  // what was asked for. The values are made with the pair key at hand.
  using valuesFor = std::function<json(const std::string& pairKey)>;
  result<std::string> sealedFromMac(const std::string& kind, const valuesFor& values, const char* field,
                                    const char* readErr, const char* verifyErr);
  hostStatus cachedHostState();

  App& app_;
  panelNeighbours nb_;
  iconCache icons_{iconCacheLimit};
  std::unique_ptr<noticeWatcher> notices_;

  std::mutex hostMu_;
  std::optional<hostStatus> host_;
  steadyTime hostAt_{};
};

}  // namespace kv
