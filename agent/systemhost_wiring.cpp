#include "agent/systemhost_wiring.h"

#include "base/configdir.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sameuser.h"
#include "base/selfexe.h"
#include "base/username.h"
#include "streamhost/encoderargs.h"
#include "streamhost/framing.h"
#include "streamhost/input.h"
#include "streamhost/mediatools.h"
#include "streamhost/priority.h"
#include "core/app.h"
#include "systemhost/admininput.h"
#include "systemhost/boot_sys.h"
#include "systemhost/bootkeeper.h"
#include "systemhost/elevcheck.h"
#include "systemhost/hostclient.h"
#include "systemhost/hostpaths.h"
#include "systemhost/hostservice.h"
#include "systemhost/launcher.h"
#include "systemhost/register.h"
#include "systemhost/signinhost.h"
#include "systemhost/sysplatform.h"

namespace kv {

namespace {

class streamsView final : public systemHostServices {
 public:
  streamsView(std::shared_ptr<agentSystemHost> h, streamDisplayInputs in, bool signIn)
      : h_(std::move(h)), in_(std::move(in)), display_(h_->display->get()), signIn_(signIn) {}
  bool preferLocalDisplay() override { return signIn_ || agentPreferLocalDisplay(); }
  result<void> enterVirtualDisplay(int width, int height, int rate) override {
    return display_->enterVirtualDisplay(width, height, rate, in_.requestedScale);
  }
  result<void> enterMirror() override { return display_->enterMirror(); }
  void leaveVirtualDisplay() override { display_->leaveVirtualDisplay(); }
  void updateWindowCursor() override {
    display_->updateWindowCursor(in_.windowModeSessions ? in_.windowModeSessions() : 0);
  }
  std::optional<virtualDisplayDevice> findVirtualDisplay() override {
    auto v = display_->findVirtualDisplay();
    if (!v.found) return std::nullopt;
    return virtualDisplayDevice{v.name, v.attached};
  }
  bool elevatedTarget() override { return h_->checks->elevatedTarget(); }
  std::string hostToken() override { return h_->client->hostToken(); }
  bool signInMode() override { return signIn_; }
  std::optional<hostInput> connectHelper() override {
    auto c = h_->client->connectHelper();
    if (!c) return std::nullopt;
    return hostInput{std::move(c->first), c->second};
  }
  result<hostChannel> dialHost(const std::string& command) override {
    auto r = h_->client->dialHost(command);
    if (!r) return std::unexpected(r.error());
    return hostChannel{std::move(r->conn), std::move(r->buffered), std::move(r->rest)};
  }

 private:
  std::shared_ptr<agentSystemHost> h_;
  streamDisplayInputs in_;
  std::shared_ptr<displayControl> display_;
  const bool signIn_;
};

// The program, its user and the installed host as the admin-input switch
// needs them.
class adminFacts final : public adminInputFacts {
 public:
  explicit adminFacts(std::shared_ptr<hostClient> client) : client_(std::move(client)) {}
  result<std::filesystem::path> selfExe() override { return selfExecutable(); }
  // Only the program's own copy goes to the SYSTEM host, never one found
  // on the search path.
  std::string ownFFmpeg() override {
    auto at = ffmpegPlaces::fromEnv();
    return ownFFmpegReady(at) ? bundledFFmpeg(at).string() : std::string();
  }
  std::string currentUserId() override { return processUserId(static_cast<uint32_t>(currentProcessId())); }
  bool hostAnswers() override {
    auto r = client_->dialHost("desktop");
    if (r) r->conn->close();
    return bool(r);
  }

 private:
  std::shared_ptr<hostClient> client_;
};

class panelView final : public panelSystemHost {
 public:
  panelView(std::shared_ptr<agentSystemHost> h, std::shared_ptr<elevation> runner) : h_(std::move(h)) {
    admin_ = std::make_unique<adminInput>(
        adminInput::deps{.runner = std::move(runner), .facts = std::make_shared<adminFacts>(h_->client)},
        systemClock());
  }
  std::string hostToken() override { return h_->client->hostToken(); }
  hostStatus hostState() override {
    auto a = h_->client->hostState();
    return {a.reached, a.current};
  }
  result<std::string> enableAdminInput() override { return admin_->enableAdminInput(); }
  result<std::string> disableAdminInput() override { return admin_->disableAdminInput(); }

 private:
  std::shared_ptr<agentSystemHost> h_;
  std::unique_ptr<adminInput> admin_;
};

// SetWindowPos's insert-after handle for a place in the order.
uint64_t orderHandle(zPlace z) {
  switch (z) {
    case zPlace::topmost:
      return uint64_t(-1);
    case zPlace::notopmost:
      return uint64_t(-2);
    case zPlace::top:
    case zPlace::keep:
      break;
  }
  return 0;
}

class fallbackActions final : public windowActions {
 public:
  fallbackActions(std::unique_ptr<windowActions> local, std::shared_ptr<elevationChecks> checks)
      : local_(std::move(local)), checks_(std::move(checks)) {}
  // The local step's error stands when the host did not do it either.
  result<void> showWindowAny(hwnd_t w, int cmd) override {
    result<void> local;
    if (checks_->showWindowVia(w, cmd, [&] { return bool(local = local_->showWindowAny(w, cmd)); })) return {};
    return local;
  }
  result<void> setWindowPosAny(hwnd_t w, zPlace z, const winRect& r, uint32_t flags) override {
    result<void> local;
    if (checks_->setWindowPosVia(
            w, [&] { return bool(local = local_->setWindowPosAny(w, z, r, flags)); }, r.left, r.top, r.width(),
            r.height(), flags, orderHandle(z)))
      return {};
    return local;
  }
  result<void> showWindow(hwnd_t w, int cmd) override { return local_->showWindow(w, cmd); }
  result<void> setWindowPos(hwnd_t w, zPlace z, uint32_t flags) override { return local_->setWindowPos(w, z, flags); }
  void redraw(hwnd_t w) override { local_->redraw(w); }
  result<void> postClose(hwnd_t w) override { return local_->postClose(w); }
  result<void> setForeground(hwnd_t w) override { return local_->setForeground(w); }
  void forceForeground(hwnd_t w) override { local_->forceForeground(w); }
  void tapKey(uint8_t vk, uint8_t scan) override { local_->tapKey(vk, scan); }
  void setCursorPos(int32_t x, int32_t y) override { local_->setCursorPos(x, y); }
  result<void> launch(const std::string& exe) override { return local_->launch(exe); }
  result<void> startFileExplorer() override { return local_->startFileExplorer(); }

