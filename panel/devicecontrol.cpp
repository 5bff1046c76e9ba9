#include "panel/devicecontrol.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/delayed_tasks.h"
#include "base/env.h"
#include "base/files.h"
#include "base/https_client.h"
#include "base/keepawake.h"
#include "base/net.h"
#include "base/protect.h"
#include "base/selfexe.h"
#include "core/config.h"
#include "panel/notices.h"
#include "panel/startup_entries.h"

namespace kv {

// ---- Hardware addresses and Wake-on-LAN.

std::optional<std::string> parseMAC(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && text[i * 3 - 1] != sep) return std::nullopt;
    auto byte = hexDecode(text.substr(i * 3, 2));
    if (!byte) return std::nullopt;
    out += *byte;
  }
  return out;
}

std::string macText(std::string_view hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i) out += ':';
    out += hexEncode(hw.substr(i, 1));
  }
  return out;
}

std::string magicPacket(std::string_view hw) {
  std::string p(6, '\xff');
  for (int i = 0; i < 16; i++) p.append(hw);
  return p;
}

namespace {

std::optional<uint32_t> ipv4Of(const std::string& ip) { return parseIPv4(unmapIPv4(ip)); }

}  // namespace

std::vector<std::string> localMACsOf(const std::vector<netInterface>& ifs) {
  std::vector<std::string> out;
  for (auto& i : ifs) {
    if (i.loopback || i.hw.size() != 6) continue;
    bool lan = std::any_of(i.addrs.begin(), i.addrs.end(), [](const ifAddr& a) {
      auto v4 = ipv4Of(a.ip);
      return v4 && privateIPv4(*v4);
    });
    if (!lan) continue;
    std::string t = macText(i.hw);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> localMACs() { return localMACsOf(listInterfaces()); }

std::vector<wakeRoute> wakeRoutes(const std::vector<netInterface>& ifs) {
  std::vector<wakeRoute> out;
  for (auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (auto& a : i.addrs) {
      // Only real IPv4 addresses carry a 4-byte mask; mapped ones are IPv6.
      auto v4 = parseIPv4(a.ip);
      if (!v4 || !privateIPv4(*v4)) continue;
      out.push_back({formatIPv4(*v4), formatIPv4(*subnetBroadcast(*v4, std::clamp(a.prefix, 0, 32)))});
    }
  }
  return out;
}

int sendBroadcastUDP(const std::string& local, const std::string& broadcast, uint16_t port, std::string_view packet,
                     int times) {
  boost::system::error_code ec;
  asio::io_context ioc;
  udp::socket sock(ioc);
  auto from = asio::ip::make_address_v4(local, ec);
  if (ec) return -1;
  auto to = asio::ip::make_address_v4(broadcast, ec);
  if (ec) return -1;
  sock.open(udp::v4(), ec);
  if (ec) return -1;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  sock.bind(udp::endpoint(from, 0), ec);
  if (ec) return -1;
  sock.connect(udp::endpoint(to, port), ec);
  if (ec) return -1;
  int ok = 0;
  for (int i = 0; i < times; i++) {
    sock.send(asio::buffer(packet.data(), packet.size()), 0, ec);
    if (!ec) ok++;
  }
  return ok;
}

result<void> wakePeerWith(const std::vector<std::string>& macs, const std::vector<netInterface>& ifs,
                          const udpBroadcaster& send) {
  if (macs.empty())
    return fail("The other computer’s network adapter address isn’t known yet (it needs to be seen online once)");
  auto routes = wakeRoutes(ifs);
  int written = 0;
  for (auto& text : macs) {
    auto hw = parseMAC(text);
    if (!hw) continue;
    std::string packet = magicPacket(*hw);
    for (auto& r : routes)
      for (uint16_t port : {uint16_t(9), uint16_t(7)})
        written += std::max(0, send(r.local, r.broadcast, port, packet, 3));
  }
  if (written == 0) return fail("Couldn’t send the wake packet");
  return {};
}

result<void> wakePeer(const std::vector<std::string>& macs) {
  return wakePeerWith(macs, listInterfaces(), sendBroadcastUDP);
}

// ---- Power actions.

powerHooks commonPowerHooks() {
  powerHooks h;
  h.startDetached = [](const detachedSpec& s) { return startDetached(s); };
  h.run = [](const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); };
  h.keepAwake = [](bool on) { keepAwake(on); };
  // Shared by every copy of the hooks; the last copy to go cancels the
  // delays still running and waits for the actions under way.
  auto later = std::make_shared<delayedTasks>();
  h.later = [later](std::chrono::milliseconds d, std::function<void()> fn) { later->after(d, std::move(fn)); };
  h.selfExe = [] { return selfExecutable(); };
  h.hasCurrentStream = [] { return false; };
  h.windowModeSessions = [] { return 0; };
  h.streamDisplay = [] { return std::tuple<int, int, int>{0, 0, 0}; };
  h.setPCDisplayOff = [](bool) {};
  h.enterVirtualDisplay = [](int, int, int) {};
  h.enterMirror = [] {};
  h.removeLocalDisplayMarker = [] {};
  return h;
}

result<detachedSpec> agentRelaunchSpec(const std::filesystem::path& self) {
  std::string file = self.filename().string();
  std::string folder = self.parent_path().string();
  // cmd reads its line with its own rules (%, &, ^ and quotes all mean
  // something), so only a file name made of plain characters goes into it.
  bool plain = !file.empty() && std::all_of(file.begin(), file.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
  if (!plain || folder.empty()) return fail("Can’t restart Kelvara from " + self.string());
  detachedSpec s;
  s.exe = system32Path("cmd.exe");
  s.rawArgs = "/d /c \"ping -n 3 127.0.0.1 >nul & start \"\" \"" + file + "\" --background\"";
  s.dir = folder;
  s.hidden = true;
  return s;
}

namespace {

result<void> runShutdown(const powerHooks& h, std::vector<std::string> args) {
  processSpec p;
  p.exe = system32Path("shutdown.exe");
  p.args = std::move(args);
  auto out = h.run(p, std::chrono::seconds(30));
  if (!out) return fail(out.error());
  if (out->timedOut) return fail("shutdown: timed out");
  if (out->exitCode != 0) return fail("shutdown: exit status " + std::to_string(out->exitCode));
  return {};
}

}  // namespace

result<void> powerAction(const std::string& action, const powerHooks& h) {
  using namespace std::chrono_literals;
  if (action == "lock") return h.lockWorkStation();
  if (action == "agent") {
    auto spec = agentRelaunchSpec(h.selfExe());
    if (!spec) return fail(spec.error());
    if (auto r = h.startDetached(*spec); !r) return r;
    auto exitFn = h.exitProcess;
    h.later(700ms, [exitFn] { exitFn(0); });
    return {};
  }
  if (action == "sleep") {
    auto keep = h.keepAwake;
    auto suspend = h.suspend;
    h.later(1500ms, [keep, suspend] {
      keep(false);
      suspend();
    });
    return {};
  }
  if (action == "restart") return runShutdown(h, {"/r", "/t", "5", "/c", "Kelvara: restarted from the Mac"});
  if (action == "shutdown") return runShutdown(h, {"/s", "/t", "5", "/c", "Kelvara: shut down from the Mac"});
  if (action == "displayoff") {
    h.removeLocalDisplayMarker();
    if (h.hasCurrentStream()) {
      h.setPCDisplayOff(true);
      auto [w, hgt, fps] = h.streamDisplay();
      if (w > 0 && hgt > 0) {
        auto enter = h.enterVirtualDisplay;
        h.later(0ms, [enter, w, hgt, fps] { enter(w, hgt, fps); });
      }
    } else {
      h.monitorOff();
    }
    return {};
  }
  if (action == "displayon") {
    h.setPCDisplayOff(false);
    if (!h.hasCurrentStream()) {
      h.nudgeMouse();
    } else if (h.windowModeSessions() <= 0) {
      auto mirror = h.enterMirror;
      h.later(0ms, [mirror] { mirror(); });
    }
    return {};
  }
  return fail("Unknown action");
}

// ---- Sunshine.

std::filesystem::path sunshineExe() {
  std::string pf = envOr("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files";
  return std::filesystem::path(pf) / "Sunshine" / "sunshine.exe";
}

std::filesystem::path sunshineCertPath(const std::filesystem::path& exe) {
  auto configDir = exe.parent_path() / "config";
  std::filesystem::path cert = configDir / "credentials" / "cacert.pem";
  auto conf = readFile(configDir / "sunshine.conf", 1 << 20);
  if (!conf) return cert;
  // "cert = path" lines; a relative path is under the config folder.
  size_t pos = 0;
  while (pos < conf->size()) {
    size_t end = conf->find('\n', pos);
    if (end == std::string::npos) end = conf->size();
    std::string line = conf->substr(pos, end - pos);
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const char* ws = " \t\r";
      s.erase(0, s.find_first_not_of(ws));
      s.erase(s.find_last_not_of(ws) + 1);
      return s;
    };
    if (trim(line.substr(0, eq)) != "cert") continue;
    std::filesystem::path p = trim(line.substr(eq + 1));
    if (p.empty()) continue;
    cert = p.is_absolute() ? p : configDir / p;
  }
  return cert;
}

std::filesystem::path sunshineCredPath() { return configDir() / "sunshine-cred.bin"; }

sunshineTransport sunshineHTTPS(std::string host, uint16_t port, std::filesystem::path certFile,
                                std::function<bool()> ownerCheck) {
  return [host, port, certFile, ownerCheck](const std::string& method, const std::string& path,
                                            const std::optional<json>& body, const std::string& user,
                                            const std::string& pass) {
    sunshineReply out;
    // Read afresh for every call: Sunshine makes a new certificate when
    // its old one goes missing.
    auto pem = readFile(certFile, 1 << 20);
    std::vector<std::string> pinned = pem ? pemCertificates(*pem) : std::vector<std::string>{};
    httpsRequest r;
    r.method = method;
    r.host = host;
    r.port = port;
    r.target = path;
    r.timeout = std::chrono::seconds(15);
    r.maxReply = 1 << 20;
    if (body) {
      r.body = dumpJSON(*body);
      r.headers.set("Content-Type", "application/json");
    }
    if (!user.empty()) r.headers.set("Authorization", "Basic " + base64Encode(user + ":" + pass));
    r.acceptCert = [&](std::string_view der) {
      if (pinned.empty()) return ownerCheck && ownerCheck();
      return std::any_of(pinned.begin(), pinned.end(), [&](const std::string& p) { return constantTimeEqual(p, der); });
    };
    auto o = httpsDo(r);
    out.sent = o.sent;
    out.untrusted = o.refused;
    if (!o.reply) {
      out.err = o.reply.error();
      return out;
    }
    out.status = o.reply->status;
    out.body = std::move(o.reply->body);
    return out;
  };
}

std::string sunshinePassword() { return "Kv7-" + randHex(12); }

sunshineAdmin::sunshineAdmin(deps d) : d_(std::move(d)) {
  if (!d_.newPassword) d_.newPassword = sunshinePassword;
}

bool sunshineAdmin::installed() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(d_.exe, ec);
}

std::pair<std::string, std::string> sunshineAdmin::creds() const {
  auto text = loadProtected(d_.credFile);
  if (!text) return {};
  auto nl = text->find('\n');
  if (nl == std::string::npos) return {*text, ""};
  return {text->substr(0, nl), text->substr(nl + 1)};
}

namespace {

const char* const notRunning = "Sunshine isn’t running";
const char* const notOurs = "The program answering on Sunshine’s port isn’t this computer’s Sunshine";

bool statusTrue(const sunshineReply& r) {
  if (r.status != 200) return false;
  auto j = parseJSON(r.body);
  return j && j->is_object() && j->contains("status") && (*j)["status"] == true;
}

}  // namespace

result<void> sunshineAdmin::ensure() {
  if (!installed()) return fail("Sunshine isn’t installed on this computer");
  auto [user, pass] = creds();
  if (!user.empty()) {
    auto r = d_.call("GET", "/api/config", std::nullopt, user, pass);
    if (r.untrusted) return fail(notOurs);
    if (r.status == 0) return fail(notRunning);
    if (r.status == 200) return {};
    return fail("Sunshine’s admin password has changed, so Kelvara can’t manage it");
  }
  std::string pw = d_.newPassword();
  // Kept before Sunshine is asked to take it: a password Sunshine took but
  // we failed to keep would lock the user out of their own Sunshine.
  if (auto s = saveProtected(d_.credFile, "tesmora\n" + pw); !s) return fail(s.error());
  auto forget = [&] { (void)saveProtected(d_.credFile, ""); };
  json body = {{"newUsername", "tesmora"}, {"newPassword", pw}, {"confirmNewPassword", pw}};
  auto r = d_.call("POST", "/api/password", body, "", "");
  if (r.untrusted) {
    forget();
    return fail(notOurs);
  }
  if (r.status == 0) {
    // A request that may have arrived keeps its password; one that never
    // left is forgotten so the next try starts clean.
    if (!r.sent) forget();
    return fail(notRunning);
  }
  if (!statusTrue(r)) {
    forget();
    return fail("Sunshine already has a different admin password, so Kelvara can’t manage it");
  }
  d_.sleep(std::chrono::seconds(1));
  return {};
}

result<void> sunshineAdmin::pin(const std::string& pin, const std::string& name) {
  auto [user, pass] = creds();
  auto deadline = d_.now() + std::chrono::seconds(60);
  while (d_.now() < deadline) {
    auto r = d_.call("GET", "/api/pin", std::nullopt, user, pass);
    if (r.untrusted) return fail(notOurs);
    if (r.status == 200) {
      auto j = parseJSON(r.body);
      if (j && j->is_object() && j->contains("pairings") && (*j)["pairings"].is_array() && !(*j)["pairings"].empty()) {
        auto& list = (*j)["pairings"];
        // With two devices waiting the PIN could pair the wrong one.
        if (list.size() > 1)
          return fail("More than one device is waiting to pair with Sunshine, so Kelvara can’t tell which is the Mac");
        json id = list.back().is_object() && list.back().contains("id") ? list.back()["id"] : json();
        json body = {{"pairing_id", id}, {"pin", pin}, {"name", name.empty() ? std::string("Kelvara") : name}};
        auto p = d_.call("POST", "/api/pin", body, user, pass);
        if (p.untrusted) return fail(notOurs);
        if (statusTrue(p)) return {};
        return fail("Sunshine didn’t accept the PIN (HTTP " + std::to_string(p.status) + ")");
      }
    }
    d_.sleep(std::chrono::seconds(1));
  }
  return fail("The pairing request didn’t reach Sunshine");
}

sunshineAdmin& systemSunshine() {
  static sunshineAdmin s([] {
    sunshineAdmin::deps d;
    d.exe = sunshineExe();
    d.credFile = sunshineCredPath();
    d.call = sunshineHTTPS("localhost", 47990, sunshineCertPath(d.exe),
                           [exe = d.exe] { return listenerIsProgram(47990, exe); });
    d.now = [] { return std::chrono::steady_clock::now(); };
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    return d;
  }());
  return s;
}

// ---- Virtual display.

bool virtualDisplayReady(const std::filesystem::path& settings) {
  auto text = readFile(settings, 4 << 20);
  return text && text->find("<height>1600</height>") != std::string::npos;
}

// ---- The device-status answers.

namespace {

class deviceStatus final : public deviceService {
 public:
  explicit deviceStatus(deviceStatusDeps d) : d_(std::move(d)) {
    if (!d_.power.run) d_.power = systemPowerHooks();
    if (!d_.sunshine) d_.sunshine = &systemSunshine();
    metrics_ = systemMetrics();
    gpuCounters_ = systemGPUCounters();
    closer_ = systemAppCloser(d_.windows);
    speaker_ = systemSpeaker();
    startup_ = systemStartup([aw = d_.appWindows](const std::string& exe) -> std::string {
      if (!aw) return "";
      std::string path = aw->anyProcessPath(exe);
      return path.empty() ? "" : aw->exeDescription(path);
    });
    services_ = systemServices();
    gpu_ = std::make_unique<gpuSampler>(gpuSampler::deps{
        [] {
          return findNvidiaSMI([](const std::string& p) {
            std::error_code ec;
            return std::filesystem::is_regular_file(p, ec);
          });
        },
        [](const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); }, &systemClock()});
    resourceSampler::deps sd;
    sd.metrics = metrics_.get();
    sd.gpu = [this] { return gpu_->sample(); };
    sd.gpuByProcess = [this]() -> std::optional<std::map<int32_t, double>> {
      auto v = gpuCounters_->collect();
      if (!v) return std::nullopt;
      return gpuLoadByProcess(*v);
    };
    sd.closableApps = [this] { return closableDeviceApps(closer_->windows(), closer_->selfPid()); };
    sd.audio = [this] { return kv::controlDeviceAudio("", speaker_); };
    sampler_ = std::make_unique<resourceSampler>(std::move(sd));
  }

  result<void> powerAction(const std::string& action) override { return kv::powerAction(action, d_.power); }
  result<void> sunshineEnsure() override { return d_.sunshine->ensure(); }
  result<void> sunshinePin(const std::string& pin, const std::string& name) override {
    return d_.sunshine->pin(pin, name);
  }
  bool sunshineInstalled() override { return d_.sunshine->installed(); }
  bool virtualDisplayReady() override { return kv::virtualDisplayReady(); }
  std::vector<std::string> localMACs() override { return kv::localMACs(); }
  std::string currentUserShort() override { return d_.currentUser ? d_.currentUser() : ""; }

  result<json> readNotices(long long since, int max) override {
    startAppList apps;
    bool asked = false;
    auto name = [&](const std::string& id) {
      // The Start-menu list is read once per answer, and only when needed.
      if (!asked && d_.appWindows) {
        asked = true;
        if (auto list = d_.appWindows->startApps(); list && list->is_array())
          for (auto& a : *list) apps.emplace_back(getString(a, "name"), getString(a, "id"));
      }
      return noticeAppName(id, apps);
    };
    auto list = kv::readNotices(since, max, name);
    if (!list) return fail(list.error());
    return json(*list);
  }

  result<json> sampleDeviceResources() override { return json(sampler_->sample()); }

  result<json> controlDeviceAudio(const std::string& action) override {
    auto a = kv::controlDeviceAudio(action, speaker_);
    if (!a) return fail(a.error());
    sampler_->replaceAudio(*a);
    return json(*a);
  }

  result<void> closeDeviceApplication(const std::string& pid, const std::string& birth) override {
    return kv::closeDeviceApplication(*closer_, pid, birth);
  }

  result<json> startupEntries() override { return json(kv::startupEntries(*startup_)); }
  result<void> setStartup(const std::string& name, const std::string& source, bool on) override {
    return kv::setStartup(*startup_, name, source, on);
  }
  result<json> serviceEntries() override {
    auto list = kv::serviceEntries(*services_);
    if (!list) return fail(list.error());
    return json(*list);
  }
  result<void> openServicesApp() override { return kv::openServicesApp(*services_); }

 private:
  deviceStatusDeps d_;
  std::unique_ptr<metricsSource> metrics_;
  std::unique_ptr<gpuCounterSource> gpuCounters_;
  std::unique_ptr<appCloser> closer_;
  speakerOpener speaker_;
  std::unique_ptr<startupSystem> startup_;
  std::unique_ptr<serviceSystem> services_;
  std::unique_ptr<gpuSampler> gpu_;
  std::unique_ptr<resourceSampler> sampler_;
};

}  // namespace

std::shared_ptr<deviceService> newDeviceStatus(deviceStatusDeps deps) {
  return std::make_shared<deviceStatus>(std::move(deps));
}

}  // namespace kv
