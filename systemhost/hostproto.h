// The SYSTEM host's side of the protocol: one connection, one command.
#pragma once

#include <cstdint>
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

// Serves one connection and closes it on every way out. A wrong token, or
// lines that do not come within 3 s, close it without a word; a malformed
// or unknown command is answered "err bad request".
void handleHostConn(std::unique_ptr<netConn> conn, const std::string& token, hostHandlers& h);

// A "video" line: "video", "nvenc" or "qsv", 10 to 240 frames a second and
// 500 to 300000 kilobits a second, as decimal numbers.
bool validVideoRequest(const std::vector<std::string_view>& f, int& fps, int& kbps);

}  // namespace kv
