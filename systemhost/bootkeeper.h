// The console session before and after sign-in: the sign-in host while
// nobody is signed in, the signed-in user's own agent afterwards. The
// keeper's pass decides over facts its system hands it and acts through
// the same system, so the whole schedule runs on a fake clock in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/tasks.h"
#include "systemhost/launcher.h"

namespace kv {

// The panel port an agent answers on when its registration names none.
inline constexpr uint16_t agentPanelPort = 47801;

// The per-user program the system part knows: its executable, its settings
// folder and its panel port.
struct agentInfo {
  std::string Exe;                 // "exe"
  std::string Home;                // "home"
  uint16_t Port = agentPanelPort;  // "port"
  bool operator==(const agentInfo&) const = default;
};

std::string encodeAgentInfo(const agentInfo& a);
// Both paths non-empty; a port outside 1..65535 or missing reads as 47801.
std::optional<agentInfo> decodeAgentInfo(std::string_view text);

// An absolute path on this system (on Windows "X:\..." or "\\server\...").
bool absolutePath(std::string_view p);
// Both absolute, the exe ending in ".exe" in any case, no double quote, CR
// or LF in either, the exe an existing file and home's "config.json" too.
bool validAgentInfo(const std::string& exe, const std::string& home);
// Whether path lies inside base, both cleaned lexically ("/" as "\", "."
// and ".." resolved, repeated separators dropped), compared without regard
// to case, each with a trailing "\". False when base is empty.
bool pathInside(const std::string& base, const std::string& path);

// URL-safe Base64 without padding, strictly: any other letter, padding or a
// length no encoding has is an error.
result<std::string> decodeBase64URL(std::string_view text);
std::string encodeBase64URL(std::string_view bytes);

// Registrations, one per user (a SID on Windows, a uid on Linux), each in
// its own file of the host data folder: "agent.json" for a user whose id
// cannot be told apart (never written by the host), "agent-<id>.json" for
// the others.
class agentStore {
 public:
  explicit agentStore(std::filesystem::path dataDir) : dir_(std::move(dataDir)) {}
  // Whether the text is a user id the store files (a SID "S-1-..." or a
  // decimal uid).
  static bool validUserId(std::string_view id);
  std::filesystem::path agentInfoPath(const std::string& userId) const;
  // The user's registration: readable, JSON, both values non-empty.
  std::optional<agentInfo> loadAgentInfo(const std::string& userId) const;
  // The registration written last, of any user.
  std::optional<agentInfo> latestAgentInfo() const;
  // The host's side of the "agent" command for the user who sent it.
  bool hostSaveAgent(const std::string& payload, const std::string& userId);

 private:
  std::filesystem::path dir_;
};

inline constexpr size_t agentPayloadMax = 4096;

// Who is on the client end of a loopback connection given as its two ends
// ("ip:port"): the user of the process that owns it; "" when unknown.
std::string loopbackPeerUser(const std::string& remote, const std::string& local);

// The host's "agent" command over the store, each registration filed for
// the user who owns the connection's client end.
using agentSaver = std::function<bool(const std::string& payload, const std::string& remote, const std::string& local)>;
agentSaver agentRegistration(
    std::shared_ptr<agentStore> store,
    std::function<std::string(const std::string&, const std::string&)> whoIs = loopbackPeerUser);

// The user signed in to a session, held by their token.
class sessionUser {
 public:
  virtual ~sessionUser() = default;
  virtual std::string userId() = 0;
  // The profile folder, or the step that could not read it.
  virtual result<std::string> profileDir() = 0;
};

// What one pass of the keeper asks of the system and does on it.
class bootSystem {
 public:
  virtual ~bootSystem() = default;
  // The user signed in to the session; null when no one is, an error when
  // the system could not say.
  virtual result<std::unique_ptr<sessionUser>> sessionUserToken(uint32_t session) = 0;
  virtual std::optional<agentInfo> latestAgent() = 0;
  virtual std::optional<agentInfo> agentOf(const std::string& userId) = 0;
  // Whether an agent of this user answers the ping on the port.
  virtual bool agentAnswers(uint16_t port, const std::string& userId) = 0;
  virtual bool fileExists(const std::filesystem::path& p) = 0;
  // Whether a user other than this one (or SYSTEM and the administrators)
  // could change the file or a folder above it up to base.
  virtual bool writableByOthers(const std::string& file, const std::string& base, const std::string& userId) = 0;
  virtual result<void> launchAsUser(sessionUser& user, const std::string& cmdLine, const std::string& folder) = 0;
  virtual result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t session, const std::string& cmdLine) = 0;
};

// The launcher's record of the console session.
class bootKeeper final : public bootKeeping {
 public:
  bootKeeper(std::string selfExe, std::shared_ptr<bootSystem> sys, Clock& clock)
      : selfExe_(std::move(selfExe)), sys_(std::move(sys)), clock_(clock) {}
  ~bootKeeper() override { stopSignIn("the launcher is ending"); }

  std::chrono::milliseconds tick(uint32_t session) override;
  void stopSignIn(const std::string& reason);
  bool signInAlive();
  int signInFailures() const { return signInFailures_; }

 private:
  std::chrono::milliseconds withUser(sessionUser& user);
  std::chrono::milliseconds withoutUser(const agentInfo& a);

  std::string selfExe_;
  std::unique_ptr<sessionProcess> signIn_;
  steadyTime signInStarted_{};
  int signInFailures_ = 0;
  uint32_t session_ = noSession;
  steadyTime userSeen_{};
  steadyTime agentSilent_{};
  steadyTime lastAgentStart_{};
  int startCount_ = 0;
  // The last failure logged of each kind, so a lasting one is logged once.
  std::string tokenErr_, profileErr_;

  std::shared_ptr<bootSystem> sys_;
  Clock& clock_;
};

}  // namespace kv
