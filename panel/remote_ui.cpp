// The remote routes' object: the one-operation guard, the route table, the
// connection, name and settings routes, and the status part.
#include "panel/remote_ui.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/log.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/peerapi.h"
#include "core/sign.h"
#include "panel/notices.h"
#include "panel/remote_reply.h"

namespace kv {

namespace {

const char* const notSupported = "Connecting from this computer isn’t supported";

// The posted values as the object the Mac is sent.
json postedObject(const actionValues& v) {
  json j = json::object();
  for (auto& [k, val] : v) j[k] = val;
  return j;
}

// Unicode code points of UTF-8 text (the decoder only hands on valid text).
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// ---- The viewer request.

void remoteOpen(App& app, remoteFeatureState& state, bool /*repair: nothing to repair on this PC*/, bool game) {
  if (!state.busy(true)) return;
  const appSnapshot now = app.snapshot();
  if (now.addr.empty() || now.mode == "offline")
    state.setMsg("The other computer is offline. If it’s asleep, click \"Wake\" first.");
  else if (game)
    state.setMsg("The Kelvara game viewer isn’t available.");
  else
    state.setMsg("Install Moonlight first.");
  state.busy(false);
}

// ---- The routes.

remoteUI::remoteUI(App& app, panelNeighbours nb)
    : app_(app), nb_(std::move(nb)), notices_(std::make_unique<noticeWatcher>(appNoticeDeps(app))) {}

remoteUI::~remoteUI() = default;

void remoteUI::registerRoutes(const postActionFn& post) {
  auto route = [&](const char* path, handler h) {
    post(path, [this, h](const actionValues& v) { return (this->*h)(v); });
  };
  route("/api/device/resources", &remoteUI::uiDeviceResources);
  route("/api/remote/appaction", &remoteUI::uiAppAction);
  route("/api/tray/open", &remoteUI::uiTrayOpen);
  route("/api/notices", &remoteUI::uiNotices);
  route("/api/notices/pending", &remoteUI::uiNoticesPending);

  // Asked of the Mac as posted; its answer goes to the page unchanged.
  struct passThrough {
    const char* path;
    const char* kind;
    bool answer;  // the reply's text is the message
  };
  static constexpr passThrough forwarded[] = {
      {"/api/tray", "trayApps", true},
      {"/api/task/startup", "taskStartup", true},
      {"/api/task/startup/set", "taskStartupSet", true},
      {"/api/task/services", "taskServices", true},
      {"/api/task/services/open", "taskServicesOpen", true},
      {"/api/device/audio", "deviceAudio", true},
      {"/api/device/close", "deviceCloseApp", false},
  };
  for (auto& f : forwarded)
    post(f.path, [this, f](const actionValues& v) -> result<std::string> {
      auto reply = app_.requestPeer(f.kind, postedObject(v), false);
      if (!reply) return fail(reply.error());
      return f.answer ? std::move(*reply) : std::string();
    });

  route("/api/remote/spotlight", &remoteUI::uiSpotlight);
  post("/api/remote/spotlight/sync", [](const actionValues&) -> result<std::string> { return fail(spotlightOnMac); });
  post("/api/remote/spotlight/progress",
       [](const actionValues&) -> result<std::string> { return dumpJSON(spotlightProgressJSON()); });
  route("/api/remote/startapps", &remoteUI::uiStartApps);
  route("/api/remote/launch", &remoteUI::uiLaunch);
  route("/api/remote/apps", &remoteUI::uiApps);
  route("/api/doctor", &remoteUI::uiDoctor);
  post("/api/doctor/fix", [this](const actionValues& v) { return nb_.upkeep->doctorFix(valueOf(v, "action")); });
  route("/api/recent", &remoteUI::uiRecent);
  route("/api/remote/appicon", &remoteUI::uiAppIcon);
  route("/api/remote/mac-windows", &remoteUI::uiMacWindows);
  route("/api/remote/mac-apps", &remoteUI::uiMacApps);
  route("/api/remote/mac-app/open", &remoteUI::uiMacAppOpen);
  route("/api/remote/mac-window/open", &remoteUI::uiMacWindowOpen);
  post("/api/remote/mac-window/permission", [](const actionValues&) -> result<std::string> {
    return fail("Screen Recording permission is granted on the Mac");
  });
  post("/api/remote/app", [this](const actionValues& v) { return uiRemoteApp(app_, nb_.remoteState, nb_.apps, v); });
  route("/api/remote/center", &remoteUI::uiRemoteCenter);
  route("/api/remote/connect", &remoteUI::uiRemoteConnect);
  route("/api/remote/disconnect", &remoteUI::uiRemoteDisconnect);
  route("/api/remote/install", &remoteUI::uiRemoteInstall);
  route("/api/remote/power", &remoteUI::uiRemotePower);
  route("/api/remote/wake", &remoteUI::uiRemoteWake);
  route("/api/remote/admin", &remoteUI::uiRemoteAdmin);
  route("/api/device/name", &remoteUI::uiDeviceName);
  route("/api/remote/settings", &remoteUI::uiRemoteSettings);
}

result<std::string> remoteUI::uiDeviceResources(const actionValues&) {
  auto reply = app_.requestPeer("deviceResources", json::object(), false);
  if (!reply) return fail(reply.error());
  auto j = parseJSON(*reply);
  if (!j || !j->is_object()) return fail("Couldn’t read resource info");
  for (auto& [k, val] : j->items())
    if (!val.is_string() && !val.is_null()) return fail("Couldn’t read resource info");
  // Seen here, the sample proves nothing later.
  auto opened = app_.openMacSample(getString(*j, "value"));
  if (!opened) return fail("Couldn’t verify resource info");
  return std::move(*opened);
}

result<std::string> remoteUI::uiRemoteConnect(const actionValues& v) {
  bool game = valueOf(v, "game") == "1";
  bool repair = valueOf(v, "repair") == "1";
  if (!game) nb_.remoteState->editAppSet([](std::string& set) { set.clear(); });
  app_.messageTasks().spawn(
      [&app = app_, state = nb_.remoteState, repair, game] { remoteOpen(app, *state, repair, game); });
  return std::string();
}

result<std::string> remoteUI::uiRemoteDisconnect(const actionValues&) {
  nb_.remoteState->editAppSet([](std::string& set) { set.clear(); });
  return std::string();
}

result<std::string> remoteUI::uiRemoteInstall(const actionValues&) {
  if (!nb_.remoteState->busy(true)) return fail("Another operation is in progress");
  app_.messageTasks().spawn([state = nb_.remoteState] {
    state->setMsg("Downloading Moonlight");
    state->setMsg(std::string("Couldn’t install Moonlight: ") + notSupported);
    state->busy(false);
  });
  return std::string();
}

result<std::string> remoteUI::uiDeviceName(const actionValues& v) {
  std::string name(trimSpace(valueOf(v, "name")));
  if (name.empty() || codePoints(name) > 40 || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail("The name must be 1–40 characters");
  std::string old;
  auto saved = app_.updateConfig([&](Config& c) {
    old = c.deviceName;
    c.deviceName = name;
  });
  if (!saved) {
    // Not stored: the Mac keeps being told the name that is.
    app_.amendConfig([&](Config& c) {
      if (c.deviceName == name) c.deviceName = old;
    });
    return fail(saved.error());
  }
  return std::string();
}

result<std::string> remoteUI::uiRemoteSettings(const actionValues& v) {
  auto given = [&](const char* k) { return v.find(k) != v.end(); };
  Config old;
  auto saved = app_.updateConfig([&](Config& c) {
    old = c;
    if (given("clip")) c.clipSync = valueOf(v, "clip") == "1";
    if (given("quality")) {
      std::string q = valueOf(v, "quality");
      if (q.empty() || q == "max" || q == "high" || q == "balanced" || q == "low") c.remoteQuality = q;
    }
    if (given("fps")) {
      std::string f = valueOf(v, "fps");
      if (f == "0" || f == "60" || f == "120") c.remoteFps = std::stoi(f);
    }
    if (given("pcScreen")) c.pcScreen = valueOf(v, "pcScreen") == "1";
  });
  if (!saved) {
    // What the panel shows stays what is stored.
    app_.amendConfig([&old](Config& c) {
      c.clipSync = old.clipSync;
      c.remoteQuality = old.remoteQuality;
      c.remoteFps = old.remoteFps;
      c.pcScreen = old.pcScreen;
    });
    return fail(saved.error());
  }
  if (given("pcScreen")) {
    auto r = app_.requestPeer("pcScreen", json{{"on", valueOf(v, "pcScreen")}}, true);
    if (!r && !isQueued(r.error())) return fail(r.error());
  }
  return std::string();
}

// ---- Status.

hostStatus remoteUI::cachedHostState() {
  steadyTime now = app_.clock().now();
  {
    std::lock_guard lk(hostMu_);
    if (host_ && now - hostAt_ < hostStateFor) return *host_;
  }
  // The page polls the status every 2 s; the host is asked at most once
  // per few seconds, and no lock is held while it answers.
  hostStatus s = nb_.systemHost->hostState();
  std::lock_guard lk(hostMu_);
  host_ = s;
  hostAt_ = app_.clock().now();
  return s;
}

json remoteUI::remoteState() {
  bool hostReady = app_.peerHandlers().device->sunshineInstalled();
  bool nativeHost = app_.peerHandlers().stream->streamHostReady();
  bool adminInput = !nb_.systemHost->hostToken().empty();
  hostStatus host;
  if (adminInput) host = cachedHostState();

  json r = json::object();
  const appSnapshot now = app_.snapshot();
  const remoteFeatureState::view shown = nb_.remoteState->read();
  const auto& peer = now.cfg.peer;
  r["hostReady"] = hostReady;
  r["peerHost"] = peer ? peer->remote : false;
  r["peerNative"] = peer ? peer->native : false;
  r["appSet"] = peer ? shown.appSet : std::string();
  r["appLive"] = nullptr;
  r["viewer"] = false;
  r["moonlight"] = false;
  r["canInstall"] = false;
  r["streaming"] = false;
  r["busy"] = shown.busy;
  r["msg"] = shown.msg;
  r["clip"] = now.cfg.clipSync;
  r["quality"] = now.cfg.remoteQuality;
  r["fps"] = now.cfg.remoteFps;
  r["pcScreen"] = now.cfg.pcScreen;
  r["canWake"] = peer ? !peer->macs.empty() : false;
  r["nativeHost"] = nativeHost;
  r["adminInput"] = adminInput;
  if (adminInput) r["hostUp"] = host.reached;
  if (host.reached) r["hostStale"] = !host.current;
  return r;
}

}  // namespace kv
