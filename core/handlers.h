// What the peer server and the message dispatcher need from the other
// subsystems, as small interfaces. The base classes answer for a PC where
// that part is not built yet: routes 501 "not implemented", message kinds
// the error "Not available on this PC yet", probes false or empty. Each
// subsystem derives its own and main hands it to the App.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace kv {

class App;

// The answer of a handler that is not built yet.
httpResponse notImplemented();
std::unexpected<Error> notAvailable();

// Control panel and device status: power, Sunshine, resources, sound,
// startup entries, services, notifications, the PC's user.
class deviceService {
 public:
  virtual ~deviceService() = default;
  virtual result<void> powerAction(const std::string& action) = 0;
  virtual result<void> sunshineEnsure() = 0;
  virtual result<void> sunshinePin(const std::string& pin, const std::string& name) = 0;
  virtual bool sunshineInstalled() = 0;
  virtual bool virtualDisplayReady() = 0;
  virtual std::vector<std::string> localMACs() = 0;
  virtual std::string currentUserShort() = 0;
  // A list of winNotice newer than since, at most max entries.
  virtual result<json> readNotices(long long since, int max) = 0;
  // The deviceResources sample.
  virtual result<json> sampleDeviceResources() = 0;
  // deviceAudio {"volume", "muted"}; also stores it as the latest sound state.
  virtual result<json> controlDeviceAudio(const std::string& action) = 0;
  virtual result<void> closeDeviceApplication(const std::string& pid, const std::string& birth) = 0;
  virtual result<json> startupEntries() = 0;
  virtual result<void> setStartup(const std::string& name, const std::string& source, bool on) = 0;
  virtual result<json> serviceEntries() = 0;
  virtual result<void> openServicesApp() = 0;
};

class deviceServiceNotBuilt : public deviceService {
 public:
  result<void> powerAction(const std::string& action) override;
  result<void> sunshineEnsure() override;
  result<void> sunshinePin(const std::string& pin, const std::string& name) override;
  bool sunshineInstalled() override { return false; }
  bool virtualDisplayReady() override { return false; }
  std::vector<std::string> localMACs() override { return {}; }
  std::string currentUserShort() override { return ""; }
  result<json> readNotices(long long since, int max) override;
  result<json> sampleDeviceResources() override;
  result<json> controlDeviceAudio(const std::string& action) override;
  result<void> closeDeviceApplication(const std::string& pid, const std::string& birth) override;
  result<json> startupEntries() override;
  result<void> setStartup(const std::string& name, const std::string& source, bool on) override;
  result<json> serviceEntries() override;
  result<void> openServicesApp() override;
};

// Stream host.
class streamService {
 public:
  virtual ~streamService() = default;
  virtual httpResponse hStream(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual void applyPCScreenSetting(bool on) = 0;
  // An ffmpeg executable is found.
  virtual bool streamHostReady() = 0;
};

class streamServiceNotBuilt : public streamService {
 public:
  httpResponse hStream(App& app, httpRequest& req, httpExchange& ex) override;
  void applyPCScreenSetting(bool /*on*/) override {}
  bool streamHostReady() override { return false; }
};

// App windows and desktop.
class appWindowsService {
 public:
  virtual ~appWindowsService() = default;
  virtual result<json> runningApps() = 0;
  virtual result<std::string> startAppIcon(const std::string& id) = 0;
  virtual result<std::string> appIcon(const std::string& exe) = 0;
  virtual std::string exePath(const std::string& exe) = 0;
  // The path of a running process of that exe, in any session.
  virtual std::string anyProcessPath(const std::string& exe) = 0;
  virtual std::string exeDescription(const std::string& path) = 0;
  virtual result<std::string> appAction(const std::string& exe, const std::string& action) = 0;
  virtual result<json> startApps() = 0;
  virtual result<std::string> launchStartApp(const std::string& id) = 0;
  virtual result<json> trayApps() = 0;
  virtual result<std::string> trayOpen(const std::string& exe) = 0;
  virtual result<std::string> currentGame() = 0;
};

class appWindowsServiceNotBuilt : public appWindowsService {
 public:
  result<json> runningApps() override;
  result<std::string> startAppIcon(const std::string& id) override;
  result<std::string> appIcon(const std::string& exe) override;
  std::string exePath(const std::string& /*exe*/) override { return ""; }
  std::string anyProcessPath(const std::string& /*exe*/) override { return ""; }
  std::string exeDescription(const std::string& /*path*/) override { return ""; }
  result<std::string> appAction(const std::string& exe, const std::string& action) override;
  result<json> startApps() override;
  result<std::string> launchStartApp(const std::string& id) override;
  result<json> trayApps() override;
  result<std::string> trayOpen(const std::string& exe) override;
  result<std::string> currentGame() override;
};

// Desktop bridge: its peer routes and the clipboard and file kinds.
class bridgeService {
 public:
  virtual ~bridgeService() = default;
  virtual httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) = 0;
  virtual void noteClip(const std::string& text, const std::string& from) = 0;
  virtual result<void> clipWrite(const std::string& text) = 0;
  // The clipboard's current sequence number.
  virtual uint64_t clipSequence() = 0;
  // A text from the Mac, and the sequence number its write left: the
  // clipboard sync does not send them back as a new copy.
  virtual void clipSeen(const std::string& text) = 0;
  virtual void clipSequenceSeen(uint64_t seq) = 0;
  virtual result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                         const std::string& rel) = 0;
  virtual result<std::string> pcOpenReceived(App& app, const std::string& name) = 0;
  virtual result<void> revealReceived(const std::string& name) = 0;
  // {"share", "rel"} of the user's Desktop folder.
  virtual result<json> desktopRef(App& app) = 0;
};

