#include "systemhost/bootkeeper.h"

#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/process.h"
#include "base/sameuser.h"
#include "base/winpath.h"
#include "core/config.h"

namespace kv {

namespace {

using namespace std::chrono_literals;

// Logs a failure of the system when it differs from the last one logged
// in `last`; "" (a success) forgets it.
void logOnce(std::string& last, const std::string& now) {
  if (now == last) return;
  last = now;
  if (!now.empty()) logf("launcher: %s", now.c_str());
}

bool existingFile(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::is_regular_file(st);
}

}  // namespace

std::string encodeAgentInfo(const agentInfo& a) {
  json j = json::object();
  j["exe"] = a.Exe;
  j["home"] = a.Home;
  j["port"] = a.Port;
  return dumpJSON(j);
}

std::optional<agentInfo> decodeAgentInfo(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  agentInfo a;
  readString(*j, "exe", a.Exe);
  readString(*j, "home", a.Home);
  long long port = 0;
  if (readInt(*j, "port", port) && port >= 1 && port <= 65535) a.Port = static_cast<uint16_t>(port);
  if (a.Exe.empty() || a.Home.empty()) return std::nullopt;
  return a;
}

bool validAgentInfo(const std::string& exe, const std::string& home) {
  if (!absolutePath(exe) || !absolutePath(home)) return false;
  for (const auto* s : {&exe, &home}) {
    if (s->find_first_of("\"\r\n") != std::string::npos) return false;
  }
  size_t sep = exe.find_last_of("\\/");
  size_t dot = exe.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
  if (asciiLower(exe.substr(dot)) != ".exe") return false;
  return existingFile(exe) && existingFile(std::filesystem::path(home) / "config.json");
}

bool pathInside(const std::string& base, const std::string& path) { return !base.empty() && winWithin(path, base); }

std::string encodeBase64URL(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

result<std::string> decodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return fail("illegal base64 data: bad length");
  std::string s;
  s.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return fail("illegal base64 data: bad letter");
    s += c;
  }
  while (s.size() % 4) s += '=';
  return base64Decode(s);
}

// ---- The store.

bool agentStore::validUserId(std::string_view id) {
  if (id.empty() || id.size() > 184) return false;
  bool sid = id.starts_with("S-1-");
  if (sid) id.remove_prefix(4);
  // Digit groups, dash-separated in a SID, one group for a uid.
  bool groupStarted = false;
  for (char c : id) {
    if (c == '-' && sid && groupStarted) {
      groupStarted = false;
    } else if (c >= '0' && c <= '9') {
      groupStarted = true;
    } else {
      return false;
    }
  }
  return groupStarted;
}

std::filesystem::path agentStore::agentInfoPath(const std::string& userId) const {
  return dir_ / (validUserId(userId) ? "agent-" + userId + ".json" : std::string("agent.json"));
}

std::optional<agentInfo> agentStore::loadAgentInfo(const std::string& userId) const {
  if (!validUserId(userId)) return std::nullopt;
  auto text = readFile(agentInfoPath(userId), 2 * agentPayloadMax);
  if (!text) return std::nullopt;
  return decodeAgentInfo(*text);
}

std::optional<agentInfo> agentStore::latestAgentInfo() const {
  std::error_code ec;
  std::optional<agentInfo> best;
  std::filesystem::file_time_type bestTime{};
  for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("agent-") || !name.ends_with(".json")) continue;
    std::string id = name.substr(6, name.size() - 11);
    std::error_code tec;
    auto t = std::filesystem::last_write_time(it->path(), tec);
    if (tec || (best && t <= bestTime)) continue;
    if (auto a = loadAgentInfo(id)) {
      best = a;
      bestTime = t;
    }
  }
  return best;
}

bool agentStore::hostSaveAgent(const std::string& payload, const std::string& userId) {
  // A registration nobody can be named for is never kept: the keeper
  // starts programs only for the user who registered them.
  if (!validUserId(userId)) return false;
  auto raw = decodeBase64URL(payload);
  if (!raw || raw->size() > agentPayloadMax) return false;
  auto a = decodeAgentInfo(*raw);
  if (!a || !validAgentInfo(a->Exe, a->Home)) return false;
  if (auto old = loadAgentInfo(userId); old && *old == *a) return true;
  // writeFileAtomic writes path + ".tmp" and renames it over the file.
  if (!writeFileAtomic(agentInfoPath(userId), encodeAgentInfo(*a), 0600)) return false;
  logf("host: per-user program is %s (settings %s)", a->Exe.c_str(), a->Home.c_str());
  return true;
}

