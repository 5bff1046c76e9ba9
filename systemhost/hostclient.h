// The agent's side of the SYSTEM host: one command per connection, with the
// token in front, and the small operations built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "base/sameuser.h"
#include "base/tasks.h"
#include "systemhost/hostpaths.h"
#include "systemhost/hostwire.h"

namespace kv {

// A command the host said "ok" to; what it streams follows on conn, after
// the bytes already read past the reply line.
struct hostReply {
  std::unique_ptr<netConn> conn;
  std::string buffered;
  std::string rest;  // the reply after "ok", trimmed
};

// Whether the host answered "desktop" at all, and in the current version.
struct hostAnswer {
  bool reached = false;
  bool current = false;
};

// Who listens on the host's port: the processes and their executables.
class hostListenerFacts {
 public:
  virtual ~hostListenerFacts() = default;
  // The processes holding the listener a dial to 127.0.0.1:port reaches.
  virtual std::vector<uint32_t> listenerPids(uint16_t port) = 0;
  virtual std::string imagePath(uint32_t pid) = 0;
  // The user the process runs as; "" when it cannot be read.
  virtual std::string ownerId(uint32_t pid) = 0;
  virtual bool samePath(const std::string& a, const std::string& b) = 0;
};

// Nothing can be read of who listens: no listener is seen, so the token
// goes nowhere.
class hostListenerFactsNotBuilt final : public hostListenerFacts {
 public:
  std::vector<uint32_t> listenerPids(uint16_t) override { return {}; }
  std::string imagePath(uint32_t) override { return ""; }
  std::string ownerId(uint32_t) override { return ""; }
  bool samePath(const std::string&, const std::string&) override { return false; }
};

// The system's TCP table and process images; agent/ hands it in.
std::shared_ptr<hostListenerFacts> systemListenerFacts();

class hostClient {
 public:
  struct options {
    std::filesystem::path tokenFile = hostTokenPath();
    // The executable the host must run; a listener that runs another one
    // never sees the token.
    std::filesystem::path hostExe = hostExePath();
    // Where the listener's owner can be read it must be this account.
    std::string hostOwner = systemUserId();
    uint16_t port = hostPort;
    std::chrono::milliseconds dialTimeout{400};
    std::chrono::milliseconds exchangeTimeout{3000};
    std::chrono::seconds quietAfterFailure{60};
    std::shared_ptr<hostListenerFacts> listeners = std::make_shared<hostListenerFactsNotBuilt>();
    Clock& clock;
  };
  explicit hostClient(options o) : o_(std::move(o)) {}

  std::string hostToken() { return kv::hostToken(o_.tokenFile); }
  // One command line; the host's refusal or silence as the error.
  result<hostReply> dialHost(const std::string& command);
  hostAnswer hostState();
  // The input stream's connection, and whether the host takes scan-code
  // ("X") frames; nothing when the host is not there.
  std::optional<std::pair<std::unique_ptr<netConn>, bool>> connectHelper();
  // True only when the host answered "ok true".
  bool hostWindow(const std::string& command);

 private:
  // Whether the listener runs the host's program as the host's account, or
  // "unknown" when that cannot be read (a SYSTEM process a user may not
  // query). Either way it must still prove it holds the token.
  enum class listener { ours, stranger, unknown };
  listener whoListens();
  void markFailed();

  options o_;
  std::mutex stampMu_;
  std::optional<steadyTime> failedAt_;
};

}  // namespace kv
