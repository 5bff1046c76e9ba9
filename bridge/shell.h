// The Mac's terminal on this PC: the peer route that accepts a shell link
// and runs the user's shell in a pseudo terminal over it, and the panel's
// terminal routes, which on the PC only say where a terminal is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "bridge/peerparts.h"
#include "core/sign.h"
#include "base/threadsafety.h"
#include "bridge/pty.h"
#include "bridge/shell_link.h"

namespace kv {

class App;

// Nonces accepted once for the life of their owner, with the time each was
// first accepted.
class replaySet {
 public:
  // Stores nonce when it is new; false when it was seen before.
  bool insertIfNew(const std::string& nonce, long long now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, long long> seen_ KV_GUARDED_BY(mu_);
};

// What a shell request asks for.
inline constexpr long long shellWindow = macRoutes::shell.window;  // seconds either way
inline constexpr size_t shellNonceMin = 16, shellNonceMax = 64;
inline constexpr size_t shellReadPiece = 32 << 10;
// How long the last output may take once the shell has ended.
inline constexpr std::chrono::seconds shellOutputGrace{2};

// A console size as asked: columns outside 20..500 become 120, rows
// outside 5..300 become 32, and unreadable text counts as 0.
struct shellSize {
  uint16_t cols = 120, rows = 32;
};
shellSize readShellSize(std::string_view cols, std::string_view rows);

// The panel's opener of a terminal from the PC to the Mac: the PC never
// opens one, so it only says where to.
result<void> dialPCShell();

class shellHost final : public bridgeShellPart {
 public:
  explicit shellHost(std::shared_ptr<ptyStarter> pty) : pty_(std::move(pty)) {}

  // The peer route /v1/shell.
  httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) override;
  // One shell session over the link: returns when the shell has run and
  // ended, or with the error that kept it from starting. The task that
  // reads the link is started in beside and ends when the link fails; the
  // caller closes the connection and then waits for it.
  result<void> runConPTY(shellConn& link, uint16_t cols, uint16_t rows, taskGroup& beside, Clock& clock);
  // "/api/term/open", "/api/term/stream", "/api/term/input", "/api/term/close".
  void registerTerminal(httpServer& srv);

  replaySet& seen() { return seen_; }

 private:
  std::shared_ptr<ptyStarter> pty_;
  replaySet seen_;
};

}  // namespace kv
