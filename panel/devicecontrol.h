// The PC side of the Mac's device controls: power actions, Wake-on-LAN in
// both directions, the Sunshine streaming host's admin interface and the
// virtual display's readiness. The decisions are portable; the system calls
// they make sit behind small interfaces and sunshineTransport so tests see them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/delayed_tasks.h"
#include "base/detached.h"
#include "base/error.h"
#include "base/json.h"
#include "base/listenowner.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/handlers.h"
#include "core/vdd.h"
#include "panel/devicesystem.h"
#include "panel/notices.h"
#include "panel/resources.h"

namespace kv {

// ---- Hardware addresses and Wake-on-LAN.

// Six bytes from "aa:bb:cc:dd:ee:ff" (also "-" separated, any letter case).
std::optional<std::string> parseMAC(std::string_view text);
// Six raw bytes as six two-digit lower-case hex numbers joined by ":".
std::string macText(std::string_view hw);
// Six 0xFF bytes, then the address 16 times: 102 bytes.
std::string magicPacket(std::string_view hw);

// The PC's addresses for being woken: each non-loopback interface with a
// 6-byte hardware address and a private IPv4 (or IPv4-mapped) address, once.
std::vector<std::string> localMACsOf(const std::vector<netInterface>& ifs);
std::vector<std::string> localMACs();

// Where wake packets go: each private IPv4 address of an interface that is
// up, with its directed broadcast address.
struct wakeRoute {
  std::string local;
  std::string broadcast;
  bool operator==(const wakeRoute&) const = default;
};
std::vector<wakeRoute> wakeRoutes(const std::vector<netInterface>& ifs);

// Opens a UDP socket from local to broadcast:port and writes packet `times`
// times; gives the number of writes that succeeded, or -1 when the socket
// did not open.
using udpBroadcaster = std::function<int(const std::string& local, const std::string& broadcast, uint16_t port,
                                         std::string_view packet, int times)>;
int sendBroadcastUDP(const std::string& local, const std::string& broadcast, uint16_t port, std::string_view packet,
                     int times);

// Wakes the Mac: every parsable address, every route, ports 9 then 7.
result<void> wakePeerWith(const std::vector<std::string>& macs, const std::vector<netInterface>& ifs,
                          const udpBroadcaster& send);
result<void> wakePeer(const std::vector<std::string>& macs);

// ---- Power actions.

// The system's own steps of a power action.
class powerSystem {
 public:
  virtual ~powerSystem() = default;
  virtual result<void> lockWorkStation() = 0;
  virtual result<void> startDetached(const detachedSpec& s) = 0;
  virtual result<runOutput> run(const processSpec& p, std::chrono::milliseconds timeout) = 0;
  // The three below answer after the Mac has had its reply, so their
  // failures go to the log.
  virtual result<void> suspend() = 0;     // sleep, not hibernate, wake events kept
  virtual result<void> monitorOff() = 0;  // the monitor-off broadcast, not waited for
  virtual result<void> nudgeMouse() = 0;  // a relative move of 0 by 0
  virtual void exitProcess(int code) = 0;
  virtual void keepAwake(bool on) = 0;
  // Runs fn on a task of its own after the delay.
  virtual void later(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual std::filesystem::path selfExe() = 0;
};

// The real one. Its end cancels the delays still running and waits for the
// actions under way.
class systemPower : public powerSystem {
 public:
  result<void> lockWorkStation() override;
  result<void> startDetached(const detachedSpec& s) override;
  result<runOutput> run(const processSpec& p, std::chrono::milliseconds timeout) override;
  result<void> suspend() override;
  result<void> monitorOff() override;
  result<void> nudgeMouse() override;
  void exitProcess(int code) override;
  void keepAwake(bool on) override;
  void later(std::chrono::milliseconds delay, std::function<void()> fn) override;
  std::filesystem::path selfExe() override;

