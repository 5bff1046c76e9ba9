// The SYSTEM host's side of the protocol: one connection, one command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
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
// own). A connection takes a place in all when it is accepted, and one of
// its user's once its first line has come and the user is known. When the
// places are all taken, the newcomer gets the place of the oldest
// connection that has proven nothing (first one already given up, then one
// that has sent nothing, then one that has not sent the right token), which
// is closed; only when every one has proven itself is the newcomer refused.
// So a flood that never sends a token cannot keep the agent out.
class connectionCap {
 public:
  struct place;
  connectionCap(size_t total, size_t perUser) : total_(total), perUser_(perUser) {}
  // A place in all for a new connection, or null when refused. close is
  // called (once, under the cap's lock) when the connection has to give its
  // place up to a newer one.
  std::shared_ptr<place> enter(std::function<void()> close);
  // The connection's first line has come.
  void spoke(place& p);
  // A place of user's for the connection; false when the user has none to
  // give. The place in all stays either way until leave.
  bool enterAs(place& p, const std::string& user);
  // The connection sent the right token: it keeps its places.
  void proven(place& p);
  void leave(place& p);

 private:
  // The oldest connection other than p that holds a place `holds` names and
  // has proven nothing, in the order above; null when every one has.
  std::shared_ptr<place> oldestUnproven(const std::function<bool(const place&)>& holds, const place* p);
  std::mutex mu_;
  size_t total_, perUser_, open_ = 0;
  std::map<std::string, size_t> byUser_;
  std::list<std::shared_ptr<place>> order_;  // in the order they came
};

// What the host's bookkeeping learns of a connection while it is served.
class hostConnSteps {
 public:
  virtual ~hostConnSteps() = default;
  // The first line has come; false drops the connection at once.
  virtual bool firstLine() = 0;
  // The token was right.
  virtual void proven() = 0;
};

// Serves one connection and closes it on every way out. A wrong token, or
// a token line that does not come within hostTokenLineTime, or a command
// not within 3 s, close it without a word; a malformed
// or unknown command is answered "err bad request". steps, when given,
// hears of the first line and of the right token.
void handleHostConn(std::unique_ptr<netConn> conn, const std::string& token, hostHandlers& h,
                    hostConnSteps* steps = nullptr);

// A "video" line: "video", "nvenc" or "qsv", 10 to 240 frames a second and
// 500 to 300000 kilobits a second, as decimal numbers.
bool validVideoRequest(const std::vector<std::string_view>& f, int& fps, int& kbps);

}  // namespace kv
