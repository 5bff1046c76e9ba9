#include "systemhost/hostclient.h"

#include "base/crypto.h"
#include "base/listenowner.h"
#include "base/listenowner_sys.h"
#include "base/log.h"
#include "base/sameuser.h"
#include "base/trim.h"

namespace kv {

namespace {

class systemListeners final : public hostListenerFacts {
 public:
  // The client dials 127.0.0.1: the listener that takes that connection is
  // the one that would read the token.
  std::vector<uint32_t> listenerPids(uint16_t port) override { return loopbackListenerPids(port); }
  std::string imagePath(uint32_t pid) override { return processImagePath(pid); }
  std::string ownerId(uint32_t pid) override { return processUserId(pid); }
  bool samePath(const std::string& a, const std::string& b) override { return sameProgramPath(a, b); }
};

constexpr size_t replyLineMax = 1 << 20;

}  // namespace

std::shared_ptr<hostListenerFacts> systemListenerFacts() { return std::make_shared<systemListeners>(); }

hostClient::listener hostClient::whoListens() {
  auto pids = o_.listeners->listenerPids(o_.port);
  if (pids.empty()) return listener::stranger;
  bool unknown = false;
  for (uint32_t pid : pids) {
    // Looked at on every dial: a verdict kept by id would trust whoever
    // gets that id next.
    std::string img = o_.listeners->imagePath(pid);
    std::string owner = o_.listeners->ownerId(pid);
    listener v = img.empty()                                         ? listener::unknown
                 : !o_.listeners->samePath(img, o_.hostExe.string()) ? listener::stranger
                 : owner.empty()                                     ? listener::unknown
                 : owner == o_.hostOwner                             ? listener::ours
                                                                     : listener::stranger;
    if (v == listener::stranger) return listener::stranger;
    if (v == listener::unknown) unknown = true;
  }
  return unknown ? listener::unknown : listener::ours;
}

void hostClient::markFailed() {
  std::lock_guard lk(stampMu_);
  failedAt_ = o_.clock.now();
}

result<hostReply> hostClient::dialHost(const std::string& command) {
  std::string token = hostToken();
  if (token.empty()) return fail("system host not installed");
  {
    std::lock_guard lk(stampMu_);
    if (failedAt_ && o_.clock.now() - *failedAt_ < o_.quietAfterFailure) return fail("system host not answering");
  }
  auto dialed = dialTCP("127.0.0.1", o_.port, o_.dialTimeout);
  if (!dialed) return std::unexpected(dialed.error());
  bufferedConn bc(std::move(*dialed));
  auto& c = bc.conn();
  c.setReadTimeout(o_.exchangeTimeout);
  c.setWriteTimeout(o_.exchangeTimeout);
  // Only a listener that refused to be the host silences it for a while;
  // a slow or broken exchange is tried again on the next command.
  auto failed = [&](const Error& e) -> std::unexpected<Error> {
    c.close();
    return std::unexpected(e);
  };
  auto refused = [&]() -> std::unexpected<Error> {
    c.close();
    markFailed();
    return fail("the program on port " + std::to_string(o_.port) + " is not the system host");
  };

  // The token goes only to the host itself: whoever can start our program
  // can make it listen here with a token of their own, so every listener
  // first proves it holds ours, and one that plainly runs another program
  // or as another account is refused at once. Checked once connected, so
  // the listener we looked at is the one that accepted us.
  // The challenge holds no secret and goes first: the host drops a client
  // that is slow with its first line, and looking at the listener takes a
  // moment.
  std::string challenge = randHex(16);
  if (auto w = c.writeAll("prove " + challenge + "\n"); !w) return failed(w.error());
  if (whoListens() == listener::stranger) return refused();
  auto proof = bc.readLine(256);
  if (!proof) return failed(proof.error());
  auto f = splitFields(*proof);
  if (f.size() != 2 || f[0] != "proof" || !constantTimeEqual(f[1], hostProof(token, challenge))) return refused();

  if (auto w = c.writeAll(token + "\n" + command + "\n"); !w) return failed(w.error());
  auto line = bc.readLine(replyLineMax);
  if (!line) return failed(line.error());
  std::string_view t = trimSpace(*line);
  if (t != "ok" && !t.starts_with("ok ")) {
    c.close();
    return fail(std::string(t));
  }
  c.setReadTimeout(std::chrono::milliseconds(0));
  c.setWriteTimeout(std::chrono::milliseconds(0));
  c.tune(tcpTuning{});
  hostReply r;
  r.rest = std::string(trimSpace(t.substr(2)));
  r.buffered = bc.takeBuffered();
  r.conn = bc.release();
  return r;
}

hostAnswer hostClient::hostState() {
  auto r = dialHost("desktop");
  if (!r) return {};
  r->conn->close();
  // The version is the last field: the desktop's name may be empty.
  auto f = splitFields(r->rest);
  return {true, !f.empty() && f.back() == hostProtocolVersion};
}

std::optional<std::pair<std::unique_ptr<netConn>, bool>> hostClient::connectHelper() {
  auto r = dialHost("input");
  if (!r) return std::nullopt;
  logf("stream: input goes through the system host (version \"%s\")", r->rest.c_str());
  bool takesX = !r->rest.empty() && r->rest != "2";
  return std::make_pair(std::move(r->conn), takesX);
}

bool hostClient::hostWindow(const std::string& command) {
  auto r = dialHost(command);
  if (!r) return false;
  r->conn->close();
  return r->rest == "true";
}

}  // namespace kv
