// What the control panel needs of its neighbours, each as a small interface.
// A "NotBuilt" class answers for each neighbour that does not exist yet
// ("Not available on this PC yet", false or empty); agent/ hands the real
// ones to the panel server in a panelNeighbours.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/action.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "panel/remotestate.h"

namespace kv {

class App;

// What handlers answer for work another part of the program has not taken
// on yet.
inline constexpr const char* notAvailableYet = "Not available on this PC yet";

// ---- This PC and this process.

class panelHost {
 public:
  virtual ~panelHost() = default;
  // Private IPv4 addresses of this PC.
  virtual std::vector<std::string> lanAddrs() = 0;
  // The Mac package for an architecture, or "".
  virtual std::string macZipPath(const std::string& arch) = 0;
  // The signed-in user, without domain.
  virtual std::string currentUser() = 0;
  // Stores the Mac login password (protected for this user).
  virtual result<void> saveSecret(const std::string& text) = 0;
  // Wake-on-LAN to the Mac's hardware addresses.
  virtual result<void> wakePeer(const std::vector<std::string>& macs) = 0;
  // The "stopped" marker, and the way the process ends.
  virtual void markStoppedOnPurpose() = 0;
  virtual void exitProcess(int code) = 0;
};

// No addresses, package or user; nothing is stored or woken, and the process
// is not ended from here.
class panelHostNotBuilt : public panelHost {
 public:
  std::vector<std::string> lanAddrs() override { return {}; }
  std::string macZipPath(const std::string&) override { return ""; }
  std::string currentUser() override { return ""; }
  result<void> saveSecret(const std::string&) override { return fail(notAvailableYet); }
  result<void> wakePeer(const std::vector<std::string>&) override { return fail(notAvailableYet); }
  void markStoppedOnPurpose() override {}
  void exitProcess(int) override {}
};

// The real one: the system's addresses, files and process; agent/ hands it in.
class systemPanelHost : public panelHost {
 public:
  std::vector<std::string> lanAddrs() override;
  std::string macZipPath(const std::string& arch) override;
  std::string currentUser() override;
  result<void> saveSecret(const std::string& text) override;
  result<void> wakePeer(const std::vector<std::string>& macs) override;
  void markStoppedOnPurpose() override;
  void exitProcess(int code) override;
};

// ---- The desktop bridge: the terminal, files and the clipboard.

class panelBridge {
 public:
  virtual ~panelBridge() = default;
  // The terminal routes ("/api/term/...") and the send routes on the
  // panel's router.
  virtual void registerTerminal(httpServer& srv) = 0;
  virtual void registerFiles(httpServer& srv) = 0;
  // "/api/clip/image"; the body is the handler's to read.
  virtual httpResponse clipImage(httpRequest& req, httpExchange& ex) = 0;
  virtual json receivedFiles() = 0;  // a list, or null when none
  virtual result<void> revealReceived(const std::string& name) = 0;
  virtual json clipHistory() = 0;  // a list, newest first
  virtual std::optional<std::string> clipText(long long id) = 0;
  virtual result<void> clipWrite(const std::string& text) = 0;
  // A text about to be written that the clipboard sync must not send back
  // to the Mac as a new copy.
  virtual void clipSeen(const std::string& text) = 0;
};

// The routes answer "Not available on this PC yet" (files are never read);
// no files are received and the history is empty.
class panelBridgeNotBuilt : public panelBridge {
 public:
  void registerTerminal(httpServer& srv) override;
  void registerFiles(httpServer& srv) override;
  httpResponse clipImage(httpRequest& req, httpExchange& ex) override;
  json receivedFiles() override { return nullptr; }
  result<void> revealReceived(const std::string&) override { return fail(notAvailableYet); }
  json clipHistory() override { return json::array(); }
  std::optional<std::string> clipText(long long) override { return std::nullopt; }
  result<void> clipWrite(const std::string&) override { return fail(notAvailableYet); }
  void clipSeen(const std::string&) override {}
};

// ---- Sharing, set-up and upkeep.

class panelUpkeep {
 public:
  virtual ~panelUpkeep() = default;
  // Shares this PC's disks, or stops sharing them.
  virtual result<std::string> runSetup(App& app) = 0;
  virtual result<std::string> runUnsetup(App& app) = 0;
  // The one-click set-up, on the panel's job task; its progress below.
  virtual result<std::string> setupEverything(App& app) = 0;
  virtual bool setupApproved() = 0;
  virtual std::string setupStep() = 0;
  virtual int setupStepCount() = 0;
  virtual bool autostart() = 0;
  virtual result<void> setAutostart(bool on) = 0;
  virtual result<std::string> uninstall(App& app) = 0;
  virtual std::string peekUpdate(App& app) = 0;  // a newer version or ""
  virtual std::string peekedUpdate() = 0;        // what the last peek stored
  virtual std::string availableUpdate() = 0;     // the account service's newest
  virtual result<std::string> beginUpdate(App& app) = 0;
  // The answer to a beginUpdate that returned a version has gone out, so
  // the process may end now.
  virtual void updateAnswered() = 0;
  // The doctor: its checks as a JSON list, and one fix.
  virtual result<json> runDoctor() = 0;
  virtual result<std::string> doctorFix(const std::string& action) = 0;
};

class panelUpkeepNotBuilt : public panelUpkeep {
 public:
  result<std::string> runSetup(App&) override { return fail(notAvailableYet); }
  result<std::string> runUnsetup(App&) override { return fail(notAvailableYet); }
  result<std::string> setupEverything(App&) override { return fail(notAvailableYet); }
  bool setupApproved() override { return false; }
  std::string setupStep() override { return ""; }
  int setupStepCount() override { return 0; }
  bool autostart() override { return false; }
  result<void> setAutostart(bool) override { return fail(notAvailableYet); }
  result<std::string> uninstall(App&) override { return fail(notAvailableYet); }
  std::string peekUpdate(App&) override { return ""; }
  std::string peekedUpdate() override { return ""; }
  std::string availableUpdate() override { return ""; }
  result<std::string> beginUpdate(App&) override { return fail(notAvailableYet); }
  void updateAnswered() override {}
  result<json> runDoctor() override { return fail(notAvailableYet); }
  result<std::string> doctorFix(const std::string&) override { return fail(notAvailableYet); }
};

// ---- App windows: the app catalog's names and game mode.

class panelApps {
 public:
  virtual ~panelApps() = default;
  // The label learned for an exe (any case), "" when none.
  virtual std::string appLabel(const std::string& exe) = 0;
  // Stores a label for an exe; whether it stored.
  virtual bool rememberAppLabel(const std::string& exe, const std::string& label, bool overwrite) = 0;
  // The mouse mode of a natively streamed game, "" for anything else.
  virtual std::string nativeGame(const std::string& exe) = 0;
  virtual bool gameModeActive() = 0;
  virtual std::string gameModeReason() = 0;
  virtual void gameModeLeave() = 0;
};

// Knows no labels, stores none, knows no games; game mode is never on.
class panelAppsNotBuilt : public panelApps {
 public:
  std::string appLabel(const std::string&) override { return ""; }
  bool rememberAppLabel(const std::string&, const std::string&, bool) override { return false; }
  std::string nativeGame(const std::string&) override { return ""; }
  bool gameModeActive() override { return false; }
  std::string gameModeReason() override { return ""; }
  void gameModeLeave() override {}
};

// ---- The stream host's link budget and its test cap (kbit/s; 0: none).

class panelLink {
 public:
  virtual ~panelLink() = default;
  virtual long long budget() = 0;
  virtual long long testCap() = 0;
  virtual void setTestCap(long long kbps) = 0;
};

// No budget; the cap is only kept.
class panelLinkNotBuilt : public panelLink {
 public:
  long long budget() override { return 0; }
  long long testCap() override { return cap_.load(); }
  void setTestCap(long long kbps) override { cap_.store(kbps); }

