// The SYSTEM host's side of the protocol: one connection, one command.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/net.h"
#include "systemhost/hostwire.h"

namespace kv {

// What the host does for each command; the system one acts on the input
// desktop, tests hand in a fake.
class hostHandlers {
 public:
  virtual ~hostHandlers() = default;
  // "" when the input desktop cannot be opened.
  virtual std::string inputDesktopName() = 0;
  // The input stream after "ok <version>", until the client stops.
  virtual void hostInput(bufferedConn& c) = 0;
  // The video stream; writes its own first line ("ok <desktop> <version>"
  // or an error line).
  virtual void hostVideo(bufferedConn& c, const std::string& encoder, int fps, int kbps) = 0;
  // The fields of a "win" command after the word "win".
  virtual bool hostWindowOp(const std::vector<std::string>& fields) = 0;
  virtual bool hostKill(const std::string& pid, const std::string& exe) = 0;
  // The "agent" command; remote and local are the connection's two ends
  // ("ip:port"), so the host can tell whose program registers.
  virtual bool hostSaveAgent(const std::string& payload, const std::string& remote, const std::string& local) = 0;
};

// The longest token line and command line the host reads.
inline constexpr size_t hostTokenLineMax = 128;
inline constexpr size_t hostCommandLineMax = 8192;
// How long a client has for its first line (the agent sends it at once),
// and for the token after a proof (the agent first looks at who listens).
inline constexpr std::chrono::milliseconds hostTokenLineTime{200};
inline constexpr std::chrono::milliseconds hostTokenAfterProofTime{1000};

// How many connections the host serves at once, in all and for one user:
// a flood of connections that never send a token cannot starve the agent.
inline constexpr size_t hostConnectionsMax = 64;
inline constexpr size_t hostConnectionsPerUser = 16;

// Counts the connections being served, in all and by the user on the
// client's end ("" for one that cannot be told, counted as one user of its
// own). A connection takes a place in all first, when it is accepted, and
// then one of its user's, once the user is known.
class connectionCap {
 public:
  connectionCap(size_t total, size_t perUser) : total_(total), perUser_(perUser) {}
  // Whether one more connection may be served at all; if so it is counted
  // until leave.
  bool enter();
  // Whether the entered connection's user may have one more; if so it is
  // counted for user until leave(user). Either way the place in all stays
  // until leave.
  bool enterAs(const std::string& user);
  void leave(const std::string* user);

 private:
  std::mutex mu_;
  size_t total_, perUser_, open_ = 0;
  std::map<std::string, size_t> byUser_;
};

// Serves one connection and closes it on every way out. A wrong token, or
// a token line that does not come within hostTokenLineTime, or a command
// not within 3 s, close it without a word; a malformed
// or unknown command is answered "err bad request".
void handleHostConn(std::unique_ptr<netConn> conn, const std::string& token, hostHandlers& h);

// A "video" line: "video", "nvenc" or "qsv", 10 to 240 frames a second and
// 500 to 300000 kilobits a second, as decimal numbers.
bool validVideoRequest(const std::vector<std::string_view>& f, int& fps, int& kbps);

}  // namespace kv
