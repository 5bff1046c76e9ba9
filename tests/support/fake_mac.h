// A fake Mac for tests: the other end of the peer protocol, written from
// the wire format on its own (its signatures and sealing are built here
// from the crypto primitives and the label table, not with the agent's
// helpers), so tests check the agent against a second implementation.
//
// It serves /v1/hello, /v1/info and /v1/msg/ on a free loopback port like
// the Mac does, keeps its own outbox for the PC's polls, records what it was
// sent, and signs requests to the PC's peer server as the Mac would.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/tasks.h"
#include "core/config.h"
#include "core/handlers.h"
#include "core/wire.h"

namespace kv {
class App;
class fakeDrives;
}  // namespace kv

namespace kv::test {

class fakeMac {
 public:
  struct options {
    std::string id = "mac0123456789abc";
    std::string name = "Studio";
    std::string user = "anna";
    std::string pairKey = std::string("5e") + std::string(62, '7');
    Clock* clock = &systemClock();
  };

  fakeMac();
  explicit fakeMac(options o);
  ~fakeMac();
  fakeMac(const fakeMac&) = delete;
  fakeMac& operator=(const fakeMac&) = delete;

  uint16_t port() const { return port_; }
  const std::string& key() const { return opt_.pairKey; }
  const std::string& id() const { return opt_.id; }
  // The record a PC paired with this Mac keeps (address 127.0.0.1).
  Peer asPeer() const;
  // Pairs a PC's settings with this Mac: peer record and pair key.
  void pair(Config& c) const;
  long long now() const { return opt_.clock->unixSeconds(); }
  // The signed time of its next request or message when none is given:
  // now, or a second past the last one when that was now already. A PC
  // uses a signature once, as the Mac signs each request when it sends it,
  // and fake time often stands still between a test's requests.
  long long nextSignTime() const {
    long long t = now(), last = lastSigned_.load();
    while (!lastSigned_.compare_exchange_weak(last, std::max(t, last + 1))) {
    }
    return std::max(t, last + 1);
  }

  // ---- Its own construction of the protocol's crypto.
  std::string sign(std::string_view text) const;
  std::string msgSig(std::string_view kind, std::string_view ts, std::string_view body) const;
  std::string seal(std::string_view text) const;
  std::optional<std::string> unseal(std::string_view text) const;
  std::optional<std::pair<std::string, std::string>> openCred(std::string_view text) const;
  bool validMsg(std::string_view kind, std::string_view ts, std::string_view sig, std::string_view body) const;
  // A picture body as /v1/clipimg carries it: raw nonce, ciphertext and tag.
  std::string sealBytes(std::string_view bytes) const;
  std::optional<std::string> unsealBytes(std::string_view sealed) const;