 private:
  std::atomic<long long> cap_{0};
};

// ---- The SYSTEM part: its token, its host's answer and the admin input.

// Whether the system host answered "desktop", and in the current version.
struct hostStatus {
  bool reached = false;
  bool current = false;
};

class panelSystemHost {
 public:
  virtual ~panelSystemHost() = default;
  // "" when the SYSTEM part is not installed.
  virtual std::string hostToken() = 0;
  virtual hostStatus hostState() = 0;
  virtual result<std::string> enableAdminInput() = 0;
  virtual result<std::string> disableAdminInput() = 0;
};

class panelSystemHostNotBuilt : public panelSystemHost {
 public:
  std::string hostToken() override { return ""; }
  hostStatus hostState() override { return {}; }
  result<std::string> enableAdminInput() override { return fail(notAvailableYet); }
  result<std::string> disableAdminInput() override { return fail(notAvailableYet); }
};

// ---- The Mac viewer.

class macViewerService {
 public:
  virtual ~macViewerService() = default;
  // Shows one Mac window as a window of this PC; returns once its first
  // picture arrived.
  virtual result<void> openMacWindow(const std::string& id, const std::string& title, const std::string& app,
                                     const std::string& icon) = 0;
};

class macViewerNotBuilt : public macViewerService {
 public:
  result<void> openMacWindow(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return fail(notAvailableYet);
  }
};

// ---- Routes of other parts on the panel (the account's sign-in routes).

class panelRoutes {
 public:
  virtual ~panelRoutes() = default;
  // Registers every route in its order.
  virtual void registerRoutes(const postActionFn& post) = 0;
};

class noPanelRoutes : public panelRoutes {
 public:
  void registerRoutes(const postActionFn&) override {}
};

// The remote-feature routes and the status document's "remote" part.
class panelRemote : public panelRoutes {
 public:
  virtual json remoteState() = 0;
};

// Everything the panel is handed; every member is set.
struct panelNeighbours {
  std::shared_ptr<panelHost> host = std::make_shared<panelHostNotBuilt>();
  std::shared_ptr<panelBridge> bridge = std::make_shared<panelBridgeNotBuilt>();
  std::shared_ptr<panelUpkeep> upkeep = std::make_shared<panelUpkeepNotBuilt>();
  std::shared_ptr<panelApps> apps = std::make_shared<panelAppsNotBuilt>();
  std::shared_ptr<panelLink> link = std::make_shared<panelLinkNotBuilt>();
  std::shared_ptr<panelSystemHost> systemHost = std::make_shared<panelSystemHostNotBuilt>();
  std::shared_ptr<macViewerService> macViewer = std::make_shared<macViewerNotBuilt>();
  std::shared_ptr<panelRoutes> account = std::make_shared<noPanelRoutes>();
  // The remote features' state the status shows (the doctor reads its app set too).
  std::shared_ptr<remoteFeatureState> remoteState = std::make_shared<remoteFeatureState>();
  // The remote part, required: agent/ hands in a remoteUI over the same App
  // and these neighbours.
  std::shared_ptr<panelRemote> remote{};
};

}  // namespace kv
