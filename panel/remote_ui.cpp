#include "panel/remote_ui.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/peerapi.h"
#include "core/sign.h"
#include "panel/devicecontrol.h"
#include "panel/notices.h"

namespace kv {

namespace {

const char* const notReady = "The Mac connection isn’t ready";
const char* const notSupported = "Connecting from this computer isn’t supported";
const char* const spotlightOnMac = "Spotlight shortcuts are available on macOS";

// The posted values as the object the Mac is sent.
json postedObject(const actionValues& v) {
  json j = json::object();
  for (auto& [k, val] : v) j[k] = val;
  return j;
}

// Objects with their keys in alphabetical order, at every depth.
json sortedKeys(const json& v) {
  if (v.is_object()) {
    std::map<std::string, const json*> keys;
    for (auto& [k, val] : v.items()) keys[k] = &val;
    json out = json::object();
    for (auto& [k, val] : keys) out[k] = sortedKeys(*val);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

// The value of key when the reply is an object and the value a text; a
// missing key reads as empty, anything else as nothing.
std::optional<std::string> textField(const std::string& reply, const char* key) {
  auto j = parseJSON(reply);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find(key);
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text field of a reply that need not parse: empty then.
std::string looseField(const std::string& reply, const char* key) { return textField(reply, key).value_or(""); }

bool isPowerAction(const std::string& a) {
  for (const char* ok : {"lock", "agent", "sleep", "restart", "shutdown", "displayon", "displayoff"})
    if (a == ok) return true;
  return false;
}

// Unicode code points of UTF-8 text (the decoder only hands on valid text).
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct macWindow {
  uint32_t id = 0;
  std::string app, title, icon;
};

// {"windows": [{"id", "app", "title", "icon"}]}; nothing when any part is
// not of its type.
std::optional<std::vector<macWindow>> readMacWindows(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto list = j->find("windows");
  if (list == j->end() || list->is_null()) return std::vector<macWindow>{};
  if (!list->is_array()) return std::nullopt;
  std::vector<macWindow> out;
  for (auto& e : *list) {
    if (!e.is_object()) return std::nullopt;
    macWindow w;
    if (auto id = e.find("id"); id != e.end() && !id->is_null()) {
      if (!id->is_number_integer() || id->get<long long>() < 0 ||
          id->get<long long>() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
      w.id = static_cast<uint32_t>(id->get<long long>());
    }
    for (auto [key, field] : {std::pair{"app", &w.app}, std::pair{"title", &w.title}, std::pair{"icon", &w.icon}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::mutex& spotlightMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// ---- The guard and the message.

bool remoteBusy(App& app, bool on) {
  bool taken = true;
  app.change([&](App& a) {
    if (on && a.remoteBusyFlag) taken = false;
    else a.remoteBusyFlag = on;
  });
  return taken;
}

void setRemoteMsg(App& app, const std::string& text) {
  app.change([&text](App& a) { a.remoteMsg = text; });
}

void remoteOpen(App& app, bool /*repair: nothing to repair on this PC*/, bool game) {
  if (!remoteBusy(app, true)) return;
  const appSnapshot now = app.snapshot();
  if (now.addr.empty() || now.mode == "offline")
    setRemoteMsg(app, "The other computer is offline. If it’s asleep, click \"Wake\" first.");
  else if (game)
    setRemoteMsg(app, "The Kelvara game viewer isn’t available.");
  else
    setRemoteMsg(app, "Install Moonlight first.");
  remoteBusy(app, false);
}

bool macConnectionReady(const appSnapshot& app) {
  return app.cfg.peer && app.cfg.peer->os == "darwin" && !app.addr.empty() && !app.oneWay;
}

json spotlightProgressJSON() {
  static const spotlightProgress progress;  // nothing on this PC writes it
  std::lock_guard lk(spotlightMu());
  json j = json::object();
  j["running"] = progress.running;
  j["done"] = progress.done;
  j["total"] = progress.total;
  j["skipped"] = progress.skipped;
  putOmitEmpty(j, "error", progress.error);
  return j;
}

// ---- Icons.

iconCache::iconCache(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::optional<std::string> iconCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

void iconCache::put(const std::string& key, std::string png) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = byKey_.insert_or_assign(key, std::move(png));
  if (!fresh) return;
  order_.push_back(key);
  while (order_.size() > limit_) {
    byKey_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t iconCache::size() const {
  std::lock_guard lk(mu_);
  return byKey_.size();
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
  post("/api/remote/app", [this](const actionValues& v) { return uiRemoteApp(app_, nb_.apps, v); });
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
  const std::string key = app_.snapshot().cfg.pairKey;
  auto opened = unseal(key, getString(*j, "value"));
  if (!opened) return fail("Couldn’t verify resource info");
  return std::move(*opened);
}

result<std::string> remoteUI::uiAppAction(const actionValues& v) {
  std::string exe = asciiLower(valueOf(v, "exe"));
  std::string action = valueOf(v, "action");
  if (action == "tray") {
    startRemoteApp(app_, nb_.apps, trayApp);
    return std::string();
  }
  auto reply = app_.requestPeer("appAction", json{{"exe", exe}, {"action", action}}, false);
  if (!reply) return fail(reply.error());
  std::string msg = looseField(*reply, "msg");
  if (action == "reveal") {
    openOnMac(app_, nb_.apps, "explorer.exe");
    return std::string();
  }
  if (action == "kill" || action == "close") app_.change([&exe](App& a) { a.appSet = appSetWithout(a.appSet, exe); });
  return msg;
}

result<std::string> remoteUI::uiTrayOpen(const actionValues& v) {
  auto reply = app_.requestPeer("trayOpen", json{{"exe", valueOf(v, "exe")}}, false);
  if (!reply) return fail(reply.error());
  std::string exe = looseField(*reply, "exe");
  if (!exe.empty()) openOnMac(app_, nb_.apps, asciiLower(exe));
  return std::string();
}

result<std::string> remoteUI::uiNotices(const actionValues&) { return noticeList(app_); }

result<std::string> remoteUI::uiNoticesPending(const actionValues&) {
  return dumpJSON(json(notices_->pendingNotices()));
}

result<std::string> remoteUI::uiSpotlight(const actionValues& v) {
  auto reply = app_.requestPeer("startapps", json::object(), true);
  if (!reply) return fail(reply.error());
  auto j = parseJSON(*reply);
  if (!j) return fail(j.error());
  if (!j->is_array() && !j->is_null()) return fail("json: cannot unmarshal the Start-menu list");
  std::string id = valueOf(v, "id");
  if (j->is_array())
    for (auto& e : *j)
      if (e.is_object() && getString(e, "id") == id) return fail(spotlightOnMac);
  return fail("The app wasn’t found in the Windows Start menu");
}

result<std::string> remoteUI::uiStartApps(const actionValues&) {
  auto reply = app_.requestPeer("startapps", json::object(), true);
  if (!reply) return fail("Couldn’t get the list");
  return std::string(trimSpace(*reply));
}

result<std::string> remoteUI::uiLaunch(const actionValues& v) {
  std::string id = valueOf(v, "id");
  auto reply = app_.requestPeer("launch", json{{"id", id}}, false);
  if (!reply) return fail("Couldn’t start");
  std::string exe = asciiLower(looseField(*reply, "exe"));
  if (exe.empty()) return std::string("Started, but its window hasn’t appeared yet");
  nb_.apps->rememberAppLabel(exe, valueOf(v, "name"), true);
  noteRecent(exe, id, app_.svc.clock->unixSeconds(), appLabelsOf(*nb_.apps));
  openOnMac(app_, nb_.apps, exe);
  return std::string();
}

result<std::string> remoteUI::uiApps(const actionValues&) {
  auto reply = app_.requestPeer("apps", json::object(), true);
  if (!reply) return fail("Couldn’t get the list");
  auto j = parseJSON(*reply);
  bool list = j && (j->is_null() || (j->is_array() && std::all_of(j->begin(), j->end(), [](const json& e) {
                                       return e.is_object();
                                     })));
  if (!list) return std::string(trimSpace(*reply));
  json out = j->is_null() ? json(nullptr) : json::array();
  if (j->is_array())
    for (auto& e : *j) {
      json obj = e;
      auto ex = obj.find("exe");
      std::string exe = ex != obj.end() && ex->is_string() ? ex->get<std::string>() : std::string();
      auto nm = obj.find("name");
      if (nm != obj.end() && nm->is_string() && !nm->get<std::string>().empty())
        nb_.apps->rememberAppLabel(exe, nm->get<std::string>(), false);
      obj["label"] = plainAppLabel(canonicalRemoteApp(exe), appLabelsOf(*nb_.apps));
      out.push_back(sortedKeys(obj));
    }
  return dumpJSON(out);
}

result<std::string> remoteUI::uiDoctor(const actionValues&) {
  auto checks = nb_.upkeep->runDoctor();
  if (!checks) return fail(checks.error());
  return dumpJSON(*checks);
}

result<std::string> remoteUI::uiRecent(const actionValues&) {
  std::lock_guard lk(recentMu());
  auto list = loadRecent();
  if (list.empty()) return std::string("null");
  json arr = json::array();
  for (auto& r : list) arr.push_back(r);
  return dumpJSON(arr);
}

result<std::string> remoteUI::uiAppIcon(const actionValues& v) {
  std::string exe = valueOf(v, "exe"), id = valueOf(v, "id");
  std::string key = exe + "|" + id;
  if (auto hit = icons_.get(key)) return std::move(*hit);
  auto reply = app_.requestPeer("icon", json{{"exe", exe}, {"id", id}}, true);
  if (!reply) return fail(reply.error());
  // An app without an icon is remembered too, so the page does not ask again.
  std::string png = looseField(*reply, "png");
  icons_.put(key, png);
  return png;
}

result<std::string> remoteUI::sealedFromMac(const std::string& kind, const valuesFor& values, const char* field,
                                            const char* readErr, const char* verifyErr) {
  const appSnapshot now = app_.snapshot();
  if (!macConnectionReady(now)) return fail(notReady);
  const std::string& key = now.cfg.pairKey;
  auto reply = app_.requestPeer(kind, values(key), true);
  if (!reply) return fail(reply.error());
  auto sealed = textField(*reply, field);
  if (!sealed) return fail(readErr);
  auto opened = unseal(key, *sealed);
  if (!opened) return fail(verifyErr);
  return std::move(*opened);
}

result<std::string> remoteUI::uiMacWindows(const actionValues&) {
  return sealedFromMac("macWindowCatalog", [](const std::string&) { return json::object(); }, "catalog",
                       "Couldn’t read the Mac window list", "Couldn’t verify the Mac window list");
}

result<std::string> remoteUI::uiMacApps(const actionValues& v) {
  json values{{"full", valueOf(v, "full") == "1" ? "1" : "0"}};
  return sealedFromMac("macApps", [&](const std::string&) { return values; }, "apps",
                       "Couldn’t read the Mac app list", "Couldn’t verify the Mac app list");
}

result<std::string> remoteUI::uiMacAppOpen(const actionValues& v) {
  std::string path = valueOf(v, "path");
  auto opened = sealedFromMac(
      "macAppOpen", [&](const std::string& key) { return json{{"path", seal(key, path)}}; }, "windows",
      "Couldn’t read the Mac's answer", "Couldn’t verify the Mac's answer");
  if (!opened) return fail(opened.error());
  auto windows = readMacWindows(*opened);
  if (!windows || windows->empty()) return fail("The app opened on the Mac, but no window showed yet");
  int shown = 0;
  for (auto& w : *windows) {
    auto r = nb_.macViewer->openMacWindow(std::to_string(w.id), w.title.empty() ? w.app : w.title, w.app, w.icon);
    if (r || r.error().msg.find("already open") != std::string::npos) shown++;
  }
  if (shown == 0) return fail("Couldn’t show the app’s window");
  return std::to_string(shown);
}

result<std::string> remoteUI::uiMacWindowOpen(const actionValues& v) {
  auto r = nb_.macViewer->openMacWindow(valueOf(v, "id"), valueOf(v, "title"), valueOf(v, "app"),
                                          valueOf(v, "icon"));
  if (!r) return fail(r.error());
  return std::string();
}

result<std::string> remoteUI::uiRemoteCenter(const actionValues& v) {
  startRemoteApp(app_, nb_.apps, valueOf(v, "panel") == "notices" ? noticesApp : trayApp);
  return std::string();
}

result<std::string> remoteUI::uiRemoteConnect(const actionValues& v) {
  bool game = valueOf(v, "game") == "1";
  bool repair = valueOf(v, "repair") == "1";
  if (!game) app_.change([](App& a) { a.appSet.clear(); });
  app_.msgTasks.spawn([&app = app_, repair, game] { remoteOpen(app, repair, game); });
  return std::string();
}

result<std::string> remoteUI::uiRemoteDisconnect(const actionValues&) {
  app_.change([](App& a) { a.appSet.clear(); });
  return std::string();
}

result<std::string> remoteUI::uiRemoteInstall(const actionValues&) {
  if (!remoteBusy(app_, true)) return fail("Another operation is in progress");
  app_.msgTasks.spawn([&app = app_] {
    setRemoteMsg(app, "Downloading Moonlight");
    setRemoteMsg(app, std::string("Couldn’t install Moonlight: ") + notSupported);
    remoteBusy(app, false);
  });
  return std::string();
}

result<std::string> remoteUI::uiRemotePower(const actionValues& v) {
  std::string action = valueOf(v, "action");
  if (!isPowerAction(action)) return fail("Unknown action");
  auto r = app_.requestPeer("power", json{{"action", action}}, true);
  if (!r && isQueued(r.error())) return std::string("The command will be sent in a few seconds");
  if (!r) return fail(r.error());
  return std::string("Command sent");
}

result<std::string> remoteUI::uiRemoteWake(const actionValues&) {
  std::vector<std::string> macs;
  if (auto peer = app_.snapshot().cfg.peer) macs = peer->macs;
  if (auto r = nb_.host->wakePeer(macs); !r) return fail(r.error());
  app_.wake();  // look for the waking Mac at once
  return std::string("Wake signal sent. It may take half a minute to start up.");
}

result<std::string> remoteUI::uiRemoteAdmin(const actionValues& v) {
  return valueOf(v, "on") == "0" ? nb_.systemHost->disableAdminInput() : nb_.systemHost->enableAdminInput();
}

result<std::string> remoteUI::uiDeviceName(const actionValues& v) {
  std::string name(trimSpace(valueOf(v, "name")));
  if (name.empty() || codePoints(name) > 40 || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail("The name must be 1–40 characters");
  std::string old;
  auto saved = app_.updateConfig([&](App& a) {
    old = a.cfg.deviceName;
    a.cfg.deviceName = name;
  });
  if (!saved) {
    // Not stored: the Mac keeps being told the name that is.
    app_.change([&](App& a) {
      if (a.cfg.deviceName == name) a.cfg.deviceName = old;
    });
    return fail(saved.error());
  }
  return std::string();
}

result<std::string> remoteUI::uiRemoteSettings(const actionValues& v) {
  auto given = [&](const char* k) { return v.find(k) != v.end(); };
  Config old;
  auto saved = app_.updateConfig([&](App& a) {
    Config& c = a.cfg;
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
    app_.change([&old](App& a) {
      a.cfg.clipSync = old.clipSync;
      a.cfg.remoteQuality = old.remoteQuality;
      a.cfg.remoteFps = old.remoteFps;
      a.cfg.pcScreen = old.pcScreen;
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
  steadyTime now = app_.svc.clock->now();
  {
    std::lock_guard lk(hostMu_);
    if (host_ && now - hostAt_ < hostStateFor) return *host_;
  }
  // The page polls the status every 2 s; the host is asked at most once
  // per few seconds, and no lock is held while it answers.
  hostStatus s = nb_.systemHost->hostState();
  std::lock_guard lk(hostMu_);
  host_ = s;
  hostAt_ = app_.svc.clock->now();
  return s;
}

json remoteUI::remoteState() {
  bool hostReady = app_.handlers.device->sunshineInstalled();
  bool nativeHost = app_.handlers.stream->streamHostReady();
  bool adminInput = !nb_.systemHost->hostToken().empty();
  hostStatus host;
  if (adminInput) host = cachedHostState();

  json r = json::object();
  const appSnapshot now = app_.snapshot();
  const auto& peer = now.cfg.peer;
  r["hostReady"] = hostReady;
  r["peerHost"] = peer ? peer->remote : false;
  r["peerNative"] = peer ? peer->native : false;
  r["appSet"] = peer ? now.appSet : std::string();
  r["appLive"] = nullptr;
  r["viewer"] = false;
  r["moonlight"] = false;
  r["canInstall"] = false;
  r["streaming"] = false;
  r["busy"] = now.remoteBusy;
  r["msg"] = now.remoteMsg;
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