 private:
  delayedTasks later_;
};

// The open stream as a power action sees it.
class powerStreams {
 public:
  virtual ~powerStreams() = default;
  virtual bool hasCurrentStream() = 0;
  virtual int windowModeSessions() = 0;
  // The wanted width, height and frame rate of the stream's display.
  virtual std::tuple<int, int, int> streamDisplay() = 0;
  // The Mac asked for the PC's screen to be off (true) or on again during a
  // stream; the stream host's display choice follows it.
  virtual void setPCDisplayOff(bool off) = 0;
};

// No stream host: no stream is ever open.
class powerStreamsNotBuilt final : public powerStreams {
 public:
  bool hasCurrentStream() override { return false; }
  int windowModeSessions() override { return 0; }
  std::tuple<int, int, int> streamDisplay() override { return {0, 0, 0}; }
  void setPCDisplayOff(bool) override {}
};

// The display code's part of the display-off and display-on actions.
class powerDisplays {
 public:
  virtual ~powerDisplays() = default;
  virtual void enterVirtualDisplay(int width, int height, int rate) = 0;
  virtual void enterMirror() = 0;
  virtual void removeLocalDisplayMarker() = 0;
};

// No display code: nothing is switched or removed.
class powerDisplaysNotBuilt final : public powerDisplays {
 public:
  void enterVirtualDisplay(int, int, int) override {}
  void enterMirror() override {}
  void removeLocalDisplayMarker() override {}
};

// What a power action reaches.
struct powerParts {
  std::shared_ptr<powerSystem> system;
  std::shared_ptr<powerStreams> streams = std::make_shared<powerStreamsNotBuilt>();
  std::shared_ptr<powerDisplays> displays = std::make_shared<powerDisplaysNotBuilt>();
};

// The detached start that brings the agent back: a hidden command shell
// waits three pings, then starts the program with --background. The
// program's folder goes in as the working folder, never as command text;
// only a file name of plain characters is written into the line.
result<detachedSpec> agentRelaunchSpec(const std::filesystem::path& self);

result<void> powerAction(const std::string& action, const powerParts& parts);

// The power actions as the device status runs them.
class powerControl {
 public:
  virtual ~powerControl() = default;
  virtual result<void> powerAction(const std::string& action) = 0;
};

// No power actions: "Not available on this PC yet".
class powerControlNotBuilt final : public powerControl {
 public:
  result<void> powerAction(const std::string& action) override;
};

// powerAction over the parts given.
class powerActions final : public powerControl {
 public:
  explicit powerActions(powerParts parts) : parts_(std::move(parts)) {}
  result<void> powerAction(const std::string& action) override { return kv::powerAction(action, parts_); }

 private:
  powerParts parts_;
};

// ---- Sunshine.

// One exchange with Sunshine's admin interface.
struct sunshineReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::optional<Error> err;  // the transport failure when there was no answer
  bool sent = false;         // the request left: Sunshine may have acted on it
  bool untrusted = false;    // the server did not prove to be this PC's Sunshine
};

using sunshineTransport =
    std::function<sunshineReply(const std::string& method, const std::string& path, const std::optional<json>& body,
                                const std::string& user, const std::string& pass)>;

// %ProgramFiles%\Sunshine\sunshine.exe ("C:\Program Files" when unset).
std::filesystem::path sunshineExe();
// Sunshine's own certificate for its web interface, from its settings
// ("cert" in config\sunshine.conf, else config\credentials\cacert.pem).
std::filesystem::path sunshineCertPath(const std::filesystem::path& exe);
std::filesystem::path sunshineCredPath();

// HTTPS to host:port (localhost:47990 for the real one), accepting only a
// server whose certificate equals one in the PEM file at certFile; when
// that file cannot be read, only while ownerCheck says the listening
// program is Sunshine's own executable.
sunshineTransport sunshineHTTPS(std::string host, uint16_t port, std::filesystem::path certFile,
                                std::function<bool()> ownerCheck = {});

// What the device status asks of this PC's Sunshine.
class sunshineControl {
 public:
  virtual ~sunshineControl() = default;
  virtual bool installed() = 0;
  // Sunshine's admin password is ours, set now when it has none.
  virtual result<void> ensure() = 0;
  // Hands a waiting device's PIN to Sunshine.
  virtual result<void> pin(const std::string& pin, const std::string& name) = 0;
};

// No Sunshine: not installed, and every request is "Not available on this PC yet".
class sunshineNotBuilt final : public sunshineControl {
 public:
  bool installed() override { return false; }
  result<void> ensure() override;
  result<void> pin(const std::string& pin, const std::string& name) override;
};

// "Kv7-" and 24 lower-case hex digits.
std::string sunshinePassword();

class sunshineAdmin final : public sunshineControl {
 public:
  // exe: sunshine.exe that must exist; credFile: sunshine-cred.bin. Its
  // waits go through clock; a new password comes from newPassword.
  sunshineAdmin(std::filesystem::path exe, std::filesystem::path credFile, sunshineTransport call, Clock& clock,
                std::function<std::string()> newPassword = sunshinePassword);

