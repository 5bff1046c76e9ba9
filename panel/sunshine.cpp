// The stream host (Sunshine): where it lives, its credentials and its admin interface.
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

result<void> sunshineNotBuilt::ensure() { return deviceServiceNotBuilt().sunshineEnsure(); }

result<void> sunshineNotBuilt::pin(const std::string& pin, const std::string& name) {
  return deviceServiceNotBuilt().sunshinePin(pin, name);
}

sunshineAdmin::sunshineAdmin(std::filesystem::path exe, std::filesystem::path credFile, sunshineTransport call,
                             Clock& clock, std::function<std::string()> newPassword)
    : exe_(std::move(exe)),
      credFile_(std::move(credFile)),
      call_(std::move(call)),
      clock_(clock),
      newPassword_(std::move(newPassword)) {}

bool sunshineAdmin::installed() {
  std::error_code ec;
  return std::filesystem::is_regular_file(exe_, ec);
}

std::pair<std::string, std::string> sunshineAdmin::creds() const {
  auto text = loadProtected(credFile_);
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
    auto r = call_("GET", "/api/config", std::nullopt, user, pass);
    if (r.untrusted) return fail(notOurs);
    if (r.status == 0) return fail(notRunning);
    if (r.status == 200) return {};
    return fail("Sunshine’s admin password has changed, so Kelvara can’t manage it");
  }
  std::string pw = newPassword_();
  // Kept before Sunshine is asked to take it: a password Sunshine took but
  // we failed to keep would lock the user out of their own Sunshine.
  if (auto s = saveProtected(credFile_, "tesmora\n" + pw); !s) return fail(s.error());
  auto forget = [&] { (void)saveProtected(credFile_, ""); };
  json body = {{"newUsername", "tesmora"}, {"newPassword", pw}, {"confirmNewPassword", pw}};
  auto r = call_("POST", "/api/password", body, "", "");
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
  clock_.sleepFor(std::chrono::seconds(1));
  return {};
}

result<void> sunshineAdmin::pin(const std::string& pin, const std::string& name) {
  auto [user, pass] = creds();
  auto deadline = clock_.now() + std::chrono::seconds(60);
  while (clock_.now() < deadline) {
    auto r = call_("GET", "/api/pin", std::nullopt, user, pass);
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
        auto p = call_("POST", "/api/pin", body, user, pass);
        if (p.untrusted) return fail(notOurs);
        if (statusTrue(p)) return {};
        return fail("Sunshine didn’t accept the PIN (HTTP " + std::to_string(p.status) + ")");
      }
    }
    clock_.sleepFor(std::chrono::seconds(1));
  }
  return fail("The pairing request didn’t reach Sunshine");
}

std::shared_ptr<sunshineControl> systemSunshine(Clock& clock) {
  auto exe = sunshineExe();
  auto cert = sunshineCertPath(exe);
  return std::make_shared<sunshineAdmin>(
      exe, sunshineCredPath(), sunshineHTTPS("localhost", 47990, cert, [exe] { return listenerIsProgram(47990, exe); }),
      clock);
}

}  // namespace kv