class bridgeServiceNotBuilt : public bridgeService {
 public:
  httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) override;
  httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex) override;
  httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex) override;
  httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) override;
  httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) override;
  void noteClip(const std::string& /*text*/, const std::string& /*from*/) override {}
  result<void> clipWrite(const std::string& text) override;
  uint64_t clipSequence() override { return 0; }
  void clipSeen(const std::string& /*text*/) override {}
  void clipSequenceSeen(uint64_t /*seq*/) override {}
  result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                 const std::string& rel) override;
  result<std::string> pcOpenReceived(App& app, const std::string& name) override;
  result<void> revealReceived(const std::string& name) override;
  result<json> desktopRef(App& app) override;
};

// Sharing, setup and upkeep.
class upkeepService {
 public:
  virtual ~upkeepService() = default;
  virtual httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) = 0;
  // memoryReport {"ok", "detail", "fix"}.
  virtual result<json> memoryHealth() = 0;
  // One PowerShell body with administrator rights after the user's approval.
  virtual result<void> runElevatedNow(const std::string& body) = 0;
  // Lets Windows manage the page file again (through runElevatedNow).
  virtual result<void> fixVirtualMemory() = 0;
  // A prompt for that fix is open now.
  virtual bool memoryFixBusy() = 0;
  // updateRelease {"version", "artifacts"}; an empty release when none is known.
  virtual result<json> releaseForPeer() = 0;
};

// Not built: the fix still goes through runElevatedNow, so a part that
// only runs elevated bodies gets it.
class upkeepServiceNotBuilt : public upkeepService {
 public:
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override;
  result<json> memoryHealth() override;
  result<void> runElevatedNow(const std::string& body) override;
  result<void> fixVirtualMemory() override;
  bool memoryFixBusy() override { return false; }
  result<json> releaseForPeer() override;
};

// The account link.
class accountService {
 public:
  virtual ~accountService() = default;
  virtual result<void> acceptHandoff(App& app, const std::string& sealedCode) = 0;
};

class accountServiceNotBuilt : public accountService {
 public:
  result<void> acceptHandoff(App& app, const std::string& sealedCode) override;
};

// Every service the peer routes and message kinds reach, all set.
struct peerServices {
  std::shared_ptr<deviceService> device = std::make_shared<deviceServiceNotBuilt>();
  std::shared_ptr<streamService> stream = std::make_shared<streamServiceNotBuilt>();
  std::shared_ptr<appWindowsService> appWindows = std::make_shared<appWindowsServiceNotBuilt>();
  std::shared_ptr<bridgeService> bridge = std::make_shared<bridgeServiceNotBuilt>();
  std::shared_ptr<upkeepService> upkeep = std::make_shared<upkeepServiceNotBuilt>();
  std::shared_ptr<accountService> account = std::make_shared<accountServiceNotBuilt>();
};

// The three lines of the page-file fix.
extern const char* const virtualMemoryFixBody;

namespace memoryFixTexts {
inline constexpr const char* done = "Windows now manages virtual memory. Restart the PC to apply it.";
inline constexpr const char* asking = "Windows is asking for permission on the PC. Approve it, then restart the PC.";
inline constexpr const char* alreadyAsking =
    "Windows is already asking for permission on the PC. Approve it, then restart the PC.";
}  // namespace memoryFixTexts

}  // namespace kv