 private:
  std::unique_ptr<windowActions> local_;
  std::shared_ptr<elevationChecks> checks_;
};

// The stream host's framing, injection, encoder arguments and priority, lent
// to the SYSTEM host.
class streamPartsForHost final : public hostStreamParts {
 public:
  streamPartsForHost() : inj_(systemInputSink()) {}
  result<std::pair<char, std::string>> readMessage(netConn& c, size_t maxLen) override {
    auto m = kv::readMessage(c, maxLen);
    if (!m) return std::unexpected(m.error());
    return std::make_pair(m->type, std::move(m->payload));
  }
  void applyInput(char type, std::string_view payload) override { inj_.applyInput(type, payload); }
  void releaseAllKeys() override { inj_.releaseAllKeys(); }
  std::vector<std::string> desktopEncoderArgs(std::string_view kind, int fps, int kbps, bool windowMode) override {
    return kv::desktopEncoderArgs(kind, fps, kbps, windowMode);
  }
  void boostPID(int pid) override { kv::boostPID(pid); }

 private:
  injector inj_;
};

// The SYSTEM processes' modes: the host's work on this system, with the
// stream host's framing, injection and encoder arguments.
systemModeDeps modeDeps() {
  systemModeDeps d{.clock = systemClock()};
  d.sessions = systemSessions();
  d.selfExe = selfExecutable();
  d.dataDir = hostDataDir();
  d.tokenFile = hostTokenPath();
  hostService::deps h;
  h.desktop = systemHostDesktop();
  h.ffmpeg = d.selfExe.parent_path() / "ffmpeg.exe";
  h.dataDir = d.dataDir;
  h.parts = std::make_shared<streamPartsForHost>();
  auto svc = std::make_shared<hostService>(std::move(h), d.clock);
  svc->saveAgent = agentRegistration(std::make_shared<agentStore>(d.dataDir));
  d.handlers = svc;
  d.keeper = std::make_shared<bootKeeper>(d.selfExe.string(), systemBoot(d.dataDir, d.sessions), d.clock);
  return d;
}

}  // namespace

std::shared_ptr<agentSystemHost> agentSystemHost::make(std::shared_ptr<agentDisplay> display) {
  auto h = std::make_shared<agentSystemHost>();
  h->display = std::move(display);
  hostClient::options o{.clock = systemClock()};
  o.listeners = systemListenerFacts();
  h->client = std::make_shared<hostClient>(std::move(o));
  h->checks = std::make_shared<elevationChecks>(
      systemElevationFacts(), [c = h->client](const std::string& cmd) { return c->hostWindow(cmd); }, systemClock());
  return h;
}

std::shared_ptr<systemHostServices> agentSystemHost::forStreams(streamDisplayInputs display, bool signIn) {
  return std::make_shared<streamsView>(shared_from_this(), std::move(display), signIn);
}

std::shared_ptr<panelSystemHost> agentSystemHost::forPanel(std::shared_ptr<elevation> runner) {
  return std::make_shared<panelView>(shared_from_this(), std::move(runner));
}

bool agentSystemHost::hostKill(uint32_t pid, const std::string& exe) {
  return client->hostWindow(sprintf("kill %u %s", pid, exe.c_str()));
}

std::unique_ptr<windowActions> agentSystemHost::withFallback(std::unique_ptr<windowActions> local) {
  return std::make_unique<fallbackActions>(std::move(local), checks);
}

int runSystemLauncherMode() { return runSystemLauncher(modeDeps()); }
int runSystemHostMode() { return runSystemHost(modeDeps()); }

void registerWithHostTask(const agentSystemHost& host, std::stop_token stop) {
  registrationDeps d{.clock = systemClock()};
  d.host = hostRegistration(host.client);
  d.selfExe = []() -> result<std::filesystem::path> {
    auto p = selfExecutable();
    if (p.empty()) return fail("own executable unknown");
    return p;
  };
  d.settingsDir = configDir();
  d.stopMarker = stoppedMarkPath();
  d.panelPort = envPort("TESMORA_UI_PORT", agentPanelPort);
  d.homeFromEnvironment = !envOr("TESMORA_HOME").empty();
  registerWithHost(d, stop);
}

replayFiles agentReplayFiles() { return {configDir() / replayFileName, {hostDataDir() / signInReplayFileName}}; }

int runSignInHostMode(const std::string& folder,
                      std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> makeApp) {
  signInHostDeps d{.clock = systemClock()};
  d.dataDir = hostDataDir();
  d.makeApp = std::move(makeApp);
  return runSignInHost(folder, d);
}

}  // namespace kv