std::string loopbackPeerUser(const std::string& remote, const std::string& local) {
  auto r = splitHostPort(remote);
  auto l = splitHostPort(local);
  if (!r || !l) return "";
  return peerUserId(r->first, r->second, l->second);
}

agentSaver agentRegistration(std::shared_ptr<agentStore> store,
                             std::function<std::string(const std::string&, const std::string&)> whoIs) {
  return [store = std::move(store), whoIs = std::move(whoIs)](const std::string& payload, const std::string& remote,
                                                              const std::string& local) {
    return store->hostSaveAgent(payload, whoIs(remote, local));
  };
}

// ---- The keeper.

void bootKeeper::stopSignIn(const std::string& reason) {
  if (!signIn_) return;
  signIn_->terminate(0);
  signIn_->waitExit(2000ms);
  signIn_.reset();
  logf("launcher: sign-in host stopped (%s)", reason.c_str());
}

bool bootKeeper::signInAlive() {
  if (!signIn_) return false;
  if (signIn_->alive()) return true;
  signIn_.reset();
  if (clock_.now() - signInStarted_ >= 20s)
    signInFailures_ = 0;
  else
    signInFailures_++;
  return false;
}

std::chrono::milliseconds bootKeeper::tick(uint32_t session) {
  if (session != session_) {
    stopSignIn("the screen moved to another session");
    session_ = session;
    userSeen_ = agentSilent_ = steadyTime{};
    startCount_ = 0;
  }
  if (session == noSession) return 2s;
  auto latest = sys_->latestAgent();
  if (!latest || !validAgentInfo(latest->Exe, latest->Home)) {
    stopSignIn("no per-user program known");
    return 2s;
  }
  auto user = sys_->sessionUserToken(session);
  logOnce(tokenErr_, user ? std::string() : user.error().msg);
  if (user && *user) return withUser(**user);
  return withoutUser(*latest);
}

std::chrono::milliseconds bootKeeper::withUser(sessionUser& user) {
  stopSignIn("a user signed in");
  auto now = clock_.now();
  if (userSeen_ == steadyTime{}) userSeen_ = now;
  std::string id = user.userId();
  // Only this user's own registration is started for them, and only their
  // own agent answering counts: loopback is shared by every session.
  auto mine = id.empty() ? std::nullopt : sys_->agentOf(id);
  if (mine && sys_->agentAnswers(mine->Port, id)) {
    agentSilent_ = steadyTime{};
    startCount_ = 0;
    return 2s;
  }
  if (agentSilent_ == steadyTime{}) agentSilent_ = now;
  if (now - userSeen_ < 25s || now - agentSilent_ < 45s) return 1s;
  if (!mine || !validAgentInfo(mine->Exe, mine->Home)) return 5s;
  if (sys_->fileExists(std::filesystem::path(mine->Home) / stoppedMarkName)) return 2s;
  auto profileRead = user.profileDir();
  logOnce(profileErr_, profileRead ? std::string() : profileRead.error().msg);
  const std::string profile = profileRead.value_or("");
  if (!pathInside(profile, mine->Home) || !pathInside(profile, mine->Exe) ||
      sys_->writableByOthers(mine->Exe, profile, id))
    return 5s;
  if (now - lastAgentStart_ < 20s * std::min(startCount_, 6)) return 2s;
  lastAgentStart_ = now;
  startCount_++;
  std::string folder = std::filesystem::path(mine->Exe).parent_path().string();
  auto r = sys_->launchAsUser(user, buildCommandLine(mine->Exe, {"--background"}), folder);
  if (!r) {
    logf("launcher: start Kelvara for the user: %s", r.error().msg.c_str());
  } else {
    logf("launcher: Kelvara was not running, started it for the signed-in user (try %d)", startCount_);
    agentSilent_ = now;
  }
  return 2s;
}

std::chrono::milliseconds bootKeeper::withoutUser(const agentInfo& a) {
  userSeen_ = agentSilent_ = steadyTime{};
  startCount_ = 0;
  if (signInAlive()) return 1s;
  if (sys_->agentAnswers(a.Port, "")) return 2s;
  auto now = clock_.now();
  if (signInStarted_ != steadyTime{} && now - signInStarted_ < 10s * std::min(signInFailures_, 6)) return 2s;
  signInStarted_ = now;
  auto p = sys_->launchInSession(session_, buildCommandLine(selfExe_, {"--signin-host", a.Home}));
  if (!p) {
    signInFailures_++;
    logf("launcher: sign-in host: %s", p.error().msg.c_str());
    return 2s;
  }
  signIn_ = std::move(*p);
  logf("launcher: sign-in host started in session %u", session_);
  return 1s;
}

}  // namespace kv