  // ---- As a server.
  // Answers one message kind ("" for every kind without its own). The
  // default answers {"ok": true}, and "deviceResources" a sealed sample.
  using msgHandler = std::function<httpResponse(const std::string& kind, const json& values)>;
  void onMsg(const std::string& kind, msgHandler h);
  struct message {
    std::string kind;
    std::string ts, sig, body;
    bool valid = false;  // the signature checked out
    json values;
  };
  std::vector<message> received() const;
  // Waits until at least n messages arrived (or the time-out); the list then.
  std::vector<message> waitReceived(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Files a signed message for the PC's next /v1/info poll.
  void queue(const std::string& kind, const json& value, std::optional<long long> ts = std::nullopt);
  // Its outbox, taken (as a poll would).
  std::vector<peerMsg> takeQueued();
  // What /v1/info answers (the outbox goes into "msgs").
  infoResp self() const;
  void setSelf(infoResp r);
  // Refuse the POST form of /v1/info with 401 (an older peer).
  void refuseInfoPost(bool on);
  struct infoCall {
    std::string method, body;
    bool valid = false;
  };
  std::vector<infoCall> infoCalls() const;
  // Pictures the PC pushed to its /v1/clipimg, opened.
  struct pictureCall {
    bool valid = false;  // signed right and opened
    std::string png;
  };
  std::vector<pictureCall> pictures() const;
  std::vector<pictureCall> waitPictures(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Answers later pictures with this status and text (200 takes them).
  void answerPictures(int status, std::string text);
  // Who answers /v1/stream (the body is left for the handler to read);
  // 404 while nobody does. See fake_mac_window.h.
  void serveStream(httpHandler h);

  // ---- As a client of the PC's peer server on 127.0.0.1:pcPort.
  struct call {
    std::string method = "GET";
    std::string path;
    std::string body;
    std::optional<std::string> ts;   // X-TQ-TS as sent; now when unset
    std::optional<std::string> sig;  // X-TQ-Sig as sent; signed right when unset
    std::vector<std::pair<std::string, std::string>> headers;
  };
  static call make(std::string method, std::string path, std::string body = "",
                   std::optional<std::string> ts = std::nullopt, std::optional<std::string> sig = std::nullopt,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    call c;
    c.method = std::move(method);
    c.path = std::move(path);
    c.body = std::move(body);
    c.ts = std::move(ts);
    c.sig = std::move(sig);
    c.headers = std::move(headers);
    return c;
  }
  static options with(Clock& clock, std::string pairKey = "") {
    options o;
    o.clock = &clock;
    if (!pairKey.empty()) o.pairKey = std::move(pairKey);
    return o;
  }
  // Raw request, no signing.
  result<httpClientResponse> send(uint16_t pcPort, const call& c) const;
  // /v1/info signed as the Mac signs it (POST: with the body's digest).
  result<httpClientResponse> info(uint16_t pcPort, const std::string& method, const std::string& body = "",
                                  std::optional<long long> ts = std::nullopt) const;
  // POST /v1/msg/<kind> signed with msgSig.
  result<httpClientResponse> msg(uint16_t pcPort, const std::string& kind, const std::string& body,
                                 std::optional<long long> ts = std::nullopt) const;
  // POST /v1/clipimg with a picture sealed and signed as the Mac sends it.
  result<httpClientResponse> clipImage(uint16_t pcPort, std::string_view png,
                                       std::optional<long long> ts = std::nullopt) const;

 private:
  httpResponse serveInfo(httpRequest& req);
  httpResponse serveMsg(httpRequest& req);
  httpResponse servePicture(httpRequest& req);

  options opt_;
  mutable std::atomic<long long> lastSigned_{LLONG_MIN};
  std::unique_ptr<httpServer> srv_;
  uint16_t port_ = 0;
  std::jthread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<std::string, msgHandler> handlers_;
  std::vector<message> received_;
  std::vector<peerMsg> outbox_;
  std::vector<infoCall> infoCalls_;
  std::vector<pictureCall> pictures_;
  int pictureStatus_ = 200;
  std::string pictureText_;
  infoResp self_;
  bool refusePost_ = false;
  httpHandler stream_;
};

// The agent's App with its peer server running on a free loopback port, a
// settings folder of its own (TESMORA_HOME) and drives in memory; paired
// with mac when one is given. Its clock is the one handed in.
class runningAgent {
 public:
  explicit runningAgent(Clock& clock, const fakeMac* mac = nullptr, peerServices handlers = {});
  ~runningAgent();
  runningAgent(const runningAgent&) = delete;
  runningAgent& operator=(const runningAgent&) = delete;

  App& app() { return *app_; }
  uint16_t port() const { return port_; }
  std::shared_ptr<fakeDrives> drives() const { return drv_; }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
  std::shared_ptr<fakeDrives> drv_;
  std::unique_ptr<App> app_;
  std::jthread server_;
  uint16_t port_ = 0;
};

// Stops (resets) the agent while fake time keeps moving, so teardowns that
// wait on the clock end.
void stopAgentWhileTimeMoves(std::unique_ptr<runningAgent>& agent, fakeClock& clock);

}  // namespace kv::test
