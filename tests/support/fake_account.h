// A fake of the maker's account service for tests: the calls the agent
// makes (sign-in, registration, password reset, sign-out, hand-off and
// redeem, pairing offers, the support heartbeat and command results), with
// accounts, tokens and codes kept in memory. It serves plain http on a free
// loopback port; with tls on it serves https instead, with a certificate of
// its own for "localhost" and 127.0.0.1 (certPem, to trust it).
//
// Every request is recorded. A path can be given a raw answer of the test's
// own (HTML, an error status, an oversized body) in place of the service's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace kv::test {

class fakeAccount {
 public:
  struct options {
    bool tls = false;
  };
  fakeAccount();
  explicit fakeAccount(options o);
  ~fakeAccount();
  fakeAccount(const fakeAccount&) = delete;
  fakeAccount& operator=(const fakeAccount&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with tls), the value for KELVARA_API.
  std::string base() const;
  // The certificate it serves (tls only), as PEM.
  const std::string& certPem() const { return certPem_; }
  // Stops answering: later calls find nothing listening.
  void stop();

  // ---- Accounts.
  void addUser(const std::string& email, const std::string& password);
  // A fresh token for the account, as a sign-in elsewhere (the Mac) gets.
  std::string signInElsewhere(const std::string& email);
  bool tokenValid(const std::string& token) const;
  std::string emailOf(const std::string& token) const;
  // The code the last reset request for the address "mailed"; empty when none.
  std::string resetCode(const std::string& email) const;
  // A one-time hand-off code for the token's account, as the Mac asks for one.
  std::string handoffCode(const std::string& token);
  // Redeems a code as the Mac would: the new token, or empty.
  std::string redeem(const std::string& code);

  // ---- Heartbeat: the "commands" of its answers (a list), and "ok".
  void setCommands(json commands);
  void setHeartbeatOK(bool ok);

  // ---- Raw answers in place of the service's own for one path.
  using rawHandler = std::function<httpResponse(const httpRequest&)>;
  void answerRaw(const std::string& path, rawHandler h);
  void clearRaw(const std::string& path);

  struct request {
    std::string method, path, body;
    httpHeaders headers;
    json value;  // the body as JSON; null when it is not
  };
  std::vector<request> requests() const;
  std::vector<request> requestsTo(const std::string& path) const;
  // Waits until n requests to path arrived (or the time-out); those then.
  std::vector<request> waitFor(const std::string& path, size_t n,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  httpResponse answer(const httpRequest& r);
  httpResponse serve(const httpRequest& r, const json& body);
  std::string newToken(const std::string& email);
  std::string tokenOf(const httpRequest& r) const;
  void tlsLoop();

  options opt_;
  std::unique_ptr<httpServer> srv_;
  uint16_t port_ = 0;
  std::jthread thread_;
  std::string certPem_, keyPem_;
  struct tlsServer;
  std::unique_ptr<tlsServer> tls_;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<std::string, std::string> passwords_;  // email -> password
  std::map<std::string, std::string> tokens_;     // token -> email
  std::map<std::string, std::string> resets_;     // email -> code
  std::map<std::string, std::string> handoffs_;   // code -> email
  struct offer {
    std::string email;
    json value;
  };
  std::map<std::string, offer> offers_;  // device (per token) -> its last offer
  std::map<std::string, rawHandler> raw_;
  std::vector<request> seen_;
  json commands_ = json::array();
  bool heartbeatOK_ = true;
};

}  // namespace kv::test
