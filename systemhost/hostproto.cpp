#include "systemhost/hostproto.h"

#include "base/crypto.h"
#include "base/trim.h"

namespace kv {

namespace {

constexpr const char* badRequest = "err bad request\n";

std::string okBool(bool v) { return v ? "ok true\n" : "ok false\n"; }

}  // namespace

bool validVideoRequest(const std::vector<std::string_view>& f, int& fps, int& kbps) {
  if (f.size() != 4 || (f[1] != "nvenc" && f[1] != "qsv")) return false;
  auto fv = parseUint32(f[2]);
  auto kv = parseUint32(f[3]);
  if (!fv || !kv || *fv < 10 || *fv > 240 || *kv < 500 || *kv > 300000) return false;
  fps = static_cast<int>(*fv);
  kbps = static_cast<int>(*kv);
  return true;
}

bool connectionCap::enter() {
  std::lock_guard lk(mu_);
  if (open_ >= total_) return false;
  open_++;
  return true;
}

bool connectionCap::enterAs(const std::string& user) {
  std::lock_guard lk(mu_);
  auto& mine = byUser_[user];
  if (mine >= perUser_) return false;
  mine++;
  return true;
}

void connectionCap::leave(const std::string* user) {
  std::lock_guard lk(mu_);
  if (open_ > 0) open_--;
  if (!user) return;
  auto it = byUser_.find(*user);
  if (it != byUser_.end() && --it->second == 0) byUser_.erase(it);
}

void handleHostConn(std::unique_ptr<netConn> conn, const std::string& token, hostHandlers& h) {
  bufferedConn c(std::move(conn));
  netConn& nc = c.conn();
  struct closer {
    netConn& n;
    ~closer() { n.close(); }
  } closeAtEnd{nc};

  // A client that has not sent a whole token line within a moment is no
  // agent of ours: it is dropped before it can hold a task for long. The
  // command then has until the whole exchange's deadline.
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(3);
  auto readLine = [&](size_t max, std::chrono::steady_clock::time_point by) -> result<std::string> {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    nc.setReadTimeout(left);
    return c.readLine(max);
  };

  auto first = readLine(hostTokenLineMax, start + hostTokenLineTime);
  if (!first) return;
  std::string_view given = trimSpace(*first);
  // The agent asks the host to prove it holds the token before it sends
  // it; it asks once.
  if (given.starts_with("prove ")) {
    auto f = splitFields(given);
    if (f.size() != 2 || f[1].size() < 16 || f[1].size() > 64) return;
    nc.setWriteTimeout(hostTokenLineTime);
    if (!nc.writeAll("proof " + hostProof(token, f[1]) + "\n")) return;
    first = readLine(hostTokenLineMax, std::chrono::steady_clock::now() + hostTokenAfterProofTime);
    if (!first) return;
    given = trimSpace(*first);
  }
  // Lengths first, then every byte without stopping early.
  if (token.empty() || !constantTimeEqual(given, token)) return;

  auto cmdLine = readLine(hostCommandLineMax, deadline);
  if (!cmdLine) {
    // A command too long for the host is a bad one, not a silent close.
    if (cmdLine.error().msg == "line too long") {
      nc.setWriteTimeout(std::chrono::seconds(3));
      (void)nc.writeAll(badRequest);
    }
    return;
  }
  nc.setReadTimeout(std::chrono::milliseconds(0));
  nc.setWriteTimeout(std::chrono::seconds(10));
  auto reply = [&](const std::string& s) { return bool(nc.writeAll(s)); };

  std::string line = *cmdLine;
  auto f = splitFields(line);
  if (f.empty()) {
    reply(badRequest);
    return;
  }
  std::string_view cmd = f[0];
  std::string version = hostProtocolVersion;
  if (cmd == "desktop") {
    reply("ok " + h.inputDesktopName() + " " + version + "\n");
  } else if (cmd == "input") {
    if (!reply("ok " + version + "\n")) return;
    nc.setWriteTimeout(std::chrono::milliseconds(0));
    h.hostInput(c);
  } else if (cmd == "video") {
    int fps = 0, kbps = 0;
    if (!validVideoRequest(f, fps, kbps)) {
      reply(badRequest);
      return;
    }
    nc.setWriteTimeout(std::chrono::milliseconds(0));
    h.hostVideo(c, std::string(f[1]), fps, kbps);
  } else if (cmd == "win") {
    std::vector<std::string> rest(f.begin() + 1, f.end());
    reply(okBool(h.hostWindowOp(rest)));
  } else if (cmd == "kill" && f.size() >= 3) {
    // The executable's name is the rest of the line: it may hold blanks.
    size_t at = static_cast<size_t>(f[2].data() - line.data());
    std::string exe(trimSpace(std::string_view(line).substr(at)));
    reply(okBool(h.hostKill(std::string(f[1]), exe)));
  } else if (cmd == "agent" && f.size() == 2) {
    reply(okBool(h.hostSaveAgent(std::string(f[1]), nc.remoteAddr(), nc.localAddr())));
  } else {
    reply(badRequest);
  }
}

}  // namespace kv
