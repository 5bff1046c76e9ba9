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

struct connectionCap::place {
  std::function<void()> close;
  std::string user;
  bool inAll = true, inUser = false;
  bool spoke = false, proven = false, closed = false;
  void giveUp() {
    if (closed) return;
    closed = true;
    if (close) close();
  }
};

std::shared_ptr<connectionCap::place> connectionCap::oldestUnproven(const std::function<bool(const place&)>& holds,
                                                                    const place* p) {
  for (int pass = 0; pass < 3; pass++) {
    for (auto& q : order_) {
      if (q.get() == p || q->proven || !holds(*q)) continue;
      if ((pass == 0 && q->closed) || (pass == 1 && !q->spoke) || pass == 2) return q;
    }
  }
  return nullptr;
}

std::shared_ptr<connectionCap::place> connectionCap::enter(std::function<void()> close) {
  std::lock_guard lk(mu_);
  if (open_ >= total_) {
    auto oldest = oldestUnproven([](const place& q) { return q.inAll; }, nullptr);
    if (!oldest) return nullptr;
    oldest->inAll = false;
    open_--;
    oldest->giveUp();
  }
  open_++;
  auto p = std::make_shared<place>();
  p->close = std::move(close);
  order_.push_back(p);
  return p;
}

void connectionCap::spoke(place& p) {
  std::lock_guard lk(mu_);
  p.spoke = true;
}

bool connectionCap::enterAs(place& p, const std::string& user) {
  std::lock_guard lk(mu_);
  if (p.inUser || p.closed) return false;
  auto& mine = byUser_[user];
  if (mine >= perUser_) {
    auto oldest = oldestUnproven([&](const place& q) { return q.inUser && q.user == user; }, &p);
    if (!oldest) {
      if (mine == 0) byUser_.erase(user);
      return false;
    }
    oldest->inUser = false;
    mine--;
    oldest->giveUp();
  }
  mine++;
  p.user = user;
  p.inUser = true;
  return true;
}

void connectionCap::proven(place& p) {
  std::lock_guard lk(mu_);
  p.proven = true;
}

void connectionCap::leave(place& p) {
  std::lock_guard lk(mu_);
  if (p.inAll && open_ > 0) open_--;
  p.inAll = false;
  if (p.inUser) {
    auto it = byUser_.find(p.user);
    if (it != byUser_.end() && --it->second == 0) byUser_.erase(it);
    p.inUser = false;
  }
  order_.remove_if([&](const std::shared_ptr<place>& q) { return q.get() == &p; });
}

void handleHostConn(std::unique_ptr<netConn> conn, const std::string& token, hostHandlers& h, hostConnSteps* steps) {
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
  if (steps && !steps->firstLine()) return;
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
  if (steps) steps->proven();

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
