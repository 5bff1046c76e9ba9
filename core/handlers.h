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
  virtual result<void> powerAction(const std::string& action);
  virtual result<void> sunshineEnsure();
  virtual result<void> sunshinePin(const std::string& pin, const std::string& name);
  virtual bool sunshineInstalled() { return false; }
  virtual bool virtualDisplayReady() { return false; }
  virtual std::vector<std::string> localMACs() { return {}; }
  virtual std::string currentUserShort() { return ""; }
  // A list of winNotice newer than since, at most max entries.
  virtual result<json> readNotices(long long since, int max);
  // The deviceResources sample.
  virtual result<json> sampleDeviceResources();
  // deviceAudio {"volume", "muted"}; also stores it as the latest sound state.
  virtual result<json> controlDeviceAudio(const std::string& action);
  virtual result<void> closeDeviceApplication(const std::string& pid, const std::string& birth);
  virtual result<json> startupEntries();
  virtual result<void> setStartup(const std::string& name, const std::string& source, bool on);
  virtual result<json> serviceEntries();
  virtual result<void> openServicesApp();
};

// Stream host.
class streamService {
 public:
  virtual ~streamService() = default;
  virtual httpResponse hStream(App& app, httpRequest& req, httpExchange& ex);
  virtual void applyPCScreenSetting(bool /*on*/) {}
  // An ffmpeg executable is found.
  virtual bool streamHostReady() { return false; }
};

// App windows and desktop.
class appWindowsService {
 public:
  virtual ~appWindowsService() = default;
  virtual result<json> runningApps();
  virtual result<std::string> startAppIcon(const std::string& id);
  virtual result<std::string> appIcon(const std::string& exe);
  virtual std::string exePath(const std::string& /*exe*/) { return ""; }
  // The path of a running process of that exe, in any session.
  virtual std::string anyProcessPath(const std::string& /*exe*/) { return ""; }
  virtual std::string exeDescription(const std::string& /*path*/) { return ""; }
  virtual result<std::string> appAction(const std::string& exe, const std::string& action);
  virtual result<json> startApps();
  virtual result<std::string> launchStartApp(const std::string& id);
  virtual result<json> trayApps();
  virtual result<std::string> trayOpen(const std::string& exe);
  virtual result<std::string> currentGame();
};

// Desktop bridge: its peer routes and the clipboard and file kinds.
class bridgeService {
 public:
  virtual ~bridgeService() = default;
  virtual httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex);
  virtual httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex);
  virtual httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex);
  virtual httpResponse hShell(App& app, httpRequest& req, httpExchange& ex);
  virtual httpResponse hFile(App& app, httpRequest& req, httpExchange& ex);
  virtual void noteClip(const std::string& /*text*/, const std::string& /*from*/) {}
  virtual result<void> clipWrite(const std::string& text);
  // The clipboard's current sequence number.
  virtual uint64_t clipSequence() { return 0; }
  // A text from the Mac, and the sequence number its write left: the
  // clipboard sync does not send them back as a new copy.
  virtual void clipSeen(const std::string& /*text*/) {}
  virtual void clipSequenceSeen(uint64_t /*seq*/) {}
  virtual result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                         const std::string& rel);
  virtual result<std::string> pcOpenReceived(App& app, const std::string& name);
  virtual result<void> revealReceived(const std::string& name);
  // {"share", "rel"} of the user's Desktop folder.
  virtual result<json> desktopRef(App& app);
};

// Sharing, setup and upkeep.
class upkeepService {
 public:
  virtual ~upkeepService() = default;
  virtual httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex);
  // memoryReport {"ok", "detail", "fix"}.
  virtual result<json> memoryHealth();
  // One PowerShell body with administrator rights after the user's approval.
  virtual result<void> runElevatedNow(const std::string& body);
  // Lets Windows manage the page file again (through runElevatedNow).
  virtual result<void> fixVirtualMemory();
  // A prompt for that fix is open now.
  virtual bool memoryFixBusy() { return false; }
  // updateRelease {"version", "artifacts"}; an empty release when none is known.
  virtual result<json> releaseForPeer();
};

// The account link.
class accountService {
 public:
  virtual ~accountService() = default;
  virtual result<void> acceptHandoff(App& app, const std::string& sealedCode);
};

// Every service the peer routes and message kinds reach, all set.
struct peerServices {
  std::shared_ptr<deviceService> device = std::make_shared<deviceService>();
  std::shared_ptr<streamService> stream = std::make_shared<streamService>();
  std::shared_ptr<appWindowsService> appWindows = std::make_shared<appWindowsService>();
  std::shared_ptr<bridgeService> bridge = std::make_shared<bridgeService>();
  std::shared_ptr<upkeepService> upkeep = std::make_shared<upkeepService>();
  std::shared_ptr<accountService> account = std::make_shared<accountService>();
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