  bool installed() override;
  // The stored user and password; both empty when missing or unreadable.
  std::pair<std::string, std::string> creds() const;
  result<void> ensure() override;
  result<void> pin(const std::string& pin, const std::string& name) override;

 private:
  std::filesystem::path exe_;
  std::filesystem::path credFile_;
  sunshineTransport call_;
  Clock& clock_;
  std::function<std::string()> newPassword_;
};

// The real one: this PC's Sunshine on localhost:47990, waiting on clock.
// agent/ makes it once.
std::shared_ptr<sunshineControl> systemSunshine(Clock& clock);

// ---- Virtual display.

bool virtualDisplayReady(const std::filesystem::path& settings = vddSettingsPath);

// ---- The device-status answers for the peer's message kinds.

struct deviceStatusDeps {
  // The power actions (powerActions over systemPower and the stream host's
  // parts) and this PC's Sunshine (systemSunshine), as agent/ hands them
  // in. Left alone, both answer as not built.
  std::shared_ptr<powerControl> power = std::make_shared<powerControlNotBuilt>();
  std::shared_ptr<sunshineControl> sunshine = std::make_shared<sunshineNotBuilt>();
  // Start-menu apps (notification names), running programs' paths and
  // descriptions (startup labels). May be null: names then come from ids.
  std::shared_ptr<appWindowsService> appWindows{};
  std::function<std::string()> currentUser{};
  // The system's own parts, as agent/ hands them in (systemMetrics,
  // systemGPUCounters, systemAppCloser, systemSpeaker, systemStartup,
  // systemServices, the nvidia-smi finder). Left alone they answer as not
  // built: no readings, no windows, no speaker, empty lists.
  std::shared_ptr<metricsSource> metrics = std::make_shared<metricsNotBuilt>();
  std::shared_ptr<gpuCounterSource> gpuCounters = std::make_shared<gpuCountersNotBuilt>();
  std::shared_ptr<appCloser> closer = std::make_shared<appCloserNotBuilt>();
  speakerOpener speaker = speakerNotBuilt;
  std::shared_ptr<startupSystem> startup = std::make_shared<startupNotBuilt>();
  std::shared_ptr<serviceSystem> services = std::make_shared<servicesNotBuilt>();
  std::function<std::string()> findSMI = [] { return std::string(); };
  // The PC's notifications (systemNoticeStore).
  std::shared_ptr<noticeStore> notices = std::make_shared<noticeStoreNotBuilt>();
  // Times the GPU and resource samples (agent/ passes the system's).
  Clock& clock;
};

// The agent's deviceService over the pieces above.
std::shared_ptr<deviceService> newDeviceStatus(deviceStatusDeps deps);

}  // namespace kv
